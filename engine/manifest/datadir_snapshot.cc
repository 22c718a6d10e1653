// Roots and snapshot inventory of a PostgreSQL 16 data directory.
//
// Inventory steps (the order is part of the contract):
//  1. the root has a native identity and is a folder; its canonical form is the same folder,
//     a real folder holding real base/ and global/ folders;
//  2. the control file passes the version-16 reader; base/ and global/ get file proofs;
//  3. pg_tblspc, when present, is a real, empty folder (tablespaces are never followed);
//  4. a root PG_VERSION makes the scope "cluster_complete" and enables the directory proofs
//     of pg_xact, pg_subtrans, pg_twophase and pg_multixact/{offsets,members};
//  5. base/ and global/ are walked: relation files and auxiliary files are recorded, anything
//     unexpected fails the inventory;
//  6. the lists are sorted and checked for uniqueness and completeness.

#include "manifest/datadir_snapshot.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <tuple>

#include "manifest/base_fragment_discovery.h"
#include "sources/path_reads.h"

namespace zediz::internal {

namespace fs = std::filesystem;

namespace {

using RelationKey = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

// State shared by the walk of base/ and the walk of global/. One context serves both, so a
// duplicate relation key is noticed across the two. The folder names gathered here are checked
// after the walks.
struct WalkContext {
    PgdataSnapshotInventory* inventory = nullptr;
    // Database oid, relfilenode, fork and segment of each relation file accepted so far. Files of
    // global/ use database oid 0, so global/1262 and base/5/1262 do not collide.
    std::set<RelationKey> keys;
    std::vector<std::string> database_folders;  // accepted database folder names
};

// Tells a number-like name, which could be a relation or database the parsers did not accept, from
// an unrelated name. The callers refuse the first kind and tolerate the second. An empty name
// answers false.
bool begins_with_digit(std::string_view name) {
    return !name.empty() && name.front() >= '0' && name.front() <= '9';
}

// symlink_status does not follow a link, so a link to a folder answers false, as do a missing path
// and a failed status call.
bool real_folder(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    return !ec && fs::is_directory(status);
}

// One entry of a database folder (database_oid > 0, tablespace 1663) or of global/.
bool visit_relation_folder_entry(WalkContext& context, const fs::path& root,
                                 const fs::directory_entry& entry, std::uint32_t database_oid,
                                 const std::string& prefix, bool global) {
    PgdataSnapshotInventory& inventory = *context.inventory;
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) {
        // A temporary folder such as base/pgsql_tmp's counterpart inside a database is proved but
        // not entered. A link, a device or another folder fails the walk.
        if (!ec && fs::is_directory(status) && is_temporary_entry_name(name)) {
            return record_file_proof(root, entry.path(), inventory.file_proofs);
        }
        return false;
    }
    NativeFileIdentity identity;
    // The proof is taken before the name is classified, so a file that ends up in neither list
    // still takes part in the comparison of two inventories.
    if (!record_file_proof(root, entry.path(), inventory.file_proofs, &identity)) return false;
    const std::string relative = prefix + name;
    RelationFileName parsed;
    if (parse_relation_file_name(name, parsed)) {
        // Relation files are whole 8192-byte pages: 16384 bytes pass as two pages and 0 bytes pass
        // as none, while 12000 leave a remainder of 3808 and fail the inventory with a reason.
        if (identity.size % 8192 != 0) {
            inventory.refusal = "relation_file_size_invalid";
            return false;
        }
        const RelationKey key{database_oid, parsed.relfilenode,
                              static_cast<std::uint32_t>(parsed.fork), parsed.segment};
        // Two names that parse to the same relation, fork and segment would make the source of a
        // page ambiguous, so the second one fails the walk.
        if (!context.keys.insert(key).second) return false;
        RelationFileRecord record;
        record.source_path = entry.path();
        record.relative_path = relative;
        record.identity = identity;
        record.tablespace_oid = global ? kGlobalTablespaceOid : kDefaultTablespaceOid;
        record.database_oid = database_oid;
        record.relfilenode = parsed.relfilenode;
        record.segment = parsed.segment;
        record.fork = parsed.fork;
        inventory.relation_files.push_back(std::move(record));
        return true;
    }
    // The global flag matters for pg_control: in a database folder that name is not listed as
    // auxiliary and falls through to the last test, which accepts it because it starts with no
    // digit.
    if (name == "PG_VERSION" || name == "pg_filenode.map" || (global && name == "pg_control")) {
        inventory.auxiliary_files.push_back({entry.path(), relative, identity});
        return true;
    }
    // The file is already proved, so true here means it is left out of both lists. A name such as
    // notes.txt passes; one such as 123abc passes only if it is a known non-relation name, so an
    // unparsed relation file cannot be dropped silently.
    return is_non_relation_file_name(name) || !begins_with_digit(name);
}

bool visit_base_entry(WalkContext& context, const fs::path& root,
                      const fs::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    // base/ itself holds folders. A loose file or link with an ordinary name is skipped without a
    // proof, but one named like a database, say 16384, fails the walk, since skipping it would
    // lose a whole database.
    if (ec || !fs::is_directory(status)) return !begins_with_digit(name);
    std::uint32_t database_oid = 0;
    if (parse_oid_decimal(name, database_oid)) {
        if (!record_file_proof(root, entry.path(), context.inventory->file_proofs)) return false;
        // Remembered so that lists_are_consistent can demand a PG_VERSION and a pg_filenode.map
        // for this database, even when the folder turns out to hold no relation files.
        context.database_folders.push_back(name);
        const std::string prefix = "base/" + name + "/";
        // A false from one child ends this inner listing and, through the return value, the
        // listing of base/ too.
        return enumerate_directory(entry.path(), [&](const fs::directory_entry& child) {
            return visit_relation_folder_entry(context, root, child, database_oid, prefix, false);
        });
    }
    // A folder whose name is no oid must carry a temporary name; it is neither entered nor proved.
    return is_temporary_entry_name(name);
}

bool folder_with_proof(const fs::path& root, const fs::path& folder,
                       PgdataSnapshotInventory& inventory) {
    NativeFileIdentity identity;
    // The folder test comes before the proof is recorded, so a path that is not a folder leaves no
    // record behind.
    return native_identity_of_path(folder, identity) && identity.is_directory &&
           record_file_proof(root, folder, inventory.file_proofs);
}

// pg_tblspc must be absent or a real, empty folder.
bool check_tablespaces(const fs::path& root, PgdataSnapshotInventory& inventory) {
    const fs::path folder = root / "pg_tblspc";
    std::error_code ec = entry_status_error(folder);
    // Absence is acceptable because there is then nothing to follow. Another error, such as denied
    // access, fails, as it does not show that the folder is missing.
    if (ec) return ec == std::errc::no_such_file_or_directory;
    if (!folder_with_proof(root, folder, inventory)) return false;
    bool empty = true;
    const bool listed = enumerate_directory(folder, [&](const fs::directory_entry&) {
        // The visitor keeps answering true, so a false from the listing means a read error. That
        // keeps a folder that could not be read from passing as an empty one.
        empty = false;
        return true;
    });
    return listed && empty;
}

bool prove_multixact(const fs::path& root, PgdataSnapshotInventory& inventory,
                     const ProgressCallback& progress, const CancelCallback& cancel) {
    const fs::path folder = root / "pg_multixact";
    std::error_code ec = entry_status_error(folder);
    // When the folder is absent the result is still true, but both completeness flags keep their
    // initial false and the counts stay 0.
    if (ec) return ec == std::errc::no_such_file_or_directory;
    if (!folder_with_proof(root, folder, inventory)) return false;
    std::set<std::string> seen;
    const bool listed = enumerate_directory(folder, [&](const fs::directory_entry& entry) {
        if (cancel && cancel()) return false;
        std::error_code status_ec;
        const fs::file_status status = entry.symlink_status(status_ec);
        const std::string name = entry.path().filename().string();
        if (status_ec || !fs::is_directory(status)) return false;
        // Nothing but the two known subfolders may stand here. A missing one is not refused at
        // this point: prove_status_directory then answers true and leaves its completeness flag
        // false.
        if (name != "offsets" && name != "members") return false;
        return seen.insert(name).second;
    });
    if (!listed) return false;
    return prove_status_directory(root, "pg_multixact/offsets", inventory,
                                  inventory.pg_multixact_offsets_complete,
                                  inventory.pg_multixact_offsets_file_count, progress, cancel) &&
           prove_status_directory(root, "pg_multixact/members", inventory,
                                  inventory.pg_multixact_members_complete,
                                  inventory.pg_multixact_members_file_count, progress, cancel);
}

// Final cross-check over the filled lists. It needs the database folder names from the walk,
// because a missing auxiliary file can be noticed only against the folders that were seen.
bool lists_are_consistent(const PgdataSnapshotInventory& inventory,
                          const std::vector<std::string>& database_folders) {
    std::set<std::string> auxiliary;
    for (const AuxiliaryFileRecord& record : inventory.auxiliary_files) {
        if (!auxiliary.insert(record.relative_path).second) return false;
    }
    std::set<std::string> directories;
    for (const DirectoryProofRecord& proof : inventory.directory_proofs) {
        // A SHA-256 digest written in hexadecimal has 64 characters, so another length means the
        // proof was not filled in. Inserting the path last in the chain also rejects a second
        // proof of the same folder.
        if (proof.relative_path.empty() || proof.identity.identity_text.empty() ||
            proof.child_set_sha256.size() != 64 || !proof.enumeration_complete ||
            proof.file_count < 0 || proof.total_bytes < 0 ||
            !directories.insert(proof.relative_path).second) {
            return false;
        }
    }
    // Checked in both directions: a complete cluster must list the root PG_VERSION, and an extract
    // must not.
    if ((inventory.proof_scope == "cluster_complete") != (auxiliary.count("PG_VERSION") == 1)) {
        return false;
    }
    // global/ is not a database folder: it needs the control file and its relation map, but a
    // PG_VERSION inside it contradicts the expected layout.
    if (auxiliary.count("global/pg_control") != 1 ||
        auxiliary.count("global/pg_filenode.map") != 1 || auxiliary.count("global/PG_VERSION")) {
        return false;
    }
    for (const std::string& folder : database_folders) {
        if (!auxiliary.count("base/" + folder + "/PG_VERSION") ||
            !auxiliary.count("base/" + folder + "/pg_filenode.map")) {
            return false;
        }
    }
    for (const AuxiliaryFileRecord& record : inventory.auxiliary_files) {
        const std::string& path = record.relative_path;
        const std::string_view suffix = "PG_VERSION";
        // The length test keeps the subtraction from wrapping around on short paths. The suffix
        // matches both the root PG_VERSION and, for example, base/16384/PG_VERSION, so each listed
        // version file has its content checked.
        if (path.size() >= suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            !is_pg16_version_file(record.source_path)) {
            return false;
        }
    }
    return true;
}

template <typename Record>
void sort_by_relative_path(std::vector<Record>& records) {
    // Directory iteration has no defined order. Sorting lets same_pgdata_snapshot compare two
    // inventories position by position. The order is plain byte order, so base/10 comes before
    // base/9.
    std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return a.relative_path < b.relative_path;
    });
}

}  // namespace

bool read_pg16_control_path(const fs::path& path, PgControlRecord& record) {
    std::vector<std::uint8_t> bytes;
    // The size is checked apart from the read result, so a control file shorter than the fixed
    // read size is refused before it is parsed.
    if (!read_path_range(path.string(), 0, static_cast<std::int32_t>(kPgControlReadSize), bytes) ||
        bytes.size() != kPgControlReadSize) {
        return false;
    }
    return read_pg16_control_file(bytes.data(), bytes.size(), record);
}

bool is_temporary_entry_name(std::string_view name) {
    // A prefix test: pgsql_tmp alone and pgsql_tmp123.0 both pass, while pgsql_tm is too short.
    return name.size() >= 9 && (name.substr(0, 9) == "zediz_tmp" || name.substr(0, 9) == "pgsql_tmp");
}

std::vector<fs::path> find_pgdata_roots(const std::vector<std::string>& paths) {
    std::vector<fs::path> roots;
    std::set<std::string> keys;
    for (const std::string& text : paths) {
        // A path with an embedded zero byte would be cut short by the system calls and could name
        // another folder, so it is skipped like an empty one.
        if (text.empty() || text.find('\0') != std::string::npos) continue;
        std::error_code ec;
        const fs::path canonical = fs::weakly_canonical(fs::path(text), ec);
        if (ec || canonical.empty()) continue;
        const fs::path folder(fragment_normal_text(canonical));
        if (!real_folder(folder)) continue;
        const std::string name = folder.filename().string();
        const std::string parent_name = folder.parent_path().filename().string();
        fs::path candidate;
        // The selection may point inside a data directory: /d/base and /d/global give /d, and
        // /d/base/16384 gives /d as well. The candidate's other folders are not tested here;
        // inventory_pgdata_snapshot refuses it later if base/ or global/ is missing.
        if (name == "base" || name == "global") {
            candidate = folder.parent_path();
        } else if (parent_name == "base") {
            candidate = folder.parent_path().parent_path();
        } else if (real_folder(folder / "base") && real_folder(folder / "global")) {
            candidate = folder;
        } else {
            continue;
        }
        // Keyed on the normalized text, so choosing both /d/base and /d/global yields one root, at
        // the position of the first.
        if (keys.insert(fragment_normal_text(candidate)).second) roots.push_back(candidate);
    }
    return roots;
}

bool enumerate_directory(const fs::path& folder, const DirectoryVisitor& visitor) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    const fs::directory_iterator end;
    while (it != end) {
        if (!visitor(*it)) return false;
        it.increment(ec);
        // A failed advance turns the iterator into the end iterator. Without this test the loop
        // would stop normally and a partial listing would count as complete.
        if (ec) return false;
    }
    return true;
}

namespace {

// The walk builds every path as its canonical root joined with the names it enumerated, never
// through a link, so such a path's place below the root needs no resolution (resolving it
// costs one readlink per element, for every file of every inventory). Empty when `path` is
// not written that way.
std::string lexical_relative_below(const fs::path& root, const fs::path& path) {
    if (!root.is_absolute() || root.lexically_normal() != root) return {};
    const fs::path relative = path.lexically_relative(root);
    if (relative.empty() || relative == ".") return {};
    // With root /d, the path /d/base/5 gives base/5. A path outside the root gives a leading
    // dot-dot element and is left to the resolving fallback in record_file_proof.
    for (const fs::path& part : relative)
        if (part == ".." || part == ".") return {};
    if (root / relative != path) return {};
    return fragment_normal_text(relative);
}

}  // namespace

bool record_file_proof(const fs::path& root, const fs::path& path,
                       std::vector<FileProofRecord>& proofs, NativeFileIdentity* identity) {
    NativeFileIdentity taken;
    // Taken before the name is worked out, so a path without a usable identity adds no record and
    // leaves the caller's identity untouched.
    if (!native_identity_of_path(path, taken)) return false;
    std::string relative = lexical_relative_below(root, path);
    // The path is not written as root plus plain names, so both sides are resolved in full to be
    // comparable.
    if (relative.empty()) {
        std::error_code ec;
        const fs::path canonical_path = fs::weakly_canonical(path, ec);
        if (ec) return false;
        const fs::path canonical_root = fs::weakly_canonical(root, ec);
        if (ec) return false;
        relative = fragment_normal_text(canonical_path.lexically_relative(canonical_root));
    }
    // A relative name of one dot is the root itself, which is not recorded as an entry below
    // itself.
    if (relative.empty() || relative == ".") return false;
    proofs.push_back({relative, taken.identity_text, taken.size, taken.last_write_time,
                      taken.link_count, taken.is_directory});
    if (identity != nullptr) *identity = taken;
    return true;
}

bool inventory_pgdata_snapshot(const fs::path& root, PgdataSnapshotInventory& inventory,
                               ProgressCallback progress, CancelCallback cancel) {
    NativeFileIdentity root_identity;
    if (!native_identity_of_path(root, root_identity) || !root_identity.is_directory) {
        return false;
    }
    std::error_code ec;
    const fs::path weak = fs::weakly_canonical(root, ec);
    if (ec || weak.empty()) return false;
    const fs::path canonical(fragment_normal_text(weak));
    if (!real_folder(canonical) || !real_folder(canonical / "base") ||
        !real_folder(canonical / "global")) {
        inventory.refusal = "no_data_directory";  // base/ without its global/, for one
        return false;
    }
    NativeFileIdentity canonical_identity;
    // Resolving the path must lead to the same object the caller named. Otherwise the rest of the
    // inventory would describe a different folder from the one chosen.
    if (!native_identity_of_path(canonical, canonical_identity) ||
        canonical_identity.identity_text != root_identity.identity_text) {
        return false;
    }

    // Clears leftovers when the caller reuses an inventory. From here on the fields describe this
    // root alone, and each later step appends to or sets them.
    inventory = PgdataSnapshotInventory{};
    inventory.root = canonical;
    inventory.source_identity = "direct:" + fragment_normal_text(canonical) + "#" +
                                canonical_identity.identity_text;
    // On failure the file is read again without the demand on its state, which separates a cluster
    // that was not stopped cleanly from a damaged or foreign control file.
    if (!read_pg16_control_path(canonical / "global" / "pg_control", inventory.control)) {
        PgControlRecord any_state;
        inventory.refusal =
            read_pg16_control_file_any_state(canonical / "global" / "pg_control", any_state)
                ? "cluster_not_shut_down"
                : "control_file_invalid";
        return false;
    }
    if (!record_file_proof(canonical, canonical / "base", inventory.file_proofs) ||
        !record_file_proof(canonical, canonical / "global", inventory.file_proofs)) {
        return false;
    }
    if (!check_tablespaces(canonical, inventory)) {
        inventory.refusal = "tablespaces_present";
        return false;
    }

    const fs::path version = canonical / "PG_VERSION";
    ec = entry_status_error(version);
    // Only a definite absence may lower the scope to an extract. If the status cannot be read, the
    // inventory fails rather than skip the proofs that a complete cluster needs.
    if (ec && ec != std::errc::no_such_file_or_directory) return false;
    if (ec) {
        inventory.proof_scope = "cluster_extract";
    } else {
        NativeFileIdentity identity;
        if (!record_file_proof(canonical, version, inventory.file_proofs, &identity) ||
            identity.is_directory) {
            return false;
        }
        inventory.auxiliary_files.push_back({version, "PG_VERSION", identity});
        inventory.proof_scope = "cluster_complete";
    }

    if (inventory.proof_scope == "cluster_complete") {
        // The chain stops at the first failed proof. For an extract none of these run, so the
        // completeness flags stay false and the counts 0.
        if (!prove_status_directory(canonical, "pg_xact", inventory, inventory.pg_xact_complete,
                                    inventory.pg_xact_file_count, progress, cancel) ||
            !prove_status_directory(canonical, "pg_subtrans", inventory,
                                    inventory.pg_subtrans_complete,
                                    inventory.pg_subtrans_file_count, progress, cancel) ||
            !prove_empty_directory(canonical, "pg_twophase", inventory,
                                   inventory.pg_twophase_empty, cancel) ||
            !prove_multixact(canonical, inventory, progress, cancel)) {
            return false;
        }
    }

    WalkContext context;
    context.inventory = &inventory;
    const bool base_walked =
        enumerate_directory(canonical / "base", [&](const fs::directory_entry& entry) {
            return visit_base_entry(context, canonical, entry);
        });
    if (!base_walked) return false;
    const bool global_walked =
        enumerate_directory(canonical / "global", [&](const fs::directory_entry& entry) {
            // Shared relations belong to no database, hence oid 0; the last argument selects the
            // global tablespace and admits pg_control.
            return visit_relation_folder_entry(context, canonical, entry, 0, "global/", true);
        });
    if (!global_walked) return false;

    sort_by_relative_path(inventory.file_proofs);
    sort_by_relative_path(inventory.relation_files);
    sort_by_relative_path(inventory.auxiliary_files);
    sort_by_relative_path(inventory.directory_proofs);
    return lists_are_consistent(inventory, context.database_folders);
}

bool same_directory_proof(const DirectoryProofRecord& a, const DirectoryProofRecord& b) {
    return a.relative_path == b.relative_path && a.identity == b.identity &&
           a.child_set_sha256 == b.child_set_sha256 && a.file_count == b.file_count &&
           a.total_bytes == b.total_bytes && a.enumeration_complete == b.enumeration_complete &&
           a.empty == b.empty;
}

bool same_pgdata_snapshot(const PgdataSnapshotInventory& a, const PgdataSnapshotInventory& b) {
    // Relation files are not compared separately, since each one has a file proof with its
    // identity, size, write time and link count. An added, removed or rewritten file therefore
    // shows up here. Both lists must be sorted already.
    if (a.file_proofs != b.file_proofs) return false;
    if (a.directory_proofs.size() != b.directory_proofs.size()) return false;
    for (std::size_t i = 0; i < a.directory_proofs.size(); ++i) {
        if (!same_directory_proof(a.directory_proofs[i], b.directory_proofs[i])) return false;
    }
    const PgControlRecord& x = a.control;
    const PgControlRecord& y = b.control;
    // The source identity contains the canonical path as well as the native identity, so the same
    // folder found under another path compares unequal.
    return a.source_identity == b.source_identity && x.system_identifier == y.system_identifier &&
           x.timeline == y.timeline && x.catalog_version_no == y.catalog_version_no &&
           x.state == y.state && x.checkpoint_redo == y.checkpoint_redo &&
           x.xlog_block_size == y.xlog_block_size &&
           x.xlog_segment_size == y.xlog_segment_size && x.same_abi(y) &&
           x.data_checksum_version == y.data_checksum_version;
}

}  // namespace zediz::internal
