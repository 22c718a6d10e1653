#pragma once
// Decoding of one PostgreSQL 16 datum of a heap tuple's data area into text.
//
// Offsets are relative to the start of the data area (tuple start + t_hoff) and end is the
// data area's length. A DatumText whose next_offset is not greater than the offset read, or is
// greater than end, marks a datum that failed to decode; its text is then empty and callers
// stop there. Variable-length values are rebuilt (decompressed, fetched from TOAST) only when
// the thread has a ToastRecoveryContext installed, which then also records any failure.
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
// otherwise it fails to decode, so that it cannot swallow the columns after it.
DatumText decode_datum_text(const TypeLabel& label, const std::uint8_t* data,
                            std::int32_t offset, std::int32_t end,
                            bool more_data_follows = false);

// A variable-length value as UTF-8 text.
DatumText decode_varlena_text(const std::uint8_t* data, std::int32_t offset, std::int32_t end);

// The empty text, after marking the recovery failed when the offset holds an external
// pointer: what an external value that could not be rebuilt decodes to.
std::string unrecoverable_external_text(const std::uint8_t* data, std::int32_t offset,
                                        std::int32_t end);

}  // namespace zediz::internal
