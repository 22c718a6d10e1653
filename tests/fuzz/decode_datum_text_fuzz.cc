// Any data area decoded under every label the decoder knows (and an unknown one), with and
// without a TOAST recovery context: each datum decodes or reports failure through its
// next offset, never reading outside the data area.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "pgformat/datum_decode.h"
#include "pgformat/toast_context.h"
#include "pgformat/tuple_walk.h"

namespace {
const char* const kLabels[] = {
    "bool", "bytea", "char", "char:1", "name", "name:64", "int2", "int4", "int8", "text", "oid",
    "xid", "json", "jsonb", "xml", "float4", "float8", "money", "varchar", "varchar:5", "bpchar",
    "bpchar:5", "date", "time", "timestamp", "timestamptz", "bit", "bit:8", "varbit",
    "varbit:16", "numeric", "numeric:10:2", "decimal", "uuid", "aclitem", "anyarray", "int4[]",
    "text[]", "unsupported_oid:600"};
constexpr std::size_t kLabelCount = sizeof kLabels / sizeof kLabels[0];
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string label = kLabels[data[0] % kLabelCount];
    const bool with_context = data[1] & 1;
    const std::int32_t offset = (data[1] >> 1) % 8;
    // A copy of exactly the data area, so any read past it is caught.
    const std::vector<std::uint8_t> area(data + 2, data + size);
    zediz::internal::ToastRecoveryContext context;
    zediz::internal::ScopedToastContext scope(with_context ? &context : nullptr);
    const std::int32_t end = static_cast<std::int32_t>(area.size());
    zediz::internal::decode_datum_text(label, area.data(), offset, end, (data[1] & 0x80) != 0);
    zediz::internal::walk_tuple_attributes(area.data(), area.size(), {"a", "b", "c"},
                                           {label, "int4", "text"});
    zediz::internal::null_bitmap_text(area.data(), area.size(), 20);
    return 0;
}
