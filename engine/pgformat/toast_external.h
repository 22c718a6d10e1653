#pragma once
// Rebuilding an external TOAST value for the tuple being decoded on this thread.
//
// An external value is rebuilt only when the installed ToastRecoveryContext shows that the
// parent tuple and the TOAST relation's pages belong to the same proven state; every refusal
// goes through fail_toast_recovery with a fixed text and yields empty bytes.

#include <cstdint>
#include <vector>

#include "pgformat/varlena.h"

namespace zediz::internal {

// The value's bytes (without header), or empty after fail_toast_recovery.
std::vector<std::uint8_t> detoast_external_value(const ExternalToastPointer& pointer);

// The last two steps of a rebuild: checks the stored bytes gathered from the TOAST chunks
// against the pointer and expands them when the pointer says they are compressed. Empty after
// fail_toast_recovery on any mismatch.
std::vector<std::uint8_t> expand_external_value(const ExternalToastPointer& pointer,
                                                const std::vector<std::uint8_t>& stored);

}  // namespace zediz::internal
