/*
 * Gives ingest tests their file and database helpers, and checks an ingested generation against
 * its source folder. Shell tools do the copying, hashing and querying, so SQL results are read
 * through the sqlite3 command and not through WorkStore. expect_generation_matches_source builds
 * on these helpers: it takes the manifests from task.db and compares sizes, hashes, page counts
 * and relation maps with the files on disk.
 */
#include "support/ingest_fixtures.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/test_support.h"

namespace zediz::testing {

namespace fs = std::filesystem;

// cp -a keeps modification times and symbolic links. The destination must not exist yet, because
// cp would otherwise put the source folder inside it.
void copy_tree(const fs::path& source, const fs::path& destination) {
    fs::create_directories(destination.parent_path());
    const CommandResult result = run_command("cp -a " + shell_quote(source.string()) + " " +
                                             shell_quote(destination.string()));
    ASSERT_EQ(result.exit_code, 0) << "cp -a " << source;
}

std::string tree_snapshot(const fs::path& root) {
    const std::string q = shell_quote(root.string());
    // The first part lists path, type, size and modification time, the second the SHA-256 of the
    // files, so a touched file shows up even with the same content. LC_ALL=C makes the order
    // independent of the locale, and -r keeps sha256sum from running when there are no files.
    const CommandResult listing = run_command(
        "cd " + q + " && find . -printf '%P %y %s %T@\\n' | LC_ALL=C sort && "
        "find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum");
    EXPECT_EQ(listing.exit_code, 0) << "snapshot of " << root;
    return listing.output;
}

TaskStore open_task_store(const fs::path& parent) {
    TaskStore task;
    task.folder = parent / "task";
    fs::create_directories(task.folder);
    task.store = std::make_unique<zediz::internal::WorkStore>((task.folder / "task.db").string());
    EXPECT_TRUE(task.store->open());
    return task;
}

// sqlite3 prints NULL as empty text by default, so the two look alike here. A value holding a tab
// or a newline would be split.
std::vector<std::vector<std::string>> sqlite_rows(const fs::path& db, const std::string& sql) {
    const CommandResult result = run_command("sqlite3 -readonly -separator '\t' " +
                                             shell_quote(db.string()) + " " + shell_quote(sql));
    EXPECT_EQ(result.exit_code, 0) << sql;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        std::size_t start = 0;
        while (true) {
            const std::size_t tab = line.find('\t', start);
            // Empty fields are kept, so two tabs in a row give an empty field between them. With
            // no further tab the count is npos, which takes the rest of the line.
            row.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
            if (tab == std::string::npos) break;
            start = tab + 1;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

std::string sqlite_value(const fs::path& db, const std::string& sql) {
    const auto rows = sqlite_rows(db, sql);
    return rows.empty() || rows.front().empty() ? std::string() : rows.front().front();
}

// Growing the file with truncate adds a hole that reads as zeros; shrinking it cuts off the end.
void sparse_resize(const fs::path& path, std::uint64_t size) {
    const CommandResult result = run_command("truncate -s " + std::to_string(size) + " " +
                                             shell_quote(path.string()));
    ASSERT_EQ(result.exit_code, 0) << "truncate " << path;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> decode_relmap(const fs::path& path) {
    const std::string bytes = read_file(path);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    EXPECT_EQ(bytes.size(), 524u) << path;
    if (bytes.size() != 524) return pairs;
    auto u32 = [&](std::size_t at) {
        // The cast to unsigned char stops a byte such as 0xFF from being sign-extended. The value
        // is little-endian: bytes 01 02 00 00 give 513.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
               static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
    };
    const std::uint32_t count = u32(4);
    // Pairs take 8 bytes each from offset 8, so pair 1 is read at 16 and 20. The cap of 64 ends
    // reading at 8 + 64 * 8 = 520, inside the 524 bytes, even if the stored count is larger.
    for (std::uint32_t i = 0; i < count && i < 64; ++i) {
        pairs.emplace_back(u32(8 + 8 * i), u32(12 + 8 * i));
    }
    return pairs;
}

// Returns the number of relation manifests, so the caller can tell a full check from one that
// found no rows to compare.
std::size_t expect_generation_matches_source(const fs::path& task_folder,
                                             const std::string& generation,
                                             const fs::path& source_root) {
    const fs::path db = task_folder / "task.db";
    const fs::path copies = task_folder / generation;
    const std::string g = "'" + generation + "'";
    // The second page count takes pages whose materialized_offset fits their place in a segment of
    // 131072 pages, or 1 GiB: block 131075 is page 3 of its segment, at 3 * 8192 = 24576.
    const auto relations = sqlite_rows(
        db, "select relative_path, file_size, content_sha256, expected_pages, "
            "(select count(*) from cat_filenode_page p where p.relation_manifest_id = m.id), "
            "(select count(*) from cat_filenode_page p where p.relation_manifest_id = m.id and "
            "p.materialized_offset = (p.absolute_block_number % 131072) * 8192) "
            "from relation_file_manifest m where source_generation = " + g);
    for (const auto& row : relations) {
        if (row.size() != 6) {
            ADD_FAILURE() << "bad row";
            continue;
        }
        const std::string& relative = row[0];
        const std::int64_t size = std::stoll(row[1]);
        EXPECT_EQ(size, static_cast<std::int64_t>(fs::file_size(source_root / relative)))
            << relative;
        EXPECT_EQ(sha256sum_of(source_root / relative), row[2]) << relative;
        EXPECT_EQ(sha256sum_of(copies / relative), row[2]) << relative;
        EXPECT_EQ(std::stoll(row[3]), size / 8192) << relative;
        EXPECT_EQ(std::stoll(row[4]), size / 8192) << relative;
        EXPECT_EQ(std::stoll(row[5]), size / 8192) << relative;
    }
    const auto auxiliary = sqlite_rows(
        db, "select relative_path, content_sha256, file_size from direct_auxiliary_manifest "
            "where source_generation = " + g);
    for (const auto& row : auxiliary) {
        if (row.size() != 3) continue;
        EXPECT_EQ(sha256sum_of(source_root / row[0]), row[1]) << row[0];
        EXPECT_EQ(sha256sum_of(copies / row[0]), row[1]) << row[0];
    }
    const auto maps = sqlite_rows(
        db, "select relative_path, tablespace_oid, database_oid, entry_count from "
            "direct_relmap_file where source_generation = " + g);
    for (const auto& row : maps) {
        if (row.size() != 4) continue;
        const auto expected = decode_relmap(source_root / row[0]);
        EXPECT_EQ(std::to_string(expected.size()), row[3]) << row[0];
        // Ordinal order matters, because the pairs are compared with the map file position by
        // position.
        const auto locators = sqlite_rows(
            db, "select catalog_oid, physical_filenode from catalog_relation_locator where "
                "source_generation = " + g + " and tablespace_oid = " + row[1] +
                " and database_oid = " + row[2] + " order by ordinal");
        std::vector<std::pair<std::uint32_t, std::uint32_t>> stored;
        for (const auto& l : locators) {
            if (l.size() == 2) stored.emplace_back(std::stoul(l[0]), std::stoul(l[1]));
        }
        EXPECT_EQ(stored, expected) << row[0];
    }
    return relations.size();
}

}  // namespace zediz::testing
