// Loader of the catalog snapshot proof of the active data-directory generation.
//
// Steps:
//   1. The one active, complete, enumerated generation holding direct_file rows, joined to its
//      snapshot proof row; its control-file facts must be those of a cleanly shut down
//      PostgreSQL 16 cluster in the standard little-endian, 8-byte-aligned layout.
//   2. The directory proofs of the five status folders: known paths, sane sizes.
//   3. Each status folder's completeness flag agrees with the presence of its directory row.
//   4. pg_xact is present; pg_twophase is proven empty, with the digest of empty input.
//   5. The auxiliary files of the four status folders: well-formed names and sizes, counted
//      per folder, and their child-set digest, count and byte total equal the folder's proof.
// Reads task.db only; every failure resets the proof and names the first unmet condition.

#include "manifest/catalog_snapshot_proof.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "foundation/sha256.h"
#include "workstore/name_checks.h"
#include "workstore/sql_helpers.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

constexpr std::int64_t kStatusPage = 8192;
constexpr std::int64_t kStatusSegment = 262144;  // 32 pages of 8192 bytes
// Equals 65536 files of 262144 bytes, the file limit below expressed in bytes; the two must change
// together.
constexpr std::int64_t kMaxStatusFolderBytes = 17179869184LL;
constexpr std::int64_t kMaxStatusFolderFiles = 65536;

// The four folders whose files hold transaction status, in the order the checks visit them.
constexpr std::array<const char*, 4> kStatusFolders = {
    "pg_xact", "pg_subtrans", "pg_multixact/offsets", "pg_multixact/members"};

// One stored directory proof as read from the table. The defaults describe an unproven folder, so
// a field left unset cannot pass directory_row_sound.
struct DirectoryRow {
    std::string source_inode_identity;
    std::string child_set_sha256;
    std::int64_t file_count = 0;
    std::int64_t total_bytes = 0;
    bool enumeration_complete = false;
    bool empty = false;
};

// Strict reading of a stored flag: only the integer 1 is true. NULL, the text '1' and the integer
// 2 all count as false, so a damaged value cannot pass as proof.
bool flag(sqlite3_stmt* statement, int column) {
    return sqlite3_column_type(statement, column) == SQLITE_INTEGER &&
           sqlite3_column_int64(statement, column) == 1;
}

// Wipes the proof before reporting, so a caller never sees fields from a load that stopped
// halfway. It returns false so that a check can fail in a single return statement.
bool fail(CatalogSnapshotProof& proof, std::string* error, const char* token) {
    proof = CatalogSnapshotProof{};
    if (error != nullptr) *error = token;
    return false;
}

// Each fact must hold; there is no partial acceptance. SQLite reads a NULL number as 0, so the
// tests against 0 also catch absent values. The prefix is 13 characters long, which is why the
// length is tested with that number. The float test can be exact because 1234567.0 has an exact
// double representation.
bool control_facts_proven(const CatalogSnapshotProof& p) {
    return !p.source_identity.empty() && p.generation.size() >= 13 &&
           p.generation.compare(0, 13, "ZeDIZ.direct.") == 0 && p.system_identifier != 0 &&
           p.timeline != 0 && p.checkpoint_redo != 0 && p.catalog_version_no == 202307071 &&
           p.database_state == 1 && p.proof_scope == "cluster_complete" &&
           p.source_byte_order == "little" && p.max_align == 8 && p.float_format == 1234567.0 &&
           p.float8_byval && p.name_data_len == 64 && p.index_max_keys == 32 &&
           p.toast_max_chunk_size == 1996 && p.loblksize == 2048 && p.source_abi_verified;
}

// The file count is bounded before it is multiplied, so the products cannot overflow. Each file
// holds between one page and one full segment: three files must total between 24576 and 786432
// bytes, and zero files exactly 0. The `empty` flag must agree with the count.
bool directory_row_sound(const std::string& path, const DirectoryRow& row) {
    if (row.source_inode_identity.empty() || row.child_set_sha256.size() != 64 ||
        !row.enumeration_complete || row.file_count > kMaxStatusFolderFiles || row.file_count < 0 ||
        row.total_bytes < 0 || row.empty != (row.file_count == 0))
        return false;
    // For pg_twophase, any file at all makes the row unsound, so a non-empty folder is already
    // rejected when the rows are loaded.
    if (path == "pg_twophase") return row.file_count == 0 && row.total_bytes == 0;
    return row.total_bytes >= row.file_count * kStatusPage &&
           row.total_bytes <= row.file_count * kStatusSegment &&
           row.total_bytes <= kMaxStatusFolderBytes;
}

}  // namespace

// Four upper-case hexadecimal digits, such as 00AF, are valid in each folder. Only
// pg_multixact/members may go on to five characters, as in 10000, because its segment numbers can
// pass FFFF. A leading zero is refused there, since 00001 would be a second name for segment 0001.
bool is_status_segment_name(std::string_view folder, std::string_view name) {
    if (is_four_upper_hex_digits(name)) return true;
    return folder == "pg_multixact/members" && name.size() == 5 && name[0] != '0' &&
           is_four_upper_hex_digits(name.substr(1));
}

// Turns each child into name, identity and size separated by newlines, and hashes the sorted lines
// with a zero byte after each. The sort makes the digest independent of the order of `children`,
// and the zero byte keeps the border between two children in the hashed data. Stored proofs are
// compared with this result, so changing the format makes existing ones fail.
std::string status_directory_child_set_digest(const std::vector<StatusDirectoryChild>& children) {
    std::vector<std::string> lines;
    lines.reserve(children.size());
    for (const StatusDirectoryChild& child : children)
        lines.push_back(child.name + "\n" + child.identity_text + "\n" +
                        std::to_string(child.size));
    std::sort(lines.begin(), lines.end());
    Sha256 digest;
    const char zero = '\0';
    for (const std::string& line : lines) {
        digest.update(line);
        digest.update(&zero, 1);
    }
    return digest.finish_hex();
}

// Goes through the longer length without stopping at the first difference, collecting differences
// in one value. A length mismatch is entered at the start; otherwise a text and the same text
// followed by a zero byte would compare equal, since missing positions are read as 0. Letter case
// matters.
bool digest_text_equal(std::string_view a, std::string_view b) {
    const std::size_t n = std::max(a.size(), b.size());
    unsigned difference = a.size() == b.size() ? 0u : 1u;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
        const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(x ^ y);
    }
    return difference == 0;
}

// Each step relies on the ones before it: step 1 supplies the identity and generation that the
// later queries bind, step 2 the rows that steps 3 to 5 compare against. The proof is filled as
// the steps run and is meaningful only when the result is true. On success `error` is left
// untouched, so it must not be used to judge the outcome.
bool WorkStore::load_catalog_snapshot_proof(CatalogSnapshotProof& proof, std::string* error) const {
    proof = CatalogSnapshotProof{};
    if (db == nullptr) return fail(proof, error, "catalog_snapshot_db_closed");

    // 1. The active direct generation and its proof row.
    {
        StatementGuard s;
        // The join drops a generation that has no proof row, which then shows up as zero rows.
        // EXISTS is used for the direct_file test because joining that table would repeat the
        // generation once per matching file and break the one-row rule below.
        if (!s.prepare(
                db,
                "SELECT g.source_identity,g.generation,g.system_identifier,g.timeline,"
                "g.catalog_version_no,g.database_state,g.checkpoint_redo,g.proof_scope,"
                "p.source_byte_order,p.max_align,p.float_format,p.float8_byval,"
                "p.name_data_len,p.index_max_keys,p.toast_max_chunk_size,p.loblksize,"
                "p.source_abi_verified,p.pg_xact_complete,p.pg_xact_file_count,"
                "p.pg_subtrans_complete,p.pg_subtrans_file_count,"
                "p.pg_multixact_offsets_complete,p.pg_multixact_offsets_file_count,"
                "p.pg_multixact_members_complete,p.pg_multixact_members_file_count,"
                "p.pg_twophase_empty "
                "FROM relation_manifest_generation g JOIN direct_catalog_snapshot_proof p "
                "ON p.source_identity=g.source_identity AND p.source_generation=g.generation "
                "WHERE g.active=1 AND g.state='complete' AND g.enumeration_complete=1 "
                "AND EXISTS(SELECT 1 FROM relation_file_manifest m WHERE "
                "m.source_identity=g.source_identity AND m.source_generation=g.generation "
                "AND m.proof_kind='direct_file')"))
            return fail(proof, error, "catalog_snapshot_query_failed");
        int rows = 0;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            // Two rows are enough to know that the active generation is ambiguous. Leaving here
            // keeps `rc` at SQLITE_ROW, which is why the error test after the loop lets that value
            // through.
            if (++rows > 1) break;
            sqlite3_stmt* st = s.get();
            // Column numbers follow the SELECT list above, so a column added in the middle shifts
            // all later ones.
            proof.source_identity = column_text(st, 0);
            proof.generation = column_text(st, 1);
            proof.system_identifier = sqlite3_column_int64(st, 2);
            proof.timeline = static_cast<std::uint32_t>(sqlite3_column_int64(st, 3));
            proof.catalog_version_no = static_cast<std::uint32_t>(sqlite3_column_int64(st, 4));
            proof.database_state = static_cast<std::uint32_t>(sqlite3_column_int64(st, 5));
            proof.checkpoint_redo = sqlite3_column_int64(st, 6);
            proof.proof_scope = column_text(st, 7);
            proof.source_byte_order = column_text(st, 8);
            proof.max_align = sqlite3_column_int(st, 9);
            proof.float_format = sqlite3_column_double(st, 10);
            proof.float8_byval = flag(st, 11);
            proof.name_data_len = sqlite3_column_int(st, 12);
            proof.index_max_keys = sqlite3_column_int(st, 13);
            proof.toast_max_chunk_size = sqlite3_column_int(st, 14);
            proof.loblksize = sqlite3_column_int(st, 15);
            proof.source_abi_verified = flag(st, 16);
            proof.pg_xact_complete = flag(st, 17);
            proof.pg_xact_file_count = sqlite3_column_int64(st, 18);
            proof.pg_subtrans_complete = flag(st, 19);
            proof.pg_subtrans_file_count = sqlite3_column_int64(st, 20);
            proof.pg_multixact_offsets_complete = flag(st, 21);
            proof.pg_multixact_offsets_file_count = sqlite3_column_int64(st, 22);
            proof.pg_multixact_members_complete = flag(st, 23);
            proof.pg_multixact_members_file_count = sqlite3_column_int64(st, 24);
            proof.pg_twophase_empty = flag(st, 25);
        }
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            return fail(proof, error, "catalog_snapshot_query_failed");
        // Zero rows, more than one row and unacceptable control facts all end with the same token.
        if (rows != 1 || !control_facts_proven(proof))
            return fail(proof, error, "catalog_snapshot_generation_unproven");
    }

    // 2. Directory proofs.
    std::map<std::string, DirectoryRow> directories;
    {
        StatementGuard s;
        if (!s.prepare(db,
                       "SELECT relative_path,source_inode_identity,child_set_sha256,file_count,"
                       "total_bytes,enumeration_complete,empty FROM "
                       "direct_catalog_snapshot_directory WHERE source_identity=?1 AND "
                       "source_generation=?2 ORDER BY relative_path"))
            return fail(proof, error, "catalog_snapshot_directory_query_failed");
        // Binding the pair found in step 1 keeps rows of other generations out of the comparison.
        bind_text(s.get(), 1, proof.source_identity);
        bind_text(s.get(), 2, proof.generation);
        static const std::set<std::string> kKnown = {"pg_xact", "pg_subtrans",
                                                     "pg_multixact/offsets", "pg_multixact/members",
                                                     "pg_twophase"};
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            sqlite3_stmt* st = s.get();
            const std::string path = column_text(st, 0);
            DirectoryRow row;
            row.source_inode_identity = column_text(st, 1);
            row.child_set_sha256 = column_text(st, 2);
            row.file_count = sqlite3_column_int64(st, 3);
            row.total_bytes = sqlite3_column_int64(st, 4);
            row.enumeration_complete = flag(st, 5);
            row.empty = flag(st, 6);
            // An unknown folder or a second row for the same folder is refused, not ignored. Later
            // lookups can therefore treat a missing map entry as meaning that the table has no
            // such row.
            if (kKnown.count(path) == 0 || directories.count(path) != 0 ||
                !directory_row_sound(path, row))
                return fail(proof, error, "catalog_snapshot_directory_proof_invalid");
            directories.emplace(path, row);
        }
        // Any end other than SQLITE_DONE means the rows may be incomplete, and an incomplete map
        // would look like absent folders.
        if (rc != SQLITE_DONE) return fail(proof, error, "catalog_snapshot_directory_query_failed");
    }

    // 3. Completeness flags against the directory rows.
    const std::array<std::pair<bool, std::int64_t>, 4> declared = {
        std::pair{proof.pg_xact_complete, proof.pg_xact_file_count},
        std::pair{proof.pg_subtrans_complete, proof.pg_subtrans_file_count},
        std::pair{proof.pg_multixact_offsets_complete, proof.pg_multixact_offsets_file_count},
        std::pair{proof.pg_multixact_members_complete, proof.pg_multixact_members_file_count}};
    // `declared` follows the order of kStatusFolders, so index i means the same folder in both. A
    // complete folder needs a row with the declared count: 3 declared and 2 in the row fails. An
    // incomplete folder must have no row at all; its declared count is not looked at until step 5.
    for (std::size_t i = 0; i < kStatusFolders.size(); ++i) {
        const auto found = directories.find(kStatusFolders[i]);
        const auto [complete, count] = declared[i];
        const bool agrees = complete ? (found != directories.end() && count >= 0 &&
                                        found->second.file_count == count)
                                     : found == directories.end();
        if (!agrees) return fail(proof, error, "catalog_snapshot_directory_count_mismatch");
    }

    // 4. pg_xact present, pg_twophase empty.
    if (!proof.pg_xact_complete || proof.pg_xact_file_count <= 0)
        return fail(proof, error, "catalog_snapshot_pg_xact_missing");
    // A missing row counts as not proven empty, the same as a row that lists files.
    const auto twophase = directories.find("pg_twophase");
    const bool twophase_row_empty = twophase != directories.end() && twophase->second.empty &&
                                    twophase->second.file_count == 0 &&
                                    twophase->second.total_bytes == 0;
    // Disagreement is tested before emptiness, so each condition gets its own token. Once both
    // tests have passed, the row is known to exist, and the digest check that follows can use the
    // iterator.
    if (twophase_row_empty != proof.pg_twophase_empty)
        return fail(proof, error, "catalog_snapshot_twophase_proof_mismatch");
    if (!twophase_row_empty) return fail(proof, error, "catalog_snapshot_twophase_not_empty");
    if (!digest_text_equal(twophase->second.child_set_sha256, sha256_hex("")))
        return fail(proof, error, "catalog_snapshot_twophase_digest_mismatch");

    // 5. Auxiliary files of the four status folders.
    std::array<std::vector<StatusDirectoryChild>, 4> children;
    // `children`, `totals`, `lists` and `names` all share the index order of kStatusFolders.
    // Reordering that array means reordering `lists` and `declared` too.
    std::array<std::int64_t, 4> totals{};
    // These point into `proof`, so paths go straight into the result while the rows are read. If a
    // later row is refused, fail() empties them again.
    std::array<std::vector<std::string>*, 4> lists = {
        &proof.pg_xact_files, &proof.pg_subtrans_files, &proof.pg_multixact_offsets_files,
        &proof.pg_multixact_members_files};
    {
        StatementGuard s;
        // The lengths 8, 12 and 21 count each prefix with its slash and must change with the text.
        // Comparing substr is exact, whereas LIKE would treat the underscore as a wildcard and by
        // default ignore ASCII letter case.
        if (!s.prepare(db,
                       "SELECT relative_path,source_inode_identity,file_size FROM "
                       "direct_auxiliary_manifest WHERE source_identity=?1 AND "
                       "source_generation=?2 AND (substr(relative_path,1,8)='pg_xact/' OR "
                       "substr(relative_path,1,12)='pg_subtrans/' OR "
                       "substr(relative_path,1,21)='pg_multixact/offsets/' OR "
                       "substr(relative_path,1,21)='pg_multixact/members/') "
                       "ORDER BY relative_path"))
            return fail(proof, error, "catalog_snapshot_auxiliary_query_failed");
        bind_text(s.get(), 1, proof.source_identity);
        bind_text(s.get(), 2, proof.generation);
        // Kept per folder, because the same segment name, such as 0000, may properly occur in
        // several folders.
        std::array<std::set<std::string>, 4> names;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            const std::string path = column_text(s.get(), 0);
            const std::string identity = column_text(s.get(), 1);
            const std::int64_t size = sqlite3_column_int64(s.get(), 2);
            // The array size stands for no folder found.
            std::size_t folder = kStatusFolders.size();
            for (std::size_t i = 0; i < kStatusFolders.size(); ++i) {
                // The slash is part of the prefix, so a folder whose name merely starts with
                // pg_xact does not match.
                const std::string prefix = std::string(kStatusFolders[i]) + "/";
                if (path.compare(0, prefix.size(), prefix) == 0) {
                    folder = i;
                    break;
                }
            }
            // The query already filters by the same four prefixes; this catches the query and
            // kStatusFolders drifting apart, and keeps the index below in range.
            if (folder == kStatusFolders.size())
                return fail(proof, error, "catalog_snapshot_auxiliary_path_invalid");
            const std::string directory = kStatusFolders[folder];
            const std::string name = path.substr(directory.size() + 1);
            // Sizes run from one page to one segment in whole pages: 8192 and 262144 pass, 12288
            // and 270336 do not. One bad row rejects the whole proof, since leaving it out would
            // hide a gap in the transaction status.
            if (identity.empty() || size < 1 || size > kStatusSegment || size % kStatusPage != 0 ||
                !is_status_segment_name(directory, name) || path != directory + "/" + name ||
                !names[folder].insert(name).second)
                return fail(proof, error, "catalog_snapshot_auxiliary_manifest_invalid");
            totals[folder] += size;
            // The digest is built from bare names, while the proof hands out paths that include
            // the folder.
            children[folder].push_back({name, identity, size});
            lists[folder]->push_back(path);
        }
        if (rc != SQLITE_DONE)
            return fail(proof, error, "catalog_snapshot_auxiliary_count_mismatch");
    }
    // Covers all four folders, including those without a directory row, whose declared count step
    // 3 did not compare.
    for (std::size_t i = 0; i < kStatusFolders.size(); ++i)
        if (static_cast<std::int64_t>(lists[i]->size()) != declared[i].second)
            return fail(proof, error, "catalog_snapshot_auxiliary_count_mismatch");
    // A folder without a row was declared incomplete in step 3 and has no digest to compare. For
    // the others the digest ties names, identities and sizes together, so a file replaced by
    // another of equal size is noticed even though count and total still match.
    for (std::size_t i = 0; i < kStatusFolders.size(); ++i) {
        const auto found = directories.find(kStatusFolders[i]);
        if (found == directories.end()) continue;
        const DirectoryRow& row = found->second;
        if (!digest_text_equal(status_directory_child_set_digest(children[i]),
                               row.child_set_sha256) ||
            static_cast<std::int64_t>(children[i].size()) != row.file_count ||
            totals[i] != row.total_bytes)
            return fail(proof, error, "catalog_snapshot_directory_manifest_mismatch");
    }
    return true;
}

}  // namespace zediz::internal
