#pragma once
// Proven pages of a relation: the verdict types of the work store's page lookups and the
// agreement test of the candidate copies of one block. The lookups themselves are members
// of WorkStore (relation_pages_*.cc).

#include <cstdint>
#include <string>
#include <vector>

#include "manifest/filenode_page_record.h"

namespace zediz::internal {

// One distinct place where a proven page lies.
struct PageImageLocation {
    std::string img_path;
    std::int64_t offset = 0;
};

// Whether one relation's manifest segments and its looked-up pages match exactly. All fields
// start cleared on every call; the pages themselves are fetched with lookup_relation_pages.
struct RelationPageBinding {
    bool decided = false;         // final: no manifest at all, or the pages are bound
    bool bound = false;           // the pages match the manifest exactly
    bool manifest_found = false;  // the manifest query found rows for the relation
    bool empty = false;           // bound, and the manifest holds 0 pages
    std::int64_t expected_pages = 0;
    std::int64_t bound_pages = 0;
    std::uint32_t tablespace_oid = 0;
    std::string source_identity;
    std::string source_generation;
    std::string materialization_generation;
    std::string reason;  // empty when bound
};

// Reads the 8192 bytes of every record in order (through its lease when it has one, else
// from its image path) and answers true only when all reads succeed and every page equals the
// first byte for byte. An empty list is false. Holds at most two pages at a time.
bool pages_agree(const std::vector<FilenodePageRecord>& pages);

}  // namespace zediz::internal
