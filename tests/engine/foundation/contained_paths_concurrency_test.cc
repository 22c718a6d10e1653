// Containment proofs while another thread keeps replacing the root with a link to a folder
// outside it. A proof may refuse while the root is away, but whatever it accepts must lie in
// the real root: never in the link's target.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/contained_paths.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

namespace fs = std::filesystem;
using zediz::testing::TempDir;

// Each racer runs at least this long, and on until some of its proofs passed (a loaded
// machine can starve it of the moments the root is in place), within a generous bound.
constexpr auto kRaceTime = std::chrono::seconds(2);
constexpr auto kRaceBound = std::chrono::seconds(120);

TEST(ContainedPathsConcurrency, RootSwappedForALinkNeverLeadsOutside) {
    TempDir tmp;
    const fs::path root = tmp / "root";
    const fs::path parked = tmp / "root_parked";
    const fs::path outside = tmp / "outside";
    // The same names on both sides: "data" is a real folder in each; "trap" is a link inside
    // the root (refused there) but a real folder outside (accepted there).
    fs::create_directories(root / "data");
    fs::create_directories(outside / "data");
    fs::create_directories(outside / "trap");
    fs::create_directories(tmp / "elsewhere");
    fs::create_directory_symlink(tmp / "elsewhere", root / "trap");

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        std::error_code ec;
        while (!stop.load(std::memory_order_relaxed)) {
            fs::rename(root, parked, ec);
            fs::create_directory_symlink(outside, root, ec);
            fs::remove(root, ec);
            fs::rename(parked, root, ec);
        }
    });

    struct Tally {
        long attempts = 0;
        long accepted = 0;
        long escaped = 0;
        std::string example;
    };
    auto race = [&](Tally& tally) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const auto elapsed = std::chrono::steady_clock::now() - start;
            if (elapsed >= kRaceBound || (elapsed >= kRaceTime && tally.accepted > 0)) break;
            ++tally.attempts;
            NativePath resolved;
            if (resolve_contained_path(root, {"data", "new"}, resolved)) {
                ++tally.accepted;
                if (resolved != root / "data" / "new") {
                    ++tally.escaped;
                    tally.example = resolved.string();
                }
            }
            if (resolve_contained_path(root, {"trap"}, resolved)) {
                ++tally.escaped;
                tally.example = "trap accepted as " + resolved.string();
            }
            if (verify_path_contained(root, root / "trap" / "x")) {
                ++tally.escaped;
                tally.example = "trap/x verified";
            }
            if (verify_path_contained(root, root / "data")) ++tally.accepted;
            platform::UniqueFd pinned;
            NativePath final_path;
            if (open_pinned_directory(root, pinned, final_path)) {
                ++tally.accepted;
                if (final_path != root) {
                    ++tally.escaped;
                    tally.example = "pinned " + final_path.string();
                }
            }
        }
    };
    std::vector<Tally> tallies(2);
    std::vector<std::thread> racers;
    for (Tally& tally : tallies) racers.emplace_back(race, std::ref(tally));
    for (std::thread& racer : racers) racer.join();
    stop = true;
    swapper.join();

    // Leave the tree as it was, whatever state the swapper stopped in.
    std::error_code ec;
    if (fs::is_symlink(root, ec)) fs::remove(root, ec);
    if (!fs::exists(root, ec)) fs::rename(parked, root, ec);
    ASSERT_TRUE(fs::is_directory(root / "data"));

    for (const Tally& tally : tallies) {
        EXPECT_GT(tally.attempts, 0);
        // The race must have let some proofs through, or it showed nothing.
        EXPECT_GT(tally.accepted, 0);
        EXPECT_EQ(tally.escaped, 0) << "for example " << tally.example;
    }
    // Outside the race everything resolves normally again.
    NativePath resolved;
    EXPECT_TRUE(resolve_contained_path(root, {"data", "new"}, resolved));
    EXPECT_FALSE(resolve_contained_path(root, {"trap"}, resolved));
}

}  // namespace
}  // namespace zediz::internal
