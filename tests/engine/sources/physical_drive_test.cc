// Physical drives: the name form, the disk order of the platform layer, a real loop device
// (as root, where the machine allows attaching one) and the refusal an unprivileged user
// gets.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "foundation/platform/raw_device.h"
#include "sources/physical_drive_stream.h"
#include "sources/source_open.h"
#include "support/scan_sources.h"
#include "support/test_support.h"

namespace zediz::internal {
namespace {

using zediz::testing::run_command;
using zediz::testing::shell_quote;
using zediz::testing::TempDir;

// A name and the outcome of parsing it. `number` is compared only when `valid` is true; the
// rejected rows carry 0 as a filler.
struct DriveName {
    const char* path;
    bool valid;
    uint64_t number;
};

class PhysicalDriveNames : public ::testing::TestWithParam<DriveName> {};

// Accepted names are checked for their number only, without opening a drive that the machine might
// really have. Rejected names also go through the stream, which must come back as an object that
// is not open and carries the token, not as a null pointer.
TEST_P(PhysicalDriveNames, ParsesOnlyPrefixAndDigits) {
    uint64_t number = 0;
    EXPECT_EQ(parse_physical_drive_number(GetParam().path, number), GetParam().valid);
    if (GetParam().valid) {
        EXPECT_EQ(number, GetParam().number);
    } else {
        auto stream = open_physical_drive_stream(GetParam().path);
        EXPECT_FALSE(stream->is_open());
        EXPECT_EQ(stream->open_error(), "physical_drive_path_invalid");
    }
}

// The prefix matches in any letter case and leading zeros are dropped (007 gives 7). A number too
// large for 64 bits is held at UINT64_MAX instead of wrapping to a small value that could name a
// real disk. A missing digit, a sign, a space or a trailing letter rejects the whole name.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhysicalDriveNames,
    ::testing::Values(
        DriveName{"\\\\.\\PHYSICALDRIVE3", true, 3}, DriveName{"\\\\.\\PhysicalDrive0", true, 0},
        DriveName{"\\\\.\\physicaldrive007", true, 7},
        DriveName{"\\\\.\\physicaldrive99999999999999999999999", true, UINT64_MAX},
        DriveName{"\\\\.\\physicaldrive", false, 0}, DriveName{"\\\\.\\physicaldrive1a", false, 0},
        DriveName{"\\\\?\\physicaldrive0", false, 0}, DriveName{"\\\\.\\physicaldrive-1", false, 0},
        DriveName{"\\\\.\\physicaldrive 1", false, 0}, DriveName{"/dev/sda", false, 0},
        DriveName{"", false, 0}));

// The digits overflow to UINT64_MAX, which is still a valid name, so the failure has to come from
// the open step and not from parsing.
TEST(PhysicalDrive, NoSuchDiskIsAnOpenFailureWithTheOsCode) {
    auto stream = open_physical_drive_stream("\\\\.\\physicaldrive99999999999999999999999");
    EXPECT_FALSE(stream->is_open());
    EXPECT_EQ(stream->open_error(), "physical_drive_open_failed_2");  // ENOENT
    std::string error;
    // Kind 2 sends the name to the drive stream through the factory, which returns null with the
    // same token. The number 4000000000 fits in 64 bits but is above the signed 32-bit maximum, so
    // narrowing it to an int would change it.
    ScanSourceSpec request{2, "\\\\.\\PhysicalDrive4000000000", 0, 0};
    EXPECT_EQ(open_scan_source(request, &error), nullptr);
    EXPECT_EQ(error, "physical_drive_open_failed_2");
}

// The order is the documented one: /sys/block names sorted, non-zero size, no ram/zram.
// Another test may attach or detach a loop device meanwhile, even for a moment that both
// oracle reads miss, so one differing listing is looked at again; a real fault differs every
// time the disk set holds still.
TEST(PhysicalDrive, DiskListFollowsSysBlock) {
    // Sorting under LC_ALL=C compares bytes, so the expected order does not change with the locale
    // of the machine running the test.
    const std::string oracle_command =
        "cd /sys/block && for d in *; do case $d in ram*|zram*) continue;; esac; "
        "[ \"$(cat $d/size)\" != 0 ] && echo $d; done | LC_ALL=C sort";
    std::string differing;
    // One matching attempt is enough to pass. A mismatch is only remembered, and it becomes a
    // failure if none of the 20 attempts matches.
    for (int attempt = 0; attempt < 20; ++attempt) {
        auto before = run_command(oracle_command);
        ASSERT_EQ(before.exit_code, 0);
        std::string listed;
        for (const std::string& name : list_whole_disks()) listed += name + "\n";
        auto after = run_command(oracle_command);
        if (before.output != after.output) continue;  // the disk set changed under us
        if (listed == before.output) return;
        differing = "listed:\n" + listed + "/sys/block:\n" + before.output;
    }
    // Text here means that at least one attempt saw equal oracle readings and a different list. If
    // it is empty, the two readings differed in every attempt, so nothing was compared and the
    // test skips.
    if (!differing.empty()) {
        ADD_FAILURE() << "the engine's list differs from /sys/block while it held still\n"
                      << differing;
        return;
    }
    GTEST_SKIP() << "the disk set kept changing while it was listed";
}

// Reads an attached loop device end to end through its drive number.
TEST(PhysicalDrive, LoopDeviceReadsAsTheImage) {
    if (geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root";
    TempDir dir;
    const auto image = dir / "loop.img";
    zediz::testing::make_random_file(image, 3 * 1048576 + 4096);
    // The `--show` option prints the device that `-f` picked. Stderr is dropped, so the output
    // holds just that path.
    auto attach = run_command("losetup -f --show " + shell_quote(image.string()) + " 2>/dev/null");
    if (attach.exit_code != 0 || attach.output.empty()) {
        GTEST_SKIP() << "this machine does not allow attaching a loop device (losetup failed)";
    }
    // For an output of "/dev/loop0" and a newline, this cuts the newline off, and the next line
    // keeps "loop0", the form used in the disk list.
    const std::string device = attach.output.substr(0, attach.output.find('\n'));
    const std::string name = device.substr(device.rfind('/') + 1);
    std::vector<std::string> disks = list_whole_disks();
    auto at = std::find(disks.begin(), disks.end(), name);
    if (at == disks.end()) {
        // FAIL returns from the test at once, so the device has to be detached first or it would
        // stay attached on the machine.
        run_command("losetup -d " + shell_quote(device));
        FAIL() << device << " is attached but not in the disk list";
    }
    // A drive number is the position in the sorted list: with disks loop0 and sda, sda is
    // PhysicalDrive1.
    const std::string drive = "\\\\.\\PhysicalDrive" + std::to_string(at - disks.begin());
    std::string error;
    auto stream = open_scan_source(ScanSourceSpec{2, drive, 0, 0}, &error);
    // The token is kept and checked only after the detach. For the same reason the checks on the
    // stream use EXPECT and not ASSERT, which would leave the test with the device still attached.
    const std::string open_error = stream == nullptr ? error : "";
    if (stream != nullptr) {
        EXPECT_EQ(stream->format_name(), "windows_physical_drive");
        // The image has 3149824 / 512 = 6152 sectors, so the last valid one is 6151.
        EXPECT_EQ(stream->sector_count(), (3 * 1048576 + 4096) / 512);
        EXPECT_EQ(zediz::testing::stream_sha256(*stream, 1000),
                  zediz::testing::sha256sum_of(image));
        // An empty read, one sector more than the limit, and a start right at the end must all
        // give the same range token. The read of sector 6151 shows that the end check is not off
        // by one.
        std::vector<uint8_t> bytes = {1};
        EXPECT_FALSE(stream->read_sectors(0, 0, bytes, &error));
        EXPECT_EQ(error, "scan_read_range_invalid");
        EXPECT_FALSE(stream->read_sectors(0, kMaxDriveReadSectors + 1, bytes, &error));
        EXPECT_EQ(error, "scan_read_range_invalid");
        EXPECT_FALSE(stream->read_sectors(stream->sector_count(), 1, bytes, &error));
        EXPECT_EQ(error, "scan_read_range_invalid");
        EXPECT_TRUE(stream->read_sectors(stream->sector_count() - 1, 1, bytes, &error)) << error;
        // Destroys the stream before `losetup -d`, so that it no longer holds the device when the
        // detach runs.
        stream.reset();
    }
    run_command("losetup -d " + shell_quote(device));
    EXPECT_EQ(open_error, "");
}

// Not a test on its own: the body the unprivileged case runs in a child process.
TEST(PhysicalDriveProbe, PrintOpenToken) {
    // The variable is set only on the child's command line, so an ordinary run of the whole suite
    // skips this case.
    const char* drive = std::getenv("VARNHOLT_DRIVE_PROBE");
    if (drive == nullptr) GTEST_SKIP() << "runs only as the child of UnprivilegedUserIsDenied";
    auto stream = open_physical_drive_stream(drive);
    // The prefix lets the parent find the result among the lines that the test framework prints.
    std::printf("PROBE:%s\n", stream->is_open() ? "open" : stream->open_error().c_str());
}

TEST(PhysicalDrive, UnprivilegedUserIsDenied) {
    if (geteuid() != 0) {
        // Already unprivileged: disks are normally closed to ordinary users.
        GTEST_SKIP() << "needs root to switch to the unprivileged user with runuser";
    }
    std::vector<std::string> disks = list_whole_disks();
    if (disks.empty()) GTEST_SKIP() << "this machine lists no disks";
    struct stat st {};
    ASSERT_EQ(::stat(("/dev/" + disks[0]).c_str(), &st), 0);
    // With the world-read bit set, the unprivileged user could open the disk and no refusal could
    // be expected.
    if ((st.st_mode & S_IROTH) != 0) GTEST_SKIP() << "/dev/" << disks[0] << " is world-readable";
    // The link is resolved here because /proc/self names whichever process reads it; inside the
    // child command it would no longer be this test binary.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    // After C++ unescaping, the shell sees the drive name in single quotes and keeps its
    // backslashes. Drive 0 is `disks[0]`, the one whose mode was checked above.
    auto child =
        run_command("VARNHOLT_DRIVE_PROBE='\\\\.\\physicaldrive0' runuser -u nobody -- " +
                    shell_quote(self) + " --gtest_filter=PhysicalDriveProbe.PrintOpenToken 2>&1");
    // Without the marker the probe never reached its print, for example because runuser failed,
    // and that says nothing about drive access.
    if (child.output.find("PROBE:") == std::string::npos) {
        GTEST_SKIP() << "the test binary cannot run as nobody here: " << child.output;
    }
    EXPECT_NE(child.output.find("PROBE:physical_drive_permission_denied"), std::string::npos)
        << child.output;
}

}  // namespace
}  // namespace zediz::internal
