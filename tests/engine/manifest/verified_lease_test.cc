// Leases on proven copies of a real cluster's files: granted once per sealed generation,
// refused for copies or rows that changed, and every read re-checked. Tests run as root, so
// a change that mode 0444 would refuse is made and must be detected.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "manifest/verified_file.h"
#include "support/manifest_fixtures.h"

namespace zediz::testing {
namespace {

namespace fs = std::filesystem;
using internal::VerifiedFile;

// The list mixes relation files with two others. record() adds an auxiliary row for
// pg_filenode.map but not for PG_VERSION, which the auxiliary test relies on for a refusal.
const std::vector<std::string> kFiles = {"1259", "1259_fsm",        "1259_vm",   "1249",
                                         "2662", "pg_filenode.map", "PG_VERSION"};

void make_source(const fs::path& dir) {
    const fs::path from = pg16_cluster_data("fresh") / "base/5";
    fs::create_directories(dir / "base/5");
    for (const std::string& name : kFiles) fs::copy_file(from / name, dir / "base/5" / name);
}

// Gives each test its own source, task folder and store, with one sealed generation in g_. The
// counters therefore start afresh, and tests can compare them with exact numbers.
class Leases : public ::testing::Test {
  protected:
    void SetUp() override {
        make_source(src_.path());
        g_ = record(nullptr);
    }

    // Records and seals a generation of the source; `before_seal` may change its rows.
    FragmentGeneration record(void (*before_seal)(internal::WorkStore&,
                                                  const FragmentGeneration&)) {
        // The index moves on with each call, so a second generation of the same source is recorded
        // under a different number.
        FragmentGeneration g = record_fragment_generation(store(), src_.path(), 5, index_++);
        record_auxiliary_row(store(), g, "base/5/pg_filenode.map");
        // The hook runs once the rows exist and before the seal, so a test can seal a generation
        // whose rows no longer match what was recorded.
        if (before_seal != nullptr) before_seal(store(), g);
        EXPECT_TRUE(store().seal_manifest_generation(g.generation, g.source_identity));
        return g;
    }

    // Relies on entries and manifest_ids running in parallel. It searches the paths held in
    // memory, so a path changed later in the database is not found under its new name. A miss
    // fails the test and returns 0, an id the store refuses.
    std::int64_t id(const FragmentGeneration& g, const std::string& name) {
        for (std::size_t i = 0; i < g.entries.size(); ++i) {
            if (g.entries[i].relative_path == "base/5/" + name) return g.manifest_ids[i];
        }
        ADD_FAILURE() << name;
        return 0;
    }
    // Points at the store's own copy under the generation's folder, not at the source; tests that
    // tamper with a copy leave src_ as the reference for its contents.
    fs::path copy(const FragmentGeneration& g, const std::string& name) {
        return task_.folder() / g.generation / "base/5" / name;
    }
    std::shared_ptr<VerifiedFile> lease(std::int64_t manifest_id, std::string* error = nullptr) {
        return store().open_relation_file_lease(manifest_id, error, {}, {});
    }
    // Expects a refusal and returns its message; if a lease is granted the test fails here, before
    // the caller compares the text.
    std::string error_of(std::int64_t manifest_id) {
        std::string error;
        EXPECT_FALSE(lease(manifest_id, &error));
        return error;
    }
    static std::string read_error(VerifiedFile& file, std::int64_t offset, std::int32_t length) {
        // The buffer starts with one byte so that the check for emptiness proves a failed read
        // clears it, not just that it was left alone.
        std::vector<std::uint8_t> bytes{1};
        std::string error;
        EXPECT_FALSE(file.read_at(offset, length, bytes, &error));
        EXPECT_TRUE(bytes.empty());
        return error;
    }
    internal::WorkStore& store() { return task_.store(); }

    TempDir src_;
    TaskFolderStore task_;
    FragmentGeneration g_;
    int index_ = 0;
};

TEST_F(Leases, ASecondRequestIsAnsweredFromTheCacheWithoutReading) {
    std::vector<std::pair<double, std::string>> progress;
    // The callback collects progress into a vector outside the call, so the same vector can show
    // later that the second request reports one step in place of a whole verification.
    auto first = store().open_relation_file_lease(
        id(g_, "1259"), nullptr,
        [&](double p, const std::string& t) { progress.emplace_back(p, t); }, {});
    ASSERT_TRUE(first);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.front(), std::make_pair(0.0, std::string("verifying immutable artifact")));
    EXPECT_EQ(progress.back(), std::make_pair(100.0, std::string("verifying immutable artifact")));
    EXPECT_EQ(first->size(), static_cast<std::int64_t>(fs::file_size(src_ / "base/5/1259")));
    EXPECT_EQ(first->manifest_id(), id(g_, "1259"));

    const auto& counters = store().verified_lease_counters();
    // The counters are held by reference and keep moving, so the number of reads is copied now to
    // compare with after the second request.
    const std::uint64_t reads = counters.reads;
    progress.clear();
    auto second = store().open_relation_file_lease(
        id(g_, "1259"), nullptr,
        [&](double p, const std::string& t) { progress.emplace_back(p, t); }, {});
    // The same object must come back, with one hit added and neither a verification, a grant nor a
    // read counted for it.
    EXPECT_EQ(second.get(), first.get());
    EXPECT_EQ(counters.cache_hits, 1u);
    EXPECT_EQ(counters.verifications, 1u);
    EXPECT_EQ(counters.leases_granted, 1u);
    EXPECT_EQ(counters.reads, reads);
    EXPECT_EQ(progress, (std::vector<std::pair<double, std::string>>{
                            {100.0, "immutable artifact already verified"}}));

    const std::string source = read_file(src_ / "base/5/1259");
    std::vector<std::uint8_t> bytes;
    // The last page ends exactly at the file size and is allowed. Starting one byte later, at size
    // - 8191, the same length passes the end by one byte and is refused.
    ASSERT_TRUE(first->read_at(first->size() - 8192, 8192, bytes, nullptr));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), source.substr(source.size() - 8192));
    EXPECT_EQ(read_error(*first, first->size() - 8191, 8192), "verified read outside artifact");
    EXPECT_EQ(read_error(*first, -1, 1), "verified read outside artifact");
    EXPECT_EQ(read_error(*first, 0, -1), "verified read outside artifact");
    // A read of no bytes at the very end is valid: it succeeds and empties the buffer, which still
    // held the last page.
    ASSERT_TRUE(first->read_at(first->size(), 0, bytes, nullptr));
    EXPECT_TRUE(bytes.empty());
}

// Rewrites one byte of the copy in place (as root, through its 0444 mode), keeping the size
// and setting the mtime back with utimensat: only the status-change time shows the write.
// The write is repeated until the kernel's clock has moved past the grant's ctime, so the
// case never depends on the time between the grant and the write.
void rewrite_in_place_restoring_mtime(const fs::path& c) {
    struct stat before {};
    ASSERT_EQ(::stat(c.c_str(), &before), 0);
    const std::string bytes = read_file(c);
    ASSERT_GT(bytes.size(), 100u);
    // XOR with a mask that is not zero must change the byte. The result is computed once, before
    // the loop, so repeated passes write the same value and do not flip it back.
    const char flipped = static_cast<char>(bytes[100] ^ 0x55);
    struct stat after {};
    do {
        const int fd = ::open(c.c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, &flipped, 1, 100), 1);
        ASSERT_EQ(::close(fd), 0);
        // Both times go back to their values from before the write. The call itself moves the
        // status-change time, which utimensat cannot set.
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, c.c_str(), times, 0), 0);
        ASSERT_EQ(::stat(c.c_str(), &after), 0);
    } while (after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
             after.st_ctim.tv_nsec == before.st_ctim.tv_nsec);
    // These checks show that size, modification time and link count all match the state before, so
    // a lease that compared just those would miss the change.
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    ASSERT_EQ(after.st_nlink, before.st_nlink);
}

// A change to a leased copy after the grant; the next read must fail with artifact_mutated.
struct LeasedCopyMutation {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture; what they need comes
    // through the path.
    void (*apply)(const fs::path& copy);
};

// The cases touch different parts of a file's status: link count, modification time, size,
// removal, status-change time alone, and mode. A check that dropped one of these could still pass
// the other cases.
const LeasedCopyMutation kLeasedCopyMutations[] = {
    {"new_hard_link", [](const fs::path& c) { fs::create_hard_link(c, c.string() + ".link"); }},
    {"mtime_changed",
     [](const fs::path& c) {
         ASSERT_EQ(run_command("touch -d '2001-01-01' " + shell_quote(c.string())).exit_code, 0);
     }},
    {"appended",
     [](const fs::path& c) { std::ofstream(c, std::ios::binary | std::ios::app) << "x"; }},
    {"unlinked", [](const fs::path& c) { fs::remove(c); }},
    {"rewritten_in_place_mtime_restored", rewrite_in_place_restoring_mtime},
    {"made_writable",
     [](const fs::path& c) { fs::permissions(c, fs::perms::owner_write, fs::perm_options::add); }},
};

class LeasedCopyMutated : public Leases,
                          public ::testing::WithParamInterface<LeasedCopyMutation> {};

TEST_P(LeasedCopyMutated, TheNextReadFailsAndANewRequestIsRefused) {
    auto file = lease(id(g_, "1249"));
    ASSERT_TRUE(file);
    GetParam().apply(copy(g_, "1249"));
    // The lease was granted before the change, so the refusal has to come from the read's own
    // check and not from the grant.
    EXPECT_EQ(read_error(*file, 0, 8192), "artifact_mutated");
    // The cached lease is still handed out (its reads keep failing) until the next seal.
    auto again = lease(id(g_, "1249"));
    ASSERT_TRUE(again);
    EXPECT_EQ(read_error(*again, 0, 8192), "artifact_mutated");
}

INSTANTIATE_TEST_SUITE_P(Lease, LeasedCopyMutated, ::testing::ValuesIn(kLeasedCopyMutations),
                         [](const auto& info) { return std::string(info.param.name); });

// Changes to the lease's generation row after reads that found it valid, each followed by two
// reads that must give the answer of the row as the store's connection sees it then: the
// lease may answer its generation check from an earlier answer only while nothing could have
// moved the row. Steps run on the store's own connection, inside and outside a transaction,
// or through the sqlite3 CLI (another connection).
struct RowStep {
    // Chooses who runs the statement: the store's connection also sees its own uncommitted
    // changes, while the CLI commits before the lease reads again.
    enum class By { store, other_connection } by;
    const char* sql;       // "{g}" stands for the generation
    const char* expected;  // the read's token, "" for a read that succeeds
};
struct RowChangeCase {
    const char* name;
    std::vector<RowStep> steps;
};

// Steps of a case build on each other. In the last one another connection retires the row, the
// store sets it active inside an open transaction and reads succeed, then the rollback brings the
// retired row back and reads are stale again.
const RowChangeCase kRowChangeCases[] = {
    {"retired_and_restored_by_another_connection",
     {{RowStep::By::other_connection, "UPDATE relation_manifest_generation SET active=0 {w}",
       "stale_generation"},
      {RowStep::By::other_connection, "UPDATE relation_manifest_generation SET active=1 {w}", ""}}},
    {"state_changed_by_another_connection",
     {{RowStep::By::other_connection,
       "UPDATE relation_manifest_generation SET state='collecting' {w}", "stale_generation"}}},
    {"retired_and_restored_by_the_store",
     {{RowStep::By::store, "UPDATE relation_manifest_generation SET active=0 {w}",
       "stale_generation"},
      {RowStep::By::store, "UPDATE relation_manifest_generation SET active=1 {w}", ""}}},
    {"retired_in_an_open_transaction_then_rolled_back",
     {{RowStep::By::store, "BEGIN; UPDATE relation_manifest_generation SET active=0 {w}",
       "stale_generation"},
      {RowStep::By::store, "ROLLBACK", ""}}},
    {"restored_in_an_open_transaction_then_rolled_back",
     {{RowStep::By::other_connection, "UPDATE relation_manifest_generation SET active=0 {w}",
       "stale_generation"},
      {RowStep::By::store, "BEGIN; UPDATE relation_manifest_generation SET active=1 {w}", ""},
      {RowStep::By::store, "ROLLBACK", "stale_generation"}}},
};

class LeaseGenerationRowChanged : public Leases,
                                  public ::testing::WithParamInterface<RowChangeCase> {};

TEST_P(LeaseGenerationRowChanged, EveryReadAnswersTheRowAsItIsThen) {
    auto file = lease(id(g_, "1259"));
    ASSERT_TRUE(file);
    std::vector<std::uint8_t> bytes;
    // Two good reads come first, so that the lease may already hold a valid answer for its
    // generation check when the first step changes the row.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(file->read_at(0, 8192, bytes, nullptr));
    for (const RowStep& step : GetParam().steps) {
        std::string sql = step.sql;
        // The mark {w} becomes a WHERE clause naming the source identity and generation of g_, so
        // a step changes no other row. ROLLBACK has no mark and runs as written.
        const std::size_t at = sql.find("{w}");
        if (at != std::string::npos)
            sql.replace(at, 3,
                        "WHERE source_identity='" + g_.source_identity + "' AND generation='" +
                            g_.generation + "'");
        if (step.by == RowStep::By::store) {
            ASSERT_TRUE(exec(store(), sql)) << sql;
        } else {
            // The CLI also prints changes(), and the output must be 1. Without that, an UPDATE
            // matching no row would exit with 0 and the reads after it would test nothing.
            const CommandResult result =
                run_command("sqlite3 " + shell_quote((task_.folder() / "task.db").string()) + " " +
                            shell_quote(sql + "; SELECT changes();"));
            ASSERT_EQ(result.exit_code, 0) << sql;
            ASSERT_EQ(result.output, "1\n") << sql;
        }
        // The first read after a step may have to ask the database again and the second may reuse
        // that answer, so both are held to the same result.
        for (int i = 0; i < 2; ++i) {
            if (std::string(step.expected).empty()) {
                std::string error;
                EXPECT_TRUE(file->read_at(0, 8192, bytes, &error)) << sql << " " << error;
            } else {
                EXPECT_EQ(read_error(*file, 0, 8192), step.expected) << sql;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lease, LeaseGenerationRowChanged, ::testing::ValuesIn(kRowChangeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Leases, CopiesChangedBeforeTheGrantAreRefused) {
    // The extra link leaves the bytes alone but raises the link count of the copy, and the grant
    // is refused on identity.
    fs::create_hard_link(copy(g_, "1249"), copy(g_, "1249").string() + ".second");
    EXPECT_EQ(error_of(id(g_, "1249")), "verified-file native identity mismatch");
    // Replaced by another file with the same bytes: another identity.
    fs::copy_file(copy(g_, "2662"), copy(g_, "2662").string() + ".tmp");
    // The rename puts a new inode under the old name. Copying to a temporary name first keeps the
    // original readable until its bytes are duplicated.
    fs::rename(copy(g_, "2662").string() + ".tmp", copy(g_, "2662"));
    EXPECT_EQ(error_of(id(g_, "2662")), "verified-file native identity mismatch");
    // Rewritten in place with the same size, the time stamp restored: only the digest shows it.
    const fs::path c = copy(g_, "1259_fsm");
    const auto mtime = fs::last_write_time(c);
    std::string bytes = read_file(c);
    bytes[100] = static_cast<char>(bytes[100] ^ 0x55);
    // Opening with both in and out avoids truncation, so the same inode is overwritten. The bytes
    // differ at offset 100 alone, and the length stays equal.
    std::ofstream(c, std::ios::binary | std::ios::in | std::ios::out) << bytes;
    fs::last_write_time(c, mtime);
    EXPECT_EQ(error_of(id(g_, "1259_fsm")), "verified-file sha256 or post-hash identity mismatch");
    // Zero is refused as an id in itself, while 987654 is well formed but has no row to prove it.
    EXPECT_EQ(error_of(0), "invalid relation manifest id");
    EXPECT_EQ(error_of(987654), "active direct generation proof is incomplete");
    EXPECT_EQ(store().verified_lease_counters().leases_granted, 0u);
}

TEST_F(Leases, ANewerSealMakesOldLeasesStaleAndEmptiesTheCaches) {
    auto old_lease = lease(id(g_, "1259"));
    ASSERT_TRUE(old_lease);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(old_lease->read_at(0, 8192, bytes, nullptr));
    // Sealing the same source again retires g_. The old lease object stays alive, but its reads
    // fail and its manifest id is no longer granted.
    const FragmentGeneration newer = record(nullptr);
    EXPECT_EQ(read_error(*old_lease, 0, 8192), "stale_generation");
    EXPECT_EQ(error_of(id(g_, "1259")), "active direct generation proof is incomplete");
    auto fresh = lease(id(newer, "1259"));
    ASSERT_TRUE(fresh);
    // Since old_lease still holds its object, the new one cannot reuse that address, so different
    // pointers do mean different leases.
    EXPECT_NE(fresh.get(), old_lease.get());
    // One verification belongs to each of the two granted leases; the refused request between them
    // adds none.
    EXPECT_EQ(store().verified_lease_counters().verifications, 2u);
    EXPECT_EQ(store().verified_lease_counters().cache_hits, 0u);
    ASSERT_TRUE(fresh->read_at(0, 8192, bytes, nullptr));
}

TEST_F(Leases, CancellingDuringTheHashCachesNothing) {
    int calls = 0;
    std::string error;
    // The callback answers false twice and true on the third call, so the request is stopped after
    // work has begun. The second request below is cancelled at the first question.
    EXPECT_FALSE(
        store().open_relation_file_lease(id(g_, "1259"), &error, {}, [&] { return ++calls == 3; }));
    EXPECT_EQ(error, "cancelled");
    EXPECT_FALSE(store().open_relation_file_lease(id(g_, "1259"), &error, {}, [] { return true; }));
    EXPECT_EQ(error, "cancelled");
    // A normal request must still succeed after the cancelled ones. Three requests give two
    // verifications, so one cancelled request was counted, and no hit shows that neither left a
    // lease in the cache.
    ASSERT_TRUE(lease(id(g_, "1259")));
    EXPECT_EQ(store().verified_lease_counters().verifications, 2u);
    EXPECT_EQ(store().verified_lease_counters().cache_hits, 0u);
}

TEST_F(Leases, RowsThatDisagreeWithTheirFragmentProofAreRefused) {
    const FragmentGeneration crafted =
        record([](internal::WorkStore& s, const FragmentGeneration& g) {
            // Edits one row of the generation being recorded. The WHERE clause uses the old path,
            // so each row can be renamed once under its original name.
            auto set = [&](const std::string& name, const std::string& assignment) {
                ASSERT_TRUE(exec(s, "UPDATE relation_file_manifest SET " + assignment +
                                        " WHERE source_generation='" + g.generation +
                                        "' AND relative_path='base/5/" + name + "'"));
            };
            set("1249", "relative_path='base/5/1249.1'");               // names another segment
            set("2662", "content_sha256=upper(content_sha256)");        // upper-case digest
            set("1259_vm", "relative_path='base/5/../../../1259_vm'");  // climbs out of the folder
        });
    std::string error;
    // Looks the id up in the database because id() searches the paths recorded before the hook
    // ran, where the new names do not appear.
    auto by_path = [&](const std::string& path) {
        return query_int(store(),
                         "SELECT id FROM relation_file_manifest WHERE source_generation='" +
                             crafted.generation + "' AND relative_path='" + path + "'");
    };
    EXPECT_EQ(error_of(by_path("base/5/1249.1")), "active direct generation proof is incomplete");
    // The digest has the same value in capitals, yet it is refused: the stored text must match in
    // lower case.
    EXPECT_EQ(error_of(id(crafted, "2662")), "verified-file sha256 or post-hash identity mismatch");
    EXPECT_EQ(error_of(by_path("base/5/../../../1259_vm")),
              "active direct generation proof is incomplete");
}

TEST_F(Leases, ACopyReachedThroughALinkedFolderIsRefused) {
    // The generation's base folder becomes a link to the same files: the copy's identity is
    // unchanged, but the path no longer lies within the task folder without a link.
    const fs::path generation = task_.folder() / g_.generation;
    // Renaming the folder keeps the files' inodes, so the refusal below can come just from how the
    // path is reached.
    fs::rename(generation / "base", generation / "real");
    fs::create_directory_symlink(generation / "real", generation / "base");
    EXPECT_EQ(error_of(id(g_, "1259")), "verified-file native identity mismatch");
    // Removing a symbolic link takes away the link and not the folder behind it. With the real
    // folder back in place the same id is granted, so the earlier refusal was not remembered.
    fs::remove(generation / "base");
    fs::rename(generation / "real", generation / "base");
    EXPECT_TRUE(lease(id(g_, "1259")));
}

TEST_F(Leases, AuxiliaryLeasesArePinnedOrUnambiguous) {
    std::string error;
    // This overload names a path alone and works while one active generation has it. The longer
    // overload also takes the source identity and generation.
    auto map = store().open_auxiliary_file_lease("base/5/pg_filenode.map", &error, {}, {});
    ASSERT_TRUE(map) << error;
    EXPECT_EQ(map->size(), 524);  // a PostgreSQL 16 relation map file
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(map->read_at(0, 524, bytes, nullptr));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), read_file(src_ / "base/5/pg_filenode.map"));
    auto pinned = store().open_auxiliary_file_lease("base/5/pg_filenode.map", g_.source_identity,
                                                    g_.generation, &error, {}, {});
    // Pinned and unpinned requests for the same row share one cached lease, so the second counts
    // as a hit.
    EXPECT_EQ(pinned.get(), map.get());
    EXPECT_EQ(store().verified_lease_counters().cache_hits, 1u);

    // An empty generation does not turn a pinned request into an unpinned one; it is refused with
    // the same message as an empty path.
    EXPECT_FALSE(store().open_auxiliary_file_lease("base/5/pg_filenode.map", g_.source_identity, "",
                                                   &error, {}, {}));
    EXPECT_EQ(error, "invalid auxiliary path");
    EXPECT_FALSE(store().open_auxiliary_file_lease("", &error, {}, {}));
    EXPECT_EQ(error, "invalid auxiliary path");
    // The file exists in the source folder, but no auxiliary row was recorded for it, so there is
    // nothing to grant from.
    EXPECT_FALSE(store().open_auxiliary_file_lease("base/5/PG_VERSION", &error, {}, {}));
    EXPECT_EQ(error, "active auxiliary generation proof is incomplete");

    // A second source with the same relative path: unpinned requests become ambiguous.
    TempDir other;
    make_source(other.path());
    // Index 9 is given by hand and differs from the 0 that SetUp used, so the two generations do
    // not share a number.
    FragmentGeneration second = record_fragment_generation(store(), other.path(), 5, 9);
    record_auxiliary_row(store(), second, "base/5/pg_filenode.map");
    ASSERT_TRUE(store().seal_manifest_generation(second.generation, second.source_identity));
    // The map lease granted earlier must not answer here: with two active sources holding this
    // path, a cached reply would pick one of them silently.
    EXPECT_FALSE(store().open_auxiliary_file_lease("base/5/pg_filenode.map", &error, {}, {}));
    EXPECT_EQ(error, "active auxiliary generation proof is incomplete");
    // Naming the source and generation settles the ambiguity, so the same path is granted again.
    EXPECT_TRUE(store().open_auxiliary_file_lease("base/5/pg_filenode.map", second.source_identity,
                                                  second.generation, &error, {}, {}));
}

}  // namespace
}  // namespace zediz::testing
