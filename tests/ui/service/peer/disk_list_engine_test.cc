// The UI's disk list against the engine's numbering of `\\.\physicaldrive<n>` on this
// machine's /sys/block: the same names in the same order, each with 512 times its size file.
// A scan of drive n reads the engine's disk n, so any difference sends it to another disk.
#include "engine/foundation/platform/raw_device.h"
#include "ui/service/disk_list.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::string sizeFile(const std::string& name) {
    std::ifstream in("/sys/block/" + name + "/size");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

TEST(DiskListEngineTest, SameDisksInTheEnginesOrder) {
    const std::vector<std::string> engine = zediz::internal::list_whole_disks();
    const varnholt::ui::DiskQueryOutput answer = varnholt::ui::SysBlockDiskQuery().run();
    ASSERT_EQ(answer.exitStatus, 0);
    const QList<varnholt::ui::DiskInfo> disks = varnholt::ui::parseDiskQueryOutput(answer);
    ASSERT_EQ(size_t(disks.size()), engine.size());
    for (size_t n = 0; n < engine.size(); ++n) {
        const varnholt::ui::DiskInfo& disk = disks[qsizetype(n)];
        SCOPED_TRACE(engine[n]);
        EXPECT_EQ(disk.kernelName.toStdString(), engine[n]);
        EXPECT_EQ(disk.path.toStdString(), "\\\\.\\physicaldrive" + std::to_string(n));
        std::string device;
        ASSERT_TRUE(zediz::internal::physical_drive_device_path(n, device, nullptr));
        EXPECT_EQ(device, "/dev/" + engine[n]);
        EXPECT_EQ(std::to_string(disk.sizeBytes / 512), sizeFile(engine[n]));
        EXPECT_EQ(disk.sizeBytes % 512, 0);
    }
}

}  // namespace
