#pragma once
// Proven pages of a relation: the verdict types of the work store's page lookups and the
// agreement test of the candidate copies of one block. The lookups themselves are members
// of WorkStore (relation_pages_*.cc).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "manifest/filenode_page_record.h"

namespace zediz::internal {

class WorkStore;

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

// Streaming forms of the store's page listings, for callers whose memory must follow the work
// and not the size of the cluster: the same query, order, lease rules and success flag as
// WorkStore::list_filenode_pages and list_verified_filenode_pages, one record at a time.
// `visit` may move from the record; returning false stops the listing, which then answers
// false. A listing that answers false may have visited some records already.
using FilenodePageVisitor = std::function<bool(FilenodePageRecord&)>;

// True when every proven page row was visited and the statement finished normally.
bool stream_filenode_pages(WorkStore& store, const FilenodePageVisitor& visit);

// As stream_filenode_pages, each record carrying the proof kind of its manifest row and, for a
// direct_file row, its verified lease (one lease per manifest row per call, through the
// store's lease cache). False at the first lease that cannot be opened.
bool stream_verified_filenode_pages(WorkStore& store, const FilenodePageVisitor& visit);

// The proven page rows of one relation fork in list order: the listing filtered to
// (tablespace, database, relation, fork), with leases as list_verified_filenode_pages gives
// them when `verified`. `ok` is set only when the whole answer was produced; the answer is
// empty otherwise.
std::vector<FilenodePageRecord> list_relation_fork_pages(
    WorkStore& store, std::uint32_t tablespace_oid, std::uint32_t database_oid,
    std::uint32_t relation_number, std::int32_t fork, bool verified, bool& ok);

}  // namespace zediz::internal
