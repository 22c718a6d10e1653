// libFuzzer target: the four exact catalog decoders and both row builders on arbitrary tuple
// bytes. Each gets its own exact-size copy, so any read past the tuple is caught by the
// sanitizer. Whatever decodes must hold only values the decoders promise.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "catalog/catalog_rows.h"
#include "catalog/catalog_tuple_decode.h"

using namespace zediz::internal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::uint8_t> tuple(data, data + size);
    const std::uint8_t* p = tuple.empty() ? nullptr : tuple.data();
    if (const auto a = decode_pg_attribute_tuple(p, size, 16)) {
        if (a->values.size() != 22) std::abort();
        if (const auto row = catalog_attribute_row_from_tuple(1, *a)) {
            if (row->attnum == 0 || row->metadata_verified == row->atthasmissing) std::abort();
        }
    }
    if (const auto c = decode_pg_class_tuple(p, size, 16)) {
        if (c->values.size() != 30) std::abort();
    }
    if (const auto row = catalog_class_row_from_tuple(1, p, size)) {
        if (row->oid == 0 || row->relnatts < 0 || row->relnatts > 1600) std::abort();
    }
    if (const auto d = decode_pg_database_tuple(p, size, 16)) {
        if (d->oid == 0 || d->encoding < 0 || d->dattablespace == 0) std::abort();
    }
    if (const auto n = decode_pg_namespace_tuple(p, size)) {
        if (n->oid == 0 || n->nspname.empty() || n->nspname.size() > 63) std::abort();
    }
    return 0;
}
