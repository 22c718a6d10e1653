// libFuzzer target: the exact tuple walker with random type labels and tuple lengths. The
// first byte picks how many labels follow (one byte each, an index into the label list);
// the rest is the tuple, copied to an exact-size buffer so no read past it goes unseen.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pgformat/tuple_walk_exact.h"

using namespace zediz::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const char* const kLabels[] = {"oid",         "xid",
                                          "int2",        "int4",
                                          "int8",        "bool",
                                          "char",        "name",
                                          "float4",      "float8",
                                          "money",       "date",
                                          "time",        "timestamp",
                                          "timestamptz", "uuid",
                                          "aclitem",     "text",
                                          "bytea",       "varchar:20",
                                          "bpchar:5",    "numeric:10:2",
                                          "bit:8",       "varbit",
                                          "jsonb",       "json",
                                          "xml",         "int4[]",
                                          "text[]",      "anyarray",
                                          "interval",    "unsupported_oid:600",
                                          "name:",       ""};
    constexpr std::size_t kCount = sizeof kLabels / sizeof kLabels[0];
    if (size == 0) return 0;
    std::size_t labels_count = data[0] % 24;
    if (labels_count > size - 1) labels_count = size - 1;
    std::vector<std::string> names, labels;
    for (std::size_t i = 0; i < labels_count; ++i) {
        labels.emplace_back(kLabels[data[1 + i] % kCount]);
        names.push_back("c" + std::to_string(i));
    }
    const std::vector<std::uint8_t> tuple(data + 1 + labels_count, data + size);
    const auto walked = walk_tuple_attributes_exact(tuple.empty() ? nullptr : tuple.data(),
                                                    tuple.size(), names, labels);
    if (walked && walked->size() != labels.size()) std::abort();
    is_well_formed_utf8(tuple.empty() ? nullptr : tuple.data(), tuple.size());
    return 0;
}
