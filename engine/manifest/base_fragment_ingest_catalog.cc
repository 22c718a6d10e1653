// The catalog side of a fragment ingest: the relation maps of the database folders, the
// global/ catalog that names the databases, and the fixed statements that record their rows.

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "manifest/base_fragment_ingest.h"
#include "manifest/base_fragment_ingest_log.h"
#include "pgformat/pg_control.h"
#include "pgformat/relation_file_name.h"
#include "sources/path_reads.h"
#include "workstore/work_store.h"

namespace zediz::internal {

namespace fs = std::filesystem;

namespace {

// The seven parameters are bound in order by insert_auxiliary_row. Both flags and the status are
// literals, so each row this statement writes claims a finished, fully read copy; it may run only
// after that copy has succeeded, which is the order copy_global_catalog_file keeps.
constexpr const char* kAuxiliaryInsert =
    "INSERT INTO direct_auxiliary_manifest(source_identity,source_generation,relative_path,"
    "source_inode_identity,materialized_inode_identity,file_size,content_sha256,"
    "source_snapshot_stable,full_read_complete,materialization_status) "
    "VALUES(?,?,?,?,?,?,?,1,1,'materialized_complete')";
// The last column is a literal 1, so a map must have been parsed in full before insert_relmap_rows
// is called for it.
constexpr const char* kRelmapInsert =
    "INSERT INTO direct_relmap_file(source_identity,source_generation,tablespace_oid,"
    "database_oid,relative_path,entry_count,stored_crc,parsed_complete) "
    "VALUES(?,?,?,?,?,?,?,1)";
// One row for each map entry. The ordinal is the entry's zero-based place in the parsed list,
// which keeps the order of the map file recoverable from the table.
constexpr const char* kLocatorInsert =
    "INSERT INTO catalog_relation_locator(source_identity,source_generation,tablespace_oid,"
    "database_oid,ordinal,catalog_oid,physical_filenode) VALUES(?,?,?,?,?,?,?)";

// 2^31 - 1, the largest length that survives the cast to a signed 32-bit count in
// read_whole_small_file.
constexpr std::uint64_t kMaxSmallFile = 2147483647;

// SQLITE_TRANSIENT makes SQLite take its own copy of the text, so the caller's string may change
// or go away before the step. The length is passed explicitly rather than found by a terminator.
void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

// The result is saved first, then the statement is reset and its bindings cleared on success and
// failure alike. Without that the next row could not be bound, or could inherit a value from this
// one. A returned row counts as failure, since only inserts pass through here.
bool step_done(sqlite3_stmt* statement) {
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return rc == SQLITE_DONE;
}

// Reads bytes 520 to 523 as a little-endian number: 78 56 34 12 (hex) gives 0x12345678. Input
// shorter than 524 bytes gives 0 instead of reading past the end. The value is only reported here,
// not compared with a computed checksum.
std::uint32_t stored_crc_of(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < 524) return 0;
    return static_cast<std::uint32_t>(bytes[520]) | static_cast<std::uint32_t>(bytes[521]) << 8 |
           static_cast<std::uint32_t>(bytes[522]) << 16 |
           static_cast<std::uint32_t>(bytes[523]) << 24;
}

// A relation map file that may be read: a real file with one link and a size that fits.
bool usable_map_identity(const fs::path& path, NativeFileIdentity& identity) {
    // The size is left to the users of `identity`: read_global_catalog compares it with
    // kMaxSmallFile, and read_whole_small_file refuses a larger one.
    return native_identity_of_path(path, identity) && !identity.is_directory &&
           identity.link_count == 1;
}

// Uses the non-throwing overload, and counts a path whose state cannot be determined as absent.
bool exists_without_error(const fs::path& path) {
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    return !ec && exists;
}

// Fills `source` from global folder `folder`; false leaves the catalog unfound.
bool read_global_catalog(const fs::path& folder, GlobalCatalogSource& source) {
    // Everything is gathered in locals and `source` is written only once all checks have passed,
    // so an early return leaves it as the caller handed it in.
    NativeFileIdentity folder_identity;
    if (!native_identity_of_path(folder, folder_identity) || !folder_identity.is_directory) {
        return false;
    }
    const fs::path map_path = folder / "pg_filenode.map";
    NativeFileIdentity map_identity;
    if (!usable_map_identity(map_path, map_identity) || map_identity.size > kMaxSmallFile) {
        return false;
    }
    std::vector<std::uint8_t> bytes;
    std::vector<RelmapEntry> entries;
    if (!read_whole_small_file(map_path, map_identity.size, bytes) ||
        !parse_pg16_relmap(bytes, entries, nullptr)) {
        return false;
    }
    // The data file of pg_database cannot be found by its OID, because a mapped catalog can be
    // moved to a new filenode. The map gives the current one, and without an entry for it there is
    // nothing to search for.
    const auto database = std::find_if(entries.begin(), entries.end(), [](const RelmapEntry& e) {
        return e.catalog_oid == kPgDatabaseOid;
    });
    if (database == entries.end()) return false;
    const std::uint32_t filenode = database->filenode;

    std::vector<GlobalCatalogFile> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    // When increment(ec) fails, the iterator becomes the end iterator and the loop simply stops.
    // The test of `ec` after the loop is what tells a broken listing from a complete one.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        // symlink_status does not follow links, so a symbolic link is skipped even when its target
        // is a regular file.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) return false;
        if (!fs::is_regular_file(status)) continue;
        const std::string name = it->path().filename().string();
        RelationFileName parsed;
        // The segment number is not tested, so all main-fork segments of the filenode are kept.
        // With filenode 1262, both 1262 and 1262.1 qualify, while 1262_fsm is another fork and is
        // passed over.
        if (!parse_relation_file_name(name, parsed) || parsed.fork != ForkNumber::main ||
            parsed.relfilenode != filenode) {
            continue;
        }
        NativeFileIdentity identity;
        // Only files made of whole 8192-byte pages are usable: 16384 bytes pass, 12288 do not. An
        // unusable file is skipped without ending the search; the catalog fails only if no file
        // remains.
        if (!native_identity_of_path(it->path(), identity) || identity.is_directory ||
            identity.link_count != 1 || identity.size == 0 || identity.size % 8192 != 0) {
            continue;
        }
        files.push_back({it->path(), "global/" + name, identity});
    }
    if (ec || files.empty()) return false;
    // Directory order is unspecified, so sorting makes the result repeatable. The comparison is by
    // text, not by segment number: global/1262.10 comes before global/1262.2.
    std::sort(files.begin(), files.end(), [](const GlobalCatalogFile& a, const GlobalCatalogFile& b) {
        return a.relative_path < b.relative_path;
    });
    source.found = true;
    source.global_dir = folder;
    source.global_dir_identity = folder_identity;
    source.relmap_path = map_path;
    source.relmap_identity = map_identity;
    source.relmap_entries = std::move(entries);
    source.relmap_stored_crc = stored_crc_of(bytes);
    source.pg_database_filenode = filenode;
    source.files = std::move(files);
    return true;
}

}  // namespace

// sqlite3_finalize accepts null, so a set with only some statements prepared is released
// correctly. This object must go before the connection closes, as SQLite does not fully close a
// connection that still has open statements.
FragmentProofStatements::~FragmentProofStatements() {
    sqlite3_finalize(auxiliary);
    sqlite3_finalize(relmap);
    sqlite3_finalize(locator);
}

// Refuses a second preparation, because overwriting the pointer would leak the first statement.
bool FragmentProofStatements::prepare_auxiliary(WorkStore& store) {
    sqlite3* db = store.connection();
    return db != nullptr && auxiliary == nullptr &&
           sqlite3_prepare_v2(db, kAuxiliaryInsert, -1, &auxiliary, nullptr) == SQLITE_OK;
}

// If the second prepare fails, the first statement stays held until the destructor, and a further
// call on the same object then returns false.
bool FragmentProofStatements::prepare_relmap(WorkStore& store) {
    sqlite3* db = store.connection();
    return db != nullptr && relmap == nullptr && locator == nullptr &&
           sqlite3_prepare_v2(db, kRelmapInsert, -1, &relmap, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db, kLocatorInsert, -1, &locator, nullptr) == SQLITE_OK;
}

// Records the source and the copy side by side, each by its own identity text; the size stored is
// that of the source. Bind positions start at 1 and must follow the column order of
// kAuxiliaryInsert.
bool insert_auxiliary_row(sqlite3_stmt* statement, const std::string& source_identity,
                          const std::string& generation, const std::string& relative_path,
                          const NativeFileIdentity& source, const NativeFileIdentity& copy,
                          const std::string& digest) {
    bind_text(statement, 1, source_identity);
    bind_text(statement, 2, generation);
    bind_text(statement, 3, relative_path);
    bind_text(statement, 4, source.identity_text);
    bind_text(statement, 5, copy.identity_text);
    sqlite3_bind_int64(statement, 6, static_cast<sqlite3_int64>(source.size));
    bind_text(statement, 7, digest);
    return step_done(statement);
}

// Writes the map row first, then one locator row per entry: three entries give one map row with
// entry_count 3 and ordinals 0, 1 and 2. No transaction is opened here, so a false result can
// leave the map row and some locators behind unless the caller rolls back.
bool insert_relmap_rows(const FragmentProofStatements& statements,
                        const std::string& source_identity, const std::string& generation,
                        std::uint32_t tablespace_oid, std::uint32_t database_oid,
                        const std::string& relative_path, const std::vector<RelmapEntry>& entries,
                        std::uint32_t stored_crc) {
    sqlite3_stmt* relmap = statements.relmap;
    bind_text(relmap, 1, source_identity);
    bind_text(relmap, 2, generation);
    sqlite3_bind_int64(relmap, 3, tablespace_oid);
    sqlite3_bind_int64(relmap, 4, database_oid);
    bind_text(relmap, 5, relative_path);
    sqlite3_bind_int64(relmap, 6, static_cast<sqlite3_int64>(entries.size()));
    sqlite3_bind_int64(relmap, 7, stored_crc);
    if (!step_done(relmap)) return false;
    sqlite3_stmt* locator = statements.locator;
    for (std::size_t ordinal = 0; ordinal < entries.size(); ++ordinal) {
        bind_text(locator, 1, source_identity);
        bind_text(locator, 2, generation);
        sqlite3_bind_int64(locator, 3, tablespace_oid);
        sqlite3_bind_int64(locator, 4, database_oid);
        sqlite3_bind_int64(locator, 5, static_cast<sqlite3_int64>(ordinal));
        sqlite3_bind_int64(locator, 6, entries[ordinal].catalog_oid);
        sqlite3_bind_int64(locator, 7, entries[ordinal].filenode);
        if (!step_done(locator)) return false;
    }
    return true;
}

// Copies, then records, then appends to `copies`, so the list holds only files that have both a
// copy and a row. If the insert fails, the copied file stays on disk; this method does not remove
// it.
bool copy_global_catalog_file(const fs::path& generation_folder, sqlite3_stmt* auxiliary,
                              const std::string& source_identity, const std::string& generation,
                              std::vector<GlobalCatalogCopy>& copies, const fs::path& source_path,
                              const std::string& relative_path, const NativeFileIdentity& expected,
                              std::vector<std::uint8_t>* bytes) {
    std::string digest;
    NativeFileIdentity copy_identity;
    if (!make_immutable_copy(source_path, generation_folder / relative_path, expected, digest,
                             copy_identity, bytes, false)) {
        return false;
    }
    if (!insert_auxiliary_row(auxiliary, source_identity, generation, relative_path, expected,
                              copy_identity, digest)) {
        return false;
    }
    copies.push_back({source_path, relative_path, expected, copy_identity, digest});
    return true;
}

// Answers 0 when the catalog is not in the map, which has_main_segment_zero reads as no file. If
// an OID occurs twice, the first entry wins.
std::uint32_t relmap_filenode_of(const std::vector<RelmapEntry>& entries,
                                 std::uint32_t catalog_oid) {
    for (const RelmapEntry& entry : entries) {
        if (entry.catalog_oid == catalog_oid) return entry.filenode;
    }
    return 0;
}

// Looks for the first segment of the main fork, the file where a relation's data begins. A later
// segment or another fork alone does not count as having the relation.
bool has_main_segment_zero(const std::vector<RelationFileCandidate>& accepted,
                           std::uint32_t database_oid, std::uint32_t filenode) {
    if (filenode == 0) return false;
    return std::any_of(accepted.begin(), accepted.end(), [&](const RelationFileCandidate& c) {
        return c.entry.database_oid == database_oid && c.entry.relation_number == filenode &&
               c.entry.fork == 0 && c.entry.segment_no == 0;
    });
}

// The size test must come before the cast to 32 bits. The result must hold exactly `size` bytes,
// so a file that became shorter since its identity was taken is refused rather than parsed in
// part.
bool read_whole_small_file(const fs::path& path, std::uint64_t size,
                           std::vector<std::uint8_t>& bytes) {
    if (size > kMaxSmallFile) return false;
    return read_path_range(path.string(), 0, static_cast<std::int32_t>(size), bytes) &&
           bytes.size() == size;
}

// Returns 0 on success and -1 on failure. Folders without a usable map are passed over, but a map
// that cannot be read or parsed ends the whole collection. On -1, `sources` may already hold
// entries from folders visited earlier.
int collect_fragment_relmaps(const fs::path& root,
                             const std::vector<RelationFileCandidate>& accepted,
                             std::vector<FragmentRelmapSource>& sources, std::string& failure) {
    failure.clear();
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) {
        failure = "base fragment relmap enumeration failed";
        return -1;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A separate error code keeps one unreadable entry from being taken for a failed
        // enumeration; only that entry is skipped.
        std::error_code status_ec;
        const fs::file_status status = it->symlink_status(status_ec);
        if (status_ec || !fs::is_directory(status)) continue;
        const std::string name = it->path().filename().string();
        std::uint32_t database_oid = 0;
        if (!parse_oid_decimal(name, database_oid)) continue;
        const fs::path map_path = it->path() / "pg_filenode.map";
        NativeFileIdentity identity;
        if (!usable_map_identity(map_path, identity)) continue;
        std::vector<std::uint8_t> bytes;
        // `failure` is still empty here, which lets a caller tell this ending from the others that
        // return -1.
        if (!read_whole_small_file(map_path, identity.size, bytes)) return -1;  // silent end
        std::vector<RelmapEntry> entries;
        std::string parse_error;
        if (!parse_pg16_relmap(bytes, entries, &parse_error)) {
            failure = "base fragment relmap rejected db=" + name + " reason=" + parse_error;
            return -1;
        }
        // A map is useful only if the files it points to were accepted too. Both pg_class and
        // pg_attribute must have their first main segment in this same database; if either is
        // absent the map is dropped with a warning and the walk goes on.
        if (has_main_segment_zero(accepted, database_oid, relmap_filenode_of(entries, kPgClassOid)) &&
            has_main_segment_zero(accepted, database_oid,
                                  relmap_filenode_of(entries, kPgAttributeOid))) {
            sources.push_back({database_oid, map_path, "base/" + name + "/pg_filenode.map",
                               identity, std::move(entries), stored_crc_of(bytes)});
        } else {
            ingest_log(IngestLogLevel::warning,
                       "base fragment catalog relmap has no matching pg_class/pg_attribute "
                       "files db=" + name);
        }
    }
    // Reached after a failed increment, whether the loop left by its break or because the iterator
    // had turned into the end.
    if (ec) {
        failure = "base fragment relmap enumeration failed";
        return -1;
    }
    return 0;
}

// Resolves links before testing the name, so a link called global that leads to a folder with
// another name is rejected, as is a path that does not exist. The normalized text serves as the
// key that keeps one folder, reached by several paths, from being listed twice.
void add_global_candidate(GlobalCandidateList& list, const fs::path& path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec || canonical.empty() || canonical.filename().string() != "global") return;
    const fs::file_status status = fs::symlink_status(canonical, ec);
    if (ec || !fs::is_directory(status)) return;
    const std::string key = fragment_normal_text(canonical);
    if (std::find(list.seen.begin(), list.seen.end(), key) != list.seen.end()) return;
    list.seen.push_back(key);
    list.folders.push_back(canonical);
}

// Prefers the global folder beside `root`: for /data/base that is /data/global. Otherwise the
// selected paths must lead to exactly one folder. With two or more distinct candidates none is
// chosen, since names from another cluster could be attached to these databases.
GlobalCatalogSource find_global_catalog(const fs::path& root,
                                        const std::vector<std::string>& paths) {
    GlobalCandidateList candidates;
    const fs::path sibling = root.parent_path() / "global";
    add_global_candidate(candidates, sibling);
    for (const std::string& text : paths) {
        if (text.empty() || text.find('\0') != std::string::npos) continue;
        std::error_code ec;
        // The resolved path serves only as a test that the selection exists; the name is judged on
        // the text as given.
        const fs::path canonical = fs::canonical(fs::path(text), ec);
        if (ec) continue;
        const fs::path selected(text);
        // A selection may be the global folder itself or the folder that contains it.
        if (fragment_leaf_name(selected) == "global") {
            add_global_candidate(candidates, selected);
        } else {
            add_global_candidate(candidates, selected / "global");
        }
    }

    fs::path folder;
    std::error_code ec;
    // An existing sibling settles the choice. If it cannot be resolved or later proves unreadable,
    // the other candidates are not tried.
    if (exists_without_error(sibling)) {
        folder = fs::canonical(sibling, ec);
        if (ec) folder.clear();
    } else if (candidates.folders.size() == 1) {
        folder = candidates.folders.front();
    }
    GlobalCatalogSource source;
    if (!folder.empty()) read_global_catalog(folder, source);
    if (!source.found) {
        source = GlobalCatalogSource{};
        ingest_log(IngestLogLevel::warning,
                   "global database-name catalog unavailable; recovery continues");
    }
    // The control file is read even when the catalog was not found, so the checksum version can be
    // set while `found` is false. This must stay after the reset above, which would wipe it.
    PgControlRecord control;
    if (!folder.empty() && read_pg16_control_file_any_state(folder / "pg_control", control))
        source.data_checksum_version = control.data_checksum_version;
    return source;
}

}  // namespace zediz::internal
