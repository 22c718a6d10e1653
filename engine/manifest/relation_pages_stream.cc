// Streaming and filtered forms of the proven page listing, and the page read of a leased
// record. The query, its order and the lease rules are those of the whole-list forms
// (relation_pages_list.cc); only one record is held at a time.

#include <sqlite3.h>

#include <map>
#include <memory>
#include <string>

#include "manifest/relation_pages.h"
#include "manifest/relation_pages_sql.h"
#include "manifest/verified_file.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace {

// Ascending identity kind puts "logical" before "physical" for the same block, and the id settles
// remaining ties, so repeated listings come in the same order.
constexpr const char* kListOrder =
    " ORDER BY p.source_identity,p.source_generation,p.tablespace_oid,p.database_oid,"
    "p.relation_number,p.fork,p.absolute_block_number,p.identity_kind,p.id";

constexpr std::int32_t kPageBytes = 8192;

// Attaches proof kind and lease to one record as verify_page_manifest_leases does, with the
// leases of one listing call.
class LeaseAttacher {
  public:
    // Holds only a reference, so the store must outlive the attacher.
    explicit LeaseAttacher(WorkStore& store) : store_(store) {}

    // Must succeed before the first attach(), which steps the statement without checking that it
    // exists.
    bool prepare() {
        return proof_kind_.prepare(store_.connection(),
                                   "SELECT proof_kind FROM relation_file_manifest WHERE id=?1");
    }

    // True does not promise a lease: records without a manifest row, or with a proof kind other
    // than "direct_file", pass without one. False means the manifest row or its lease could not be
    // had, and ends the listing.
    bool attach(FilenodePageRecord& page) {
        if (page.relation_manifest_id <= 0) return true;
        sqlite3_reset(proof_kind_.get());
        sqlite3_bind_int64(proof_kind_.get(), 1, page.relation_manifest_id);
        if (sqlite3_step(proof_kind_.get()) != SQLITE_ROW) return false;
        page.proof_kind = column_text(proof_kind_.get(), 0);
        if (page.proof_kind != "direct_file") return true;
        auto found = leases_.find(page.relation_manifest_id);
        if (found == leases_.end()) {
            std::shared_ptr<VerifiedFile> lease =
                store_.open_relation_file_lease(page.relation_manifest_id, nullptr, {}, {});
            if (!lease) return false;
            found = leases_.emplace(page.relation_manifest_id, std::move(lease)).first;
        }
        // Ownership is shared, so a record that a visitor moves away keeps its lease after this
        // attacher is gone.
        page.lease = found->second;
        return true;
    }

  private:
    WorkStore& store_;
    // A statement of its own, because attach() runs while the listing statement is still between
    // two rows.
    StatementGuard proof_kind_;
    // One entry per manifest row met by this listing: bounded by the relation files.
    std::map<std::int64_t, std::shared_ptr<VerifiedFile>> leases_;
};

// Steps `statement` to its end, handing each record to `visit` (after `attacher`, if any).
bool visit_rows(sqlite3_stmt* statement, LeaseAttacher* attacher,
                const FilenodePageVisitor& visit) {
    // Expects a statement that selects kPageColumns followed by the proof kind at column 21. The
    // last step code is kept to tell a finished listing from a failed one.
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        FilenodePageRecord record = read_page_record(statement, 21);
        if (attacher != nullptr && !attacher->attach(record)) return false;
        // A visitor that stops early makes the result false, the same as an error, so a caller
        // that stops on purpose must remember that itself.
        if (!visit(record)) return false;
    }
    return rc == SQLITE_DONE;
}

// Unlike the whole-list forms, records reach the visitor before the outcome is known. What it
// gathered counts as complete only once this returns true.
bool stream_pages(WorkStore& store, bool verified, const FilenodePageVisitor& visit) {
    if (!store.is_open()) return false;
    StatementGuard s;
    if (!s.prepare(store.connection(), std::string("SELECT ") + kPageColumns + ",m.proof_kind" +
                                           kProvenPageFrom + kListOrder))
        return false;
    // Built in both cases, but an unverified listing neither prepares it nor passes it on, so no
    // lease is opened.
    LeaseAttacher attacher(store);
    if (verified && !attacher.prepare()) return false;
    return visit_rows(s.get(), verified ? &attacher : nullptr, visit);
}

}  // namespace

// These records have no lease, so FilenodePageRecord::read_page on them fails with
// "page_lease_missing".
bool stream_filenode_pages(WorkStore& store, const FilenodePageVisitor& visit) {
    return stream_pages(store, false, visit);
}

bool stream_verified_filenode_pages(WorkStore& store, const FilenodePageVisitor& visit) {
    return stream_pages(store, true, visit);
}

// Every argument is matched literally: tablespace 0 selects only rows stored with 0, whereas
// visit_relation_pages takes 0 as no filter. Gaps are not rejected, and a block with both logical
// and physical rows appears more than once.
std::vector<FilenodePageRecord> list_relation_fork_pages(
    WorkStore& store, std::uint32_t tablespace_oid, std::uint32_t database_oid,
    std::uint32_t relation_number, std::int32_t fork, bool verified, bool& ok) {
    ok = false;
    std::vector<FilenodePageRecord> pages;
    if (!store.is_open()) return pages;
    StatementGuard s;
    if (!s.prepare(store.connection(),
                   std::string("SELECT ") + kPageColumns + ",m.proof_kind" + kProvenPageFrom +
                       " AND p.tablespace_oid=?1 AND p.database_oid=?2 AND p.relation_number=?3"
                       " AND p.fork=?4" +
                       kListOrder))
        return pages;
    sqlite3_bind_int64(s.get(), 1, tablespace_oid);
    sqlite3_bind_int64(s.get(), 2, database_oid);
    sqlite3_bind_int64(s.get(), 3, relation_number);
    sqlite3_bind_int(s.get(), 4, fork);
    LeaseAttacher attacher(store);
    if (verified && !attacher.prepare()) return pages;
    const bool listed =
        visit_rows(s.get(), verified ? &attacher : nullptr, [&pages](FilenodePageRecord& record) {
            pages.push_back(std::move(record));
            return true;
        });
    // `ok` is still false here, and the records gathered so far are dropped.
    if (!listed) return {};
    ok = true;
    return pages;
}

// Reads only through the lease and never falls back to img_path. The caller gets a whole page or
// an empty buffer, never part of one.
bool FilenodePageRecord::read_page(std::vector<std::uint8_t>& bytes, std::string* error) const {
    bytes.clear();
    const auto fail = [&](const char* token) {
        if (error != nullptr) *error = token;
        bytes.clear();
        return false;
    };
    if (!lease) return fail("page_lease_missing");
    if (materialized_offset < 0) return fail("page_offset_negative");
    // The error text is left as read_at was given it to fill, so no token overwrites it here.
    if (!lease->read_at(materialized_offset, kPageBytes, bytes, error)) {
        bytes.clear();
        return false;
    }
    // A read may succeed with fewer bytes; 4096 of the 8192, for example, are rejected and
    // cleared.
    if (bytes.size() != static_cast<std::size_t>(kPageBytes)) return fail("page_read_short");
    return true;
}

}  // namespace zediz::internal
