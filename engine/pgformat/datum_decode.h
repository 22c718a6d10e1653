#pragma once
// Decoding of one PostgreSQL 16 datum of a heap tuple's data area into text.
//
// Offsets are relative to the start of the data area (tuple start + t_hoff) and end is the
// data area's length. A DatumText whose next_offset is not greater than the offset read, or is
// greater than end, marks a datum that failed to decode; its text is then empty and callers
// stop there. A value that does not decode is always such a failure, never a stand-in text:
// a damaged or cut value, and an external TOAST value that cannot be fetched.
// Inline-compressed values are expanded whether or not a context is installed (that needs no
// store); external values are fetched only through the thread's ToastRecoveryContext, and fail
// without one. When a failure is the TOAST recovery's, the installed context is marked failed
// with its message and skip observation, which tells it apart from a damaged value.
// Never throws for bad data; never logs.

#include <cstdint>
#include <string>

#include "pgformat/type_label.h"

namespace zediz::internal {

struct DatumText {
    std::string text;
    std::int32_t next_offset = 0;
};

// more_data_follows: the caller will decode further non-null columns after this one. A label
// the decoder does not know is read as the rest of the data area only when nothing follows;
// otherwise it fails to decode, so that it cannot swallow the columns after it. Every caller
// states it: there is no default to forget.
DatumText decode_datum_text(const TypeLabel& label, const std::uint8_t* data, std::int32_t offset,
                            std::int32_t end, bool more_data_follows);

// A variable-length value as UTF-8 text (expanded or fetched as above; failed like a datum).
DatumText decode_varlena_text(const std::uint8_t* data, std::int32_t offset, std::int32_t end);

// The empty text, after marking the recovery failed when the offset holds an external
// pointer: what an external value that could not be rebuilt decodes to.
std::string unrecoverable_external_text(const std::uint8_t* data, std::int32_t offset,
                                        std::int32_t end);

}  // namespace zediz::internal
