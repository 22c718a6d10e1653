// The streaming and filtered page listings against the whole-list ones on a real cluster:
// the same records in the same order with the same leases; a visitor can stop the listing; a
// record's page read gives the stopped cluster's block, and refuses without a lease or at a
// negative offset; a closed store lists nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "manifest/relation_pages.h"
#include "manifest/verified_file.h"
#include "support/pg16_fixtures.h"
#include "support/proven_pages_fixtures.h"
#include "workstore/work_store.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using namespace zediz::testing;

// These tests hold the ways to list page records against each other: the whole list is the
// reference, the visitor-driven stream must repeat it record by record, and the filtered listing
// must equal the matching part of it in the same order. The tuple built here lets two records be
// compared in one step; the lease is left out, since it is a live handle whose presence is checked
// separately. Further tests read a page through its record, including records spoiled on purpose,
// and try the listings on a store that was never opened.
auto key(const FilenodePageRecord& r) {
    return std::make_tuple(r.id, r.identity_kind, r.source_identity, r.source_generation,
                           r.materialization_generation, r.relation_manifest_id, r.tablespace_oid,
                           r.database_oid, r.relation_number, r.fork, r.absolute_block_number,
                           r.img_path, r.materialized_offset, r.proof_kind);
}

// The parameter picks the ingest: false takes the data directory directly, true goes through
// fragments. Both use the same cluster, so one test body serves both.
class StreamedListings : public ::testing::TestWithParam<bool> {};

TEST_P(StreamedListings, GiveTheWholeListsRecordsInOrder) {
    const bool fragments = GetParam();
    const auto cluster = fragments ? ingest_fragments("fresh") : ingest_direct("fresh");
    ASSERT_GT(cluster->ingest_result, 0);
    WorkStore& store = *cluster->task.store;

    // The plain and verified variants run in turn, each stream measured against its own whole
    // list.
    for (const bool verified : {false, true}) {
        SCOPED_TRACE(verified ? "verified" : "plain");
        bool ok = false;
        const std::vector<FilenodePageRecord> whole =
            verified ? store.list_verified_filenode_pages(ok) : store.list_filenode_pages(ok);
        ASSERT_TRUE(ok);
        // A lower bound on the size, so that two nearly empty lists cannot agree by accident.
        ASSERT_GT(whole.size(), 100u);
        std::vector<FilenodePageRecord> streamed;
        // The visitor gets a mutable reference and may move the record out, as here. Returning
        // true asks for the next record.
        const auto collect = [&](FilenodePageRecord& r) {
            streamed.push_back(std::move(r));
            return true;
        };
        ASSERT_TRUE(verified ? stream_verified_filenode_pages(store, collect)
                             : stream_filenode_pages(store, collect));
        // Fatal, because the loop indexes both lists with the same i.
        ASSERT_EQ(streamed.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            EXPECT_EQ(key(streamed[i]), key(whole[i])) << i;
            // Only the presence of a lease is compared, as the two calls each return their own
            // records.
            EXPECT_EQ(static_cast<bool>(streamed[i].lease), static_cast<bool>(whole[i].lease)) << i;
            if (streamed[i].lease) {
                // A lease must belong to the manifest row its record names, or the page would be
                // read from another file.
                EXPECT_EQ(streamed[i].lease->manifest_id(), streamed[i].relation_manifest_id);
            }
        }

        // The filtered listing of pg_class in database 5 is the whole list's subsequence.
        std::vector<FilenodePageRecord> expected;
        // Picking from the whole list keeps its order, so the comparison below also checks the
        // order of the filtered listing.
        for (const FilenodePageRecord& r : whole)
            if (r.tablespace_oid == 1663 && r.database_oid == 5 && r.relation_number == 1259 &&
                r.fork == 0)
                expected.push_back(r);
        ASSERT_FALSE(expected.empty());
        const std::vector<FilenodePageRecord> filtered =
            list_relation_fork_pages(store, 1663, 5, 1259, 0, verified, ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(filtered.size(), expected.size());
        for (std::size_t i = 0; i < filtered.size(); ++i) {
            EXPECT_EQ(key(filtered[i]), key(expected[i])) << i;
            // The filtered listing grants leases exactly when verified pages are asked for; the
            // plain form gives none.
            EXPECT_EQ(static_cast<bool>(filtered[i].lease), verified) << i;
        }
        // A fork nobody has: an empty, successful answer.
        EXPECT_TRUE(list_relation_fork_pages(store, 1663, 5, 1259, 3, verified, ok).empty());
        // "Nothing there" must differ from "could not look": the list is empty, but ok stays true.
        EXPECT_TRUE(ok);
    }

    // A visitor that stops the listing makes it answer false.
    int seen = 0;
    // The visitor answers true for the first and second record and false for the third, so the
    // listing must stop with seen at 3. Any further call would raise the count.
    EXPECT_FALSE(stream_filenode_pages(store, [&](FilenodePageRecord&) { return ++seen < 3; }));
    EXPECT_EQ(seen, 3);
}

// The generator turns the bool into a readable test name in place of an index.
INSTANTIATE_TEST_SUITE_P(Roads, StreamedListings, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "fragments" : "direct"; });

TEST(FilenodePageRead, ReadsTheBlockThroughItsLeaseAndRefusesWithoutOne) {
    const auto cluster = ingest_direct("fresh");
    ASSERT_GT(cluster->ingest_result, 0);
    bool ok = false;
    // Verified pages are asked for because read_page works through the lease.
    std::vector<FilenodePageRecord> pages =
        list_relation_fork_pages(*cluster->task.store, 1663, 5, 1259, 0, true, ok);
    ASSERT_TRUE(ok);
    // The second page is used below. Its offset in the source is not zero, so a read that ignored
    // the offset would return the wrong block and be noticed.
    ASSERT_GE(pages.size(), 2u);
    const FilenodePageRecord& page = pages[1];
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(page.read_page(bytes, &error)) << error;
    const fs::path file = pg16_data("fresh") / "base/5/1259";
    // With bs=8192, skip=1 gives bytes 8192 to 16383, which is block 1 and matches pages[1].
    const std::string block =
        run_command("dd if=" + shell_quote(file.string()) + " bs=8192 skip=1 count=1 status=none")
            .output;
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), block);

    // Each case spoils one property of a good record and names the error expected. A plain
    // function pointer is enough, because the lambdas capture nothing.
    struct Case {
        const char* what;
        void (*change)(FilenodePageRecord&);
        const char* error;
    };
    const Case cases[] = {
        {"no lease", [](FilenodePageRecord& r) { r.lease.reset(); }, "page_lease_missing"},
        {"negative offset", [](FilenodePageRecord& r) { r.materialized_offset = -8192; },
         "page_offset_negative"},
        {"offset past the copy", [](FilenodePageRecord& r) { r.materialized_offset = 1LL << 40; },
         "verified read outside artifact"},
    };
    for (const Case& c : cases) {
        // A fresh copy for each case, so that changes do not add up; dropping the copy's lease
        // leaves the original record's lease in place.
        FilenodePageRecord changed = page;
        c.change(changed);
        // The buffer starts with three bytes, so finding it empty afterwards proves that a refused
        // read clears it and leaves no stale data to be taken for a page.
        bytes.assign(3, 0);
        // Cleared so that the previous case's text cannot satisfy this one.
        error.clear();
        EXPECT_FALSE(changed.read_page(bytes, &error)) << c.what;
        EXPECT_TRUE(bytes.empty()) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

// open() is never called on this store. The listings must answer with failure, not crash or report
// an empty success.
TEST(StreamedListingsClosed, ClosedStoreListsNothing) {
    WorkStore closed("/nonexistent/task.db");
    // Starts true, so the final check passes only if the call writes false.
    bool ok = true;
    // The visitor never asks to stop, so false can only mean that the listing failed.
    EXPECT_FALSE(stream_filenode_pages(closed, [](FilenodePageRecord&) { return true; }));
    EXPECT_FALSE(stream_verified_filenode_pages(closed, [](FilenodePageRecord&) { return true; }));
    EXPECT_TRUE(list_relation_fork_pages(closed, 1663, 5, 1259, 0, false, ok).empty());
    EXPECT_FALSE(ok);
}

}  // namespace
}  // namespace zediz::internal
