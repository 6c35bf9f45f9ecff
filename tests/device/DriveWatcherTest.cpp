// The drive watcher against the real event sources: loop devices attached and detached by the
// test. The kernel's uevents are there wherever loop devices are; udev and udisks2 are tested in
// the udisks tests' build, which tools/udisks-test-env.sh (ctest -L udisks) runs with udevd and
// udisksd on a private bus.
#include "device/DriveWatcher.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace {

TEST(UdisksObjectNode, NamesTheBlockNodeOfAnObjectPath) {
    const struct {
        const char* pszPath;
        const char* pszNode;
    } cases[] = {
        {"/org/freedesktop/UDisks2/block_devices/sdb", "/dev/sdb"},
        {"/org/freedesktop/UDisks2/block_devices/mmcblk0", "/dev/mmcblk0"},
        {"/org/freedesktop/UDisks2/block_devices/dm_2d0", "/dev/dm-0"},
        {"/org/freedesktop/UDisks2/block_devices/", ""},
        {"/org/freedesktop/UDisks2/drives/SanDisk_Ultra_1234", ""},
        {"/org/freedesktop/UDisks2/block_devices/sdb/extra", ""},
        {"/org/freedesktop/UDisks2/block_devices/odd_", "/dev/odd_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UdisksObjectNode(c.pszPath), c.pszNode) << c.pszPath;
}

class CEventLog {
  public:
    void Add(const DRIVE_EVENT& e) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(e);
        m_cv.notify_all();
    }
    // Whether an event naming strNode came within tWait.
    bool WaitFor(const std::string& strNode, std::chrono::milliseconds tWait) {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, tWait, [&] {
            for (const DRIVE_EVENT& e : m_events)
                if (e.strNode == strNode)
                    return true;
            return false;
        });
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<DRIVE_EVENT> m_events;
};

class DriveWatcherLoop : public ::testing::TestWithParam<EWatchSource> {};

TEST_P(DriveWatcherLoop, TellsOfALoopDeviceAttachedAndDetached) {
    VORNIK_REQUIRE_LOOP();
    if (GetParam() != EWatchSource::Kernel) {
        if (const char* p = std::getenv("VORNIK_UDISKS_UNAVAILABLE"); p && *p)
            VORNIK_REQUIRE(std::string(p));
        if (!std::getenv("VORNIK_UDISKS_ENV_DIR"))
            VORNIK_REQUIRE(
                std::string("not started by tools/udisks-test-env.sh (ctest -L udisks does that)"));
    }
    CTempDir dir;
    ASSERT_TRUE(MakeSparseFile(dir.File("card.img"), 8ull << 20));
    CEventLog log;
    std::string strError;
    auto pWatcher = CDriveWatcher::Start([&](const DRIVE_EVENT& e) { log.Add(e); }, strError, GetParam());
    ASSERT_TRUE(pWatcher) << strError;
    EXPECT_EQ(pWatcher->Source(), GetParam());

    CLoopDevice loop;
    ASSERT_TRUE(loop.Attach(dir.File("card.img"))) << loop.Error();
    const std::string strNode = loop.Node();
    EXPECT_TRUE(log.WaitFor(strNode, std::chrono::seconds(2))) << "no event for the attach of " << strNode;
    log.Clear();
    loop.Detach();
    EXPECT_TRUE(log.WaitFor(strNode, std::chrono::seconds(2))) << "no event for the detach of " << strNode;
    pWatcher.reset(); // stops with no callback after it
}

// udev and udisks2 where tools/udisks-test-env.sh runs them (the udisks tests' build), the kernel
// everywhere else.
#ifdef VORNIK_WATCH_SERVICES
#define VORNIK_WATCH_SOURCES EWatchSource::Udev, EWatchSource::Udisks
#else
#define VORNIK_WATCH_SOURCES EWatchSource::Kernel
#endif
INSTANTIATE_TEST_SUITE_P(Sources, DriveWatcherLoop, ::testing::Values(VORNIK_WATCH_SOURCES),
                         [](const ::testing::TestParamInfo<EWatchSource>& info) {
                             return std::string(info.param == EWatchSource::Kernel ? "Kernel"
                                                : info.param == EWatchSource::Udev ? "Udev"
                                                                                   : "Udisks");
                         });

} // namespace
