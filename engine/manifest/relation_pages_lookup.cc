// The one proven page per block of one relation fork, block 0 upwards without gaps.
//
// Steps:
//   1. Mode: proven (an active, complete generation exists) or legacy (plain page rows).
//      Legacy mode reads only rows of no generation (converted older rows and "path:" rows):
//      a row that names a generation is served only as a proven row of that generation,
//      never while it is collecting, failed or superseded.
//   2. An unpinned request must name one lineage (proven) or one cluster and tablespace
//      (legacy); otherwise it is ambiguous.
//   3. Candidates in a fixed order; in proven mode their copies are leased.
//   4. Blocks must run 0, 1, 2, ... without a gap; each block's logical candidates (WAL
//      proven) win over its physical ones, and all candidates that count must agree byte for
//      byte. The first of them becomes the block's page.

#include <sqlite3.h>

#include <cstddef>
#include <vector>

#include "manifest/kept_statements.h"
#include "manifest/relation_pages.h"
#include "manifest/relation_pages_sql.h"
#include "sources/path_reads.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

constexpr std::int32_t kPageSize = 8192;

bool read_page(const FilenodePageRecord& page, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    bool ok = false;
    if (page.lease) {
        ok = page.lease->read_at(page.materialized_offset, kPageSize, bytes, nullptr);
    } else if (page.materialized_offset >= 0) {
        ok = read_path_range(page.img_path, static_cast<std::uint64_t>(page.materialized_offset),
                             kPageSize, bytes);
    }
    return ok && bytes.size() == static_cast<std::size_t>(kPageSize);
}

bool authoritative(const FilenodePageRecord& page) {
    return page.authority_kind == "complete_fpi" || page.authority_kind == "complete_replay";
}

// Ambiguity test of an unpinned request: the number of lineages that hold pages of the fork.
bool single_lineage(sqlite3* db, bool proven, std::uint32_t database_oid,
                    std::uint32_t relation_number, std::int32_t fork) {
    StatementGuard s;
    const std::string sql =
        proven ? std::string(
                     "SELECT COUNT(*) FROM (SELECT DISTINCT p.source_identity,"
                     "p.source_generation,p.materialization_generation,p.tablespace_oid") +
                     kProvenPageFrom +
                     " AND p.locator_known=1 AND p.database_oid=?1 AND p.relation_number=?2 AND "
                     "p.fork=?3)"
               : std::string(
                     "SELECT MAX((SELECT COUNT(*) FROM (SELECT DISTINCT system_identifier,timeline "
                     "FROM cat_filenode_page WHERE identity_kind='logical' AND locator_known=1 AND "
                     "source_generation='' AND database_oid=?1 AND relation_number=?2 AND "
                     "fork=?3)),(SELECT COUNT(DISTINCT tablespace_oid) FROM cat_filenode_page "
                     "WHERE tablespace_oid<>0 AND locator_known=1 AND source_generation='' AND "
                     "database_oid=?1 AND relation_number=?2 AND fork=?3))");
    if (!s.prepare(db, sql)) return false;
    sqlite3_bind_int64(s.get(), 1, database_oid);
    sqlite3_bind_int64(s.get(), 2, relation_number);
    sqlite3_bind_int(s.get(), 3, fork);
    if (sqlite3_step(s.get()) != SQLITE_ROW) return false;
    return sqlite3_column_int64(s.get(), 0) <= 1;
}

}  // namespace

bool pages_agree(const std::vector<FilenodePageRecord>& pages) {
    if (pages.empty()) return false;
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> other;
    if (!read_page(pages.front(), first)) return false;
    for (std::size_t i = 1; i < pages.size(); ++i)
        if (!read_page(pages[i], other) || other != first) return false;
    return true;
}

std::vector<FilenodePageRecord> WorkStore::lookup_relation_pages(
    uint32_t database_oid, uint32_t relation_number, int32_t fork, bool& ok,
    uint32_t tablespace_oid, const std::string& source_identity,
    const std::string& source_generation, const std::string& materialization_generation) {
    std::vector<FilenodePageRecord> pages;
    ok = visit_relation_pages(database_oid, relation_number, fork, tablespace_oid, source_identity,
                              source_generation, materialization_generation,
                              [&pages](FilenodePageRecord& page) {
                                  pages.push_back(std::move(page));
                                  return true;
                              });
    if (!ok) pages.clear();
    return pages;
}

bool WorkStore::visit_relation_pages(uint32_t database_oid, uint32_t relation_number, int32_t fork,
                                     uint32_t tablespace_oid, const std::string& source_identity,
                                     const std::string& source_generation,
                                     const std::string& materialization_generation,
                                     const std::function<bool(FilenodePageRecord&)>& visit) {
    if (db == nullptr || relation_number == 0) return false;
    const bool pinned = tablespace_oid != 0 && !source_identity.empty() &&
                        !source_generation.empty() && !materialization_generation.empty();
    const bool proven = relation_pages_proven_mode(db);
    if (!pinned && !single_lineage(db, proven, database_oid, relation_number, fork)) return false;
    // Candidates, in block order. The statement is kept per store: a catalog rebuild visits
    // every table's pages, and preparing this join costs more than running it.
    const std::string filters =
        " AND p.locator_known=1 AND p.database_oid=?1 AND p.relation_number=?2 AND "
        "p.fork=?3 AND (?4=0 OR p.tablespace_oid=?4) AND (?5='' OR p.source_identity=?5) "
        "AND (?6='' OR p.source_generation=?6) AND (?7='' OR "
        "p.materialization_generation=?7)";
    const std::string order =
        " ORDER BY p.block_known DESC,p.absolute_block_number ASC,"
        "(p.identity_kind='logical') DESC,p.score DESC,p.img_path,p.materialized_offset,p.id";
    const std::string sql = proven ? std::string("SELECT ") + kPageColumns + ",m.proof_kind" +
                                         kProvenPageFrom + filters + order
                                   : std::string("SELECT ") + kPageColumns + ",''" +
                                         " FROM cat_filenode_page p WHERE "
                                         "p.source_generation=''" +
                                         filters + order;
    KeptStatement s(*this, sql.c_str());
    if (!s.valid()) return false;
    sqlite3_bind_int64(s.get(), 1, database_oid);
    sqlite3_bind_int64(s.get(), 2, relation_number);
    sqlite3_bind_int(s.get(), 3, fork);
    sqlite3_bind_int64(s.get(), 4, tablespace_oid);
    bind_text(s.get(), 5, source_identity);
    bind_text(s.get(), 6, source_generation);
    bind_text(s.get(), 7, materialization_generation);

    // One block's candidates at a time: blocks run 0, 1, 2, ... without a gap; the block's
    // logical candidates (WAL proven) win over its physical ones, and all that count agree.
    std::vector<FilenodePageRecord> block;
    std::vector<FilenodePageRecord> logical;
    std::vector<FilenodePageRecord> physical;
    std::int64_t expected_block = 0;
    const auto settle = [&]() {
        if (proven && !verify_page_manifest_leases(block)) return false;
        const FilenodePageRecord& head = block.front();
        if (!head.block_known || head.absolute_block_number < 0) return false;
        if (head.absolute_block_number != expected_block) return false;
        logical.clear();
        physical.clear();
        for (FilenodePageRecord& c : block) {
            if (!c.block_known) return false;
            if (c.identity_kind == "logical") {
                if (!authoritative(c)) return false;
                logical.push_back(std::move(c));
            } else {
                physical.push_back(std::move(c));
            }
        }
        block.clear();
        std::vector<FilenodePageRecord>& chosen = logical.empty() ? physical : logical;
        if (!pages_agree(chosen)) return false;
        ++expected_block;
        return visit(chosen.front());
    };
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        FilenodePageRecord record = read_page_record(s.get(), proven ? 21 : -1);
        if (!block.empty() && record.absolute_block_number != block.front().absolute_block_number &&
            !settle())
            return false;
        block.push_back(std::move(record));
    }
    if (rc != SQLITE_DONE) return false;
    return block.empty() || settle();
}

}  // namespace zediz::internal
