/*
 * Builds a manifest generation over copied cluster files in a temporary work store and reads it
 * back with SQL. record_fragment_generation inserts the generation row, copies one database folder
 * with copy_folder, then writes a relation row for each file whose name parses, plus page rows
 * from page_row_for when asked. The generation name ties these rows to the folder below the task
 * folder that holds the copies. record_auxiliary_row later picks one copy out of the returned
 * result and records it separately.
 */
#include "manifest_fixtures.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

#include "manifest/filenode_page_record.h"
#include "manifest/immutable_copy.h"
#include "pgformat/relation_file_name.h"

namespace zediz::testing {

namespace fs = std::filesystem;
using internal::FilenodePageRecord;
using internal::NativeFileIdentity;
using internal::RelationFileManifestEntry;

fs::path pg16_cluster_data(const std::string& name) {
    return fixture_root() / "pg16" / name / "data";
}

// The path needs dir_, which works because dir_ is declared before store_ and so is constructed
// first. Destruction runs in reverse, so the store goes before its folder object.
TaskFolderStore::TaskFolderStore()
    : store_(std::make_unique<internal::WorkStore>((dir_.path() / "task.db").string())) {
    EXPECT_TRUE(store_->open());
}

std::vector<CopiedFile> copy_folder(const fs::path& source_root, const std::string& relative_dir,
                                    const fs::path& destination_root) {
    std::vector<fs::path> names;
    for (const auto& item : fs::directory_iterator(source_root / relative_dir)) {
        // is_regular_file() follows symbolic links, so the second test is what keeps a link to a
        // regular file out.
        if (item.is_regular_file() && !item.is_symlink()) names.push_back(item.path().filename());
    }
    // Directory iteration has no fixed order; sorting makes the order of the copies, and of the
    // rows later made from them, repeatable.
    std::sort(names.begin(), names.end());
    std::vector<CopiedFile> out;
    for (const fs::path& name : names) {
        CopiedFile file;
        file.relative_path = relative_dir + "/" + name.string();
        file.source = source_root / relative_dir / name;
        file.copy = destination_root / relative_dir / name;
        // The source's identity is taken first because the copy call receives it together with the
        // source path. These are EXPECT checks: a refusal fails the test, yet the loop goes on and
        // the file is still listed.
        EXPECT_TRUE(internal::native_identity_of_path(file.source, file.source_identity))
            << file.source;
        EXPECT_TRUE(internal::make_immutable_copy(file.source, file.copy, file.source_identity,
                                                  file.digest, file.copy_identity))
            << file.source;
        out.push_back(std::move(file));
    }
    return out;
}

FilenodePageRecord page_row_for(const internal::WorkStore& store,
                                const RelationFileManifestEntry& entry, std::int64_t block) {
    FilenodePageRecord r;
    r.identity_kind = "physical";
    r.authority_kind = "none";
    r.source_identity = entry.source_identity;
    r.source_generation = entry.source_generation;
    r.materialization_generation = entry.materialization_generation;
    r.locator_known = true;
    r.tablespace_oid = entry.tablespace_oid;
    r.database_oid = entry.database_oid;
    r.relation_number = entry.relation_number;
    r.fork = entry.fork;
    r.block_known = true;
    // `block` counts from the start of the entry's own segment file, while this number counts from
    // the start of the fork. With 131072 blocks a segment, block 5 of segment 1 becomes 131077.
    r.absolute_block_number =
        static_cast<std::int64_t>(entry.segment_no) * internal::kPgRelationSegmentBlocks + block;
    // Must name the same place to which record_fragment_generation copies: task folder,
    // generation, then the path inside the data folder.
    r.img_path =
        (fs::path(store.task_folder()) / entry.materialization_generation / entry.relative_path)
            .string();
    // The offset is relative to the segment's own copy, so the segment number plays no part: block
    // 5 lies at 40960 with 8192-byte blocks.
    r.materialized_offset = block * internal::kPgBlockSize;
    r.score = 100;
    return r;
}

FragmentGeneration record_fragment_generation(internal::WorkStore& store,
                                              const fs::path& source_root,
                                              std::uint32_t database_oid, int source_index,
                                              bool pages) {
    FragmentGeneration g;
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // The time is passed in units of 100 ns, so 1500 ns would count as 15; source_index goes in
    // beside it as a further part of the name.
    g.generation = internal::manifest_generation_name(
        "ZeDIZ.fragment.", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() / 100,
        static_cast<std::size_t>(source_index));
    NativeFileIdentity base_identity;
    EXPECT_TRUE(internal::native_identity_of_path(source_root / "base", base_identity));
    // The identity covers both the path of base/ and the native identity of that folder, not the
    // path alone.
    g.source_identity = internal::manifest_source_identity(
        "fragment", (source_root / "base").string(), base_identity.identity_text);
    EXPECT_TRUE(store.insert_manifest_generation(g.generation, g.source_identity, "", "", "", 8192,
                                                 131072, 0, 0, 0, 0, 0, 0, 0, "base_fragment"));
    const std::string db_dir = "base/" + std::to_string(database_oid);
    g.files = copy_folder(source_root, db_dir, fs::path(store.task_folder()) / g.generation);
    for (const CopiedFile& file : g.files) {
        internal::RelationFileName name;
        // Files that are not relation files stay in g.files but get no row, so entries can be
        // shorter than files and the two must not be indexed alike.
        if (!internal::parse_relation_file_name(file.source.filename().string(), name)) continue;
        RelationFileManifestEntry e;
        e.proof_kind = "direct_file";
        e.source_generation = g.generation;
        e.source_identity = g.source_identity;
        // This is the identity of the copy; that of the original file stays in
        // CopiedFile::source_identity.
        e.inode_identity = file.copy_identity.identity_text;
        e.tablespace_oid = 1663;
        e.database_oid = database_oid;
        e.relation_number = name.relfilenode;
        e.fork = static_cast<std::int32_t>(name.fork);
        e.segment_no = name.segment;
        e.relative_path = file.relative_path;
        e.file_size = static_cast<std::int64_t>(file.copy_identity.size);
        // Integer division drops a partial last block: 20000 bytes give 2 pages, and an empty file
        // gives 0 and therefore no page rows.
        e.expected_pages = e.file_size / internal::kPgBlockSize;
        e.checksum_ok = e.mapping_complete = e.source_snapshot_stable = e.full_read_complete = true;
        e.content_sha256 = file.digest;
        e.materialization_generation = g.generation;
        e.materialization_status = "materialized_complete";
        EXPECT_TRUE(store.insert_relation_manifest_entry(e)) << e.relative_path;
        // Reads back the id the database gave the row just inserted. If the insert failed there is
        // no such row, and query_int yields -1.
        const std::int64_t id =
            query_int(store, "SELECT id FROM relation_file_manifest WHERE source_generation='" +
                                 g.generation + "' AND relative_path='" + e.relative_path + "'");
        if (pages) {
            for (std::int64_t block = 0; block < e.expected_pages; ++block) {
                EXPECT_TRUE(store.insert_filenode_pages(page_row_for(store, e, block)))
                    << e.relative_path << " block " << block;
            }
        }
        // e is moved only now, after its last use by the page rows. Both vectors grow in the same
        // pass, which keeps manifest_ids parallel to entries.
        g.entries.push_back(std::move(e));
        g.manifest_ids.push_back(id);
    }
    return g;
}

std::int64_t query_int(internal::WorkStore& store, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    // Stays -1 when the statement does not prepare or returns no row, so a stored -1 looks the
    // same. An SQL NULL reads as 0.
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(store.connection(), sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
        value = sqlite3_column_int64(s, 0);
    }
    // Reached on every path; sqlite3_finalize accepts the null pointer that a failed prepare
    // leaves.
    sqlite3_finalize(s);
    return value;
}

std::string query_text(internal::WorkStore& store, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string value;
    // The null check matters because a std::string cannot be built from a null pointer. An error,
    // no row, an SQL NULL and an empty text all give "".
    if (sqlite3_prepare_v2(store.connection(), sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr) {
        // The text belongs to the statement, so it is copied before finalize releases it.
        value = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    }
    sqlite3_finalize(s);
    return value;
}

bool exec(internal::WorkStore& store, const std::string& sql) {
    return sqlite3_exec(store.connection(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string generation_state(internal::WorkStore& store, const std::string& source_identity,
                             const std::string& generation) {
    // Joins three columns into one comparable string: state s with enumeration_complete 1 and
    // active 0 reads "s/1/0". A NULL in one of them makes the whole expression NULL, hence "",
    // just as for a generation that does not exist.
    return query_text(store,
                      "SELECT state||'/'||enumeration_complete||'/'||active FROM "
                      "relation_manifest_generation WHERE source_identity='" +
                          source_identity + "' AND generation='" + generation + "'");
}

}  // namespace zediz::testing

namespace zediz::testing {

void record_auxiliary_row(internal::WorkStore& store, const FragmentGeneration& g,
                          const std::string& relative_path) {
    for (const CopiedFile& f : g.files) {
        if (f.relative_path != relative_path) continue;
        sqlite3_stmt* s = nullptr;
        // ASSERT_EQ leaves the function on failure, which is possible only because it returns
        // void; nothing is then bound to a null statement.
        ASSERT_EQ(sqlite3_prepare_v2(
                      store.connection(),
                      "INSERT INTO direct_auxiliary_manifest(source_identity,source_generation,"
                      "relative_path,source_inode_identity,materialized_inode_identity,file_size,"
                      "content_sha256,source_snapshot_stable,full_read_complete,"
                      "materialization_status) VALUES(?,?,?,?,?,?,?,1,1,'materialized_complete')",
                      -1, &s, nullptr),
                  SQLITE_OK);
        sqlite3_bind_text(s, 1, g.source_identity.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 2, g.generation.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 3, relative_path.c_str(), -1, SQLITE_TRANSIENT);
        // Source and copy identities fill separate columns, and swapping the two binds would still
        // insert without an error. Parameter numbers start at 1.
        sqlite3_bind_text(s, 4, f.source_identity.identity_text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(s, 5, f.copy_identity.identity_text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(s, 6, static_cast<sqlite3_int64>(f.copy_identity.size));
        sqlite3_bind_text(s, 7, f.digest.c_str(), -1, SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
        sqlite3_finalize(s);
        return;
    }
    // Reached only when no entry of g.files has this path, since the first match returns above.
    ADD_FAILURE() << "no copy of " << relative_path;
}

}  // namespace zediz::testing
