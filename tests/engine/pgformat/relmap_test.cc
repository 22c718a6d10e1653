// Relation maps of the real clusters, and real maps with bytes changed.

#include "pgformat/relmap.h"

#include <gtest/gtest.h>

#include "pg16_bytes_test_util.h"
#include "pgformat/crc32c.h"
#include "support/pg16_fixtures.h"

namespace zediz::internal {
namespace {

using namespace zediz::testing;
using test::store_u32;
using test::to_bytes;

// Each call reads the file again into its own buffer, so a test can edit the bytes without
// touching the fixture on disk or another test's copy.
std::vector<std::uint8_t> map_bytes(const std::string& cluster, const std::string& relative) {
    return to_bytes(read_binary(pg16_data(cluster) / relative));
}

// The checksum covers bytes 0 to 519 and sits in the last four of the 524. Call this after the
// final edit, and only on a full-size buffer, because it reads 520 bytes without looking at the
// vector's length.
void fix_crc(std::vector<std::uint8_t>& b) { store_u32(b, 520, crc32c(b.data(), 520)); }

class RelmapOfCluster : public ::testing::TestWithParam<std::string> {};

TEST_P(RelmapOfCluster, EveryMapParsesAndNamesTheServersFilenodes) {
    const std::string cluster = GetParam();
    if (pg16_meta(cluster).at("server") != "16") {
        // PostgreSQL 15 keeps 62 mappings in 512 bytes: refused by its size.
        std::vector<RelmapEntry> entries;
        std::string error;
        EXPECT_FALSE(parse_pg16_relmap(map_bytes(cluster, "global/pg_filenode.map"), entries, &error));
        EXPECT_EQ(error, "PG16 relmap size is not 524 bytes");
        return;
    }
    // The global map stays at the front and each database appends its own, which is why front()
    // and back() below pick the global map and the current database's map.
    std::vector<std::string> maps = {"global/pg_filenode.map"};
    for (const TsvRow& db : read_tsv(pg16_cluster(cluster) / "oracle" / "databases.tsv")) {
        // The map lies beside the database's files: base/<oid>, or below pg_tblspc/ for a
        // database made in another tablespace.
        std::string folder = "base/" + *db[0];
        // Cutting a path at its last slash leaves the folder: base/16384/1259 gives base/16384.
        // Shared catalogs are skipped because their files lie in global/ whatever the database.
        for (const TsvRow& rel :
             read_tsv(pg16_cluster(cluster) / "oracle" / *db[0] / "relations.tsv"))
            if (!rel.at(6)->starts_with("global/"))
                folder = rel.at(6)->substr(0, rel.at(6)->rfind('/'));
        maps.push_back(folder + "/pg_filenode.map");
        // Each mapped catalog the server lists resolves to the filenode it printed.
        std::vector<RelmapEntry> local, global;
        std::string error;
        ASSERT_TRUE(parse_pg16_relmap(map_bytes(cluster, maps.back()), local, &error)) << error;
        ASSERT_TRUE(parse_pg16_relmap(map_bytes(cluster, maps.front()), global, &error)) << error;
        std::size_t mapped = 0;
        for (const TsvRow& rel :
             read_tsv(pg16_cluster(cluster) / "oracle" / *db[0] / "relations.tsv")) {
            // A shared catalog is looked up in the global map and any other relation in the
            // database's own, so an entry that sits in the wrong map finds no match.
            const auto& list = rel.at(6)->starts_with("global/") ? global : local;
            for (const RelmapEntry& e : list) {
                if (std::to_string(e.catalog_oid) == *rel[0]) {
                    EXPECT_EQ(std::to_string(e.filenode), *rel[5]) << *rel[2];
                    ++mapped;
                }
            }
        }
        // Guards the other direction: a map entry whose catalog the server does not list would
        // leave this count short, though no filenode comparison had failed.
        EXPECT_EQ(mapped, local.size() + global.size()) << "database " << *db[1];
    }
    for (const std::string& m : maps) {
        std::vector<RelmapEntry> entries;
        // Starts non-empty to show that a successful parse clears the text of an earlier failure.
        std::string error = "stale";
        EXPECT_TRUE(parse_pg16_relmap(map_bytes(cluster, m), entries, &error)) << m << ": " << error;
        EXPECT_TRUE(error.empty());
        EXPECT_FALSE(entries.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Clusters, RelmapOfCluster, ::testing::ValuesIn(pg16_cluster_names()),
                         [](const auto& info) { return info.param; });

TEST(RelmapReal, FreshGlobalMapHasFiftyEntries) {
    std::vector<RelmapEntry> entries;
    ASSERT_TRUE(parse_pg16_relmap(map_bytes("fresh", "global/pg_filenode.map"), entries));
    EXPECT_EQ(entries.size(), 50u);
    // Entries keep their slot order, so the first is slot 0. In a new cluster the catalog still
    // has a file number equal to its OID.
    EXPECT_EQ(entries.front(), (RelmapEntry{1262, 1262}));  // pg_database
}

TEST(RelmapReal, VacuumFullPgClassMovesItsFilenodeInTheDatabaseMap) {
    // Zero means that no pg_class row was found; the first assertion below catches that, so two
    // zeros can't compare equal at the end.
    std::uint32_t oracle = 0;
    for (const TsvRow& rel :
         read_tsv(pg16_cluster("vacuum_full_pg_class") / "oracle" / "16384" / "relations.tsv")) {
        if (*rel[2] == "pg_class") oracle = std::stoul(*rel[5]);
    }
    ASSERT_NE(oracle, 0u);
    // 1259 is the OID of pg_class and its initial file number. If it had not moved, the test would
    // pass without showing that the map is followed.
    ASSERT_NE(oracle, 1259u) << "VACUUM FULL gave pg_class a new file";
    std::vector<RelmapEntry> entries;
    ASSERT_TRUE(parse_pg16_relmap(map_bytes("vacuum_full_pg_class", "base/16384/pg_filenode.map"),
                                  entries));
    std::uint32_t mapped = 0;
    for (const RelmapEntry& e : entries) {
        if (e.catalog_oid == 1259) mapped = e.filenode;
    }
    EXPECT_EQ(mapped, oracle);
}

// The edit is a plain function pointer, so the lambdas in the table can't capture anything. The
// error is compared as the full text, not as a part of it.
struct RelmapEdit {
    const char* what;
    void (*edit)(std::vector<std::uint8_t>&);
    const char* error;  // empty: accepted
};

class RelmapEdits : public ::testing::TestWithParam<RelmapEdit> {};

TEST_P(RelmapEdits, RefusedWithItsTextOrAccepted) {
    const RelmapEdit& c = GetParam();
    auto bytes = map_bytes("fresh", "base/5/pg_filenode.map");
    c.edit(bytes);
    // Both outputs start with stale content. A refusal must empty the entries, and an accepted map
    // must empty the error text.
    std::vector<RelmapEntry> entries = {{1, 2}};
    std::string error = "stale";
    const bool ok = parse_pg16_relmap(bytes, entries, &error);
    EXPECT_EQ(ok, std::string(c.error).empty()) << c.what;
    EXPECT_EQ(error, c.error) << c.what;
    if (!ok) {
        EXPECT_TRUE(entries.empty());
        // The error argument is optional, and the refusal path must work without it.
        EXPECT_FALSE(parse_pg16_relmap(bytes, entries)) << "no error text wanted";
    }
}

// The layout is a 4-byte magic, a 4-byte count, 64 slots of 8 bytes, then the checksum: 8 + 64 * 8
// = 520. Edits of the magic or count repair the checksum, so it can't be the cause of the refusal.
// Slot 63 starts at 8 + 8 * 63 = 512; changing it shows that the checksum covers slots beyond the
// count, while their content is otherwise ignored. A count of 0xFFFFFFFF is -1 when read as
// signed.
INSTANTIATE_TEST_SUITE_P(
    Edits, RelmapEdits,
    ::testing::Values(
        RelmapEdit{"523 bytes", [](auto& b) { b.resize(523); }, "PG16 relmap size is not 524 bytes"},
        RelmapEdit{"525 bytes", [](auto& b) { b.push_back(0); }, "PG16 relmap size is not 524 bytes"},
        RelmapEdit{"empty", [](auto& b) { b.clear(); }, "PG16 relmap size is not 524 bytes"},
        RelmapEdit{"magic", [](auto& b) { b[0] ^= 1; fix_crc(b); }, "PG16 relmap magic mismatch"},
        RelmapEdit{"count 65", [](auto& b) { store_u32(b, 4, 65); fix_crc(b); },
                   "PG16 relmap entry count is outside 0..64"},
        RelmapEdit{"count -1", [](auto& b) { store_u32(b, 4, 0xFFFFFFFFu); fix_crc(b); },
                   "PG16 relmap entry count is outside 0..64"},
        RelmapEdit{"count 64", [](auto& b) { store_u32(b, 4, 64); fix_crc(b); }, ""},
        RelmapEdit{"count 0", [](auto& b) { store_u32(b, 4, 0); fix_crc(b); }, ""},
        RelmapEdit{"unused slot byte", [](auto& b) { b[8 + 8 * 63] ^= 0x40; },
                   "PG16 relmap CRC32C mismatch"},
        RelmapEdit{"unused slot byte, CRC made right", [](auto& b) { b[8 + 8 * 63] ^= 0x40; fix_crc(b); }, ""},
        RelmapEdit{"crc byte", [](auto& b) { b[523] ^= 0x01; }, "PG16 relmap CRC32C mismatch"}),
    [](const auto& info) {
        std::string n = info.param.what;
        // GoogleTest allows just letters, digits and underscores in these names, so "count -1"
        // becomes "count__1". Two descriptions that differ only in punctuation would collide. The
        // cast matters because isalnum is undefined for negative char values.
        for (char& c : n) if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return n;
    });

TEST(RelmapEdits, MappingsAreReadAtTheirSlotsWhateverTheCount) {
    auto bytes = map_bytes("fresh", "base/5/pg_filenode.map");
    std::vector<RelmapEntry> all;
    ASSERT_TRUE(parse_pg16_relmap(bytes, all));
    store_u32(bytes, 4, 2);
    // Slot 1 starts at byte 16 with the catalog OID, and its file number follows at byte 20. The
    // checksum is repaired after both edits.
    store_u32(bytes, 8 + 8 * 1 + 4, 0);  // a zero file number is not refused here
    fix_crc(bytes);
    std::vector<RelmapEntry> two;
    ASSERT_TRUE(parse_pg16_relmap(bytes, two));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], all[0]);
    EXPECT_EQ(two[1], (RelmapEntry{all[1].catalog_oid, 0}));
}

}  // namespace
}  // namespace zediz::internal
