// The station loop on fault-rig cards inserted while it waits: each new card is checked once and
// gets its own verdict, a card there before it started is left alone, a card taken out is
// forgotten, and a stop in the middle of a check ends it with the card's data put back.
#include "check/StationLoop.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/TestUtil.h"
#include "tests/support/YesAsker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace {

constexpr uint64_t M = 1ull << 20;

// The "removable" cards of the test: loop devices serving one of the files it registered.
class CCardSlots {
  public:
    void Insert(const std::string& strServed) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_served.insert(strServed);
    }
    std::vector<DRIVE_INFO> Enumerate() {
        std::set<std::string> served;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            served = m_served;
        }
        std::vector<DRIVE_INFO> drives;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/sys/block", ec)) {
            std::ifstream f(entry.path() / "loop" / "backing_file");
            std::string strBacking;
            if (!std::getline(f, strBacking) || !served.count(strBacking))
                continue;
            DRIVE_INFO d;
            if (DescribeDrive("/dev/" + entry.path().filename().string(), d))
                drives.push_back(d);
        }
        return drives;
    }

  private:
    std::mutex m_mutex;
    std::set<std::string> m_served;
};

struct STATION_LOG {
    std::mutex mutex;
    std::vector<std::string> present, removed;
    std::vector<CARD_CHECK_RESULT> finished;
    std::vector<CCardCheck*> running;
};

class Station : public ::testing::Test {
  protected:
    void SetUp() override {
        VORNIK_REQUIRE_FUSE();
        m_pCache = std::make_unique<CScopedEnv>("XDG_CACHE_HOME", m_cache.Path());
    }
    void StartStation(const CARD_CHECK_OPTIONS& options) {
        STATION_EVENTS events;
        events.fnReady = [this](const std::vector<DRIVE_INFO>& v) {
            std::lock_guard<std::mutex> lock(m_log.mutex);
            for (const DRIVE_INFO& d : v)
                m_log.present.push_back(d.strId);
        };
        events.fnStarted = [this](const DRIVE_INFO&, CCardCheck& c) {
            std::lock_guard<std::mutex> lock(m_log.mutex);
            m_log.running.push_back(&c);
        };
        events.fnFinished = [this](const DRIVE_INFO&, const CARD_CHECK_RESULT& r) {
            std::lock_guard<std::mutex> lock(m_log.mutex);
            m_log.finished.push_back(r);
            m_log.running.clear();
        };
        events.fnRemoved = [this](const DRIVE_INFO& d) {
            std::lock_guard<std::mutex> lock(m_log.mutex);
            m_log.removed.push_back(d.strId);
        };
        STATION_SYSTEM system;
        system.fnEnumerate = [this] { return m_slots.Enumerate(); };
        system.nPollMs = 200;
        m_station = std::thread(
            [this, options, events, system] { RunStation(options, m_asker, m_control, events, system); });
    }
    void StopStation() {
        m_control.RequestStop();
        if (m_station.joinable())
            m_station.join();
    }
    void TearDown() override { StopStation(); }
    template <typename F> bool WaitUntil(F fn, int nSeconds = 60) {
        for (int i = 0; i < nSeconds * 50; ++i) {
            {
                std::lock_guard<std::mutex> lock(m_log.mutex);
                if (fn())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    CTempDir m_cache;
    std::unique_ptr<CScopedEnv> m_pCache;
    CYesAsker m_asker;
    CRunControl m_control;
    CCardSlots m_slots;
    STATION_LOG m_log;
    std::thread m_station;
};

TEST_F(Station, ChecksEachCardInsertedAndLeavesTheOthersAlone) {
    CFaultDisk there(FAULTDISK_CONFIG().ImageBytes(16 * M));
    ASSERT_TRUE(there.Start()) << there.Error();
    m_slots.Insert(there.ServedPath());
    StartStation({});
    ASSERT_TRUE(WaitUntil([&] { return !m_log.present.empty(); }, 10));
    EXPECT_EQ(m_log.present, std::vector<std::string>{there.Node()});

    CFaultDisk fake(FAULTDISK_CONFIG().ImageBytes(16 * M).ClaimedBytes(64 * M));
    ASSERT_TRUE(fake.Start()) << fake.Error();
    m_slots.Insert(fake.ServedPath());
    ASSERT_TRUE(WaitUntil([&] { return m_log.finished.size() == 1; }));
    EXPECT_EQ(m_log.finished[0].strDisk, fake.Node());
    EXPECT_EQ(m_log.finished[0].eOutcome, ECheckOutcome::Faulty);
    EXPECT_EQ(VerdictKindName(m_log.finished[0].verdict), "fake-capacity");

    CFaultDisk genuine(FAULTDISK_CONFIG().ImageBytes(16 * M));
    ASSERT_TRUE(genuine.Start()) << genuine.Error();
    m_slots.Insert(genuine.ServedPath());
    ASSERT_TRUE(WaitUntil([&] { return m_log.finished.size() == 2; }));
    EXPECT_EQ(m_log.finished[1].strDisk, genuine.Node());
    EXPECT_EQ(m_log.finished[1].eOutcome, ECheckOutcome::Genuine);

    // Taken out: forgotten (an insertion later is a new card). Still in: never checked twice.
    const std::string strFake = fake.Node();
    fake.Stop();
    ASSERT_TRUE(WaitUntil([&] { return !m_log.removed.empty(); }, 10));
    EXPECT_EQ(m_log.removed, std::vector<std::string>{strFake});
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // a look or two later
    StopStation();
    EXPECT_EQ(m_log.finished.size(), 2u);
}

// Ctrl-C while a card is being checked: the check ends as stopped, its data is back and no
// journal is left behind.
TEST_F(Station, StopInTheMiddleOfACheckPutsTheDataBack) {
    StartStation({});
    // About 40 ms per MiB: the probe is still at work when the stop comes.
    CFaultDisk slow(FAULTDISK_CONFIG().ImageBytes(32 * M).Slow(0, 32 * 2048 - 1, 40000));
    ASSERT_TRUE(slow.Start()) << slow.Error();
    RunCommand({"dd", "if=/dev/urandom", "of=" + slow.ImagePath(), "bs=1M", "count=32", "conv=notrunc",
                "status=none"});
    const std::string strBefore = [&] {
        std::string s;
        RunCommand({"sha256sum", slow.ImagePath()}, &s);
        return s.substr(0, 64);
    }();
    m_slots.Insert(slow.ServedPath());
    ASSERT_TRUE(WaitUntil([&] {
        return !m_log.running.empty() && m_log.running[0]->Status().eStep == ECheckStep::Capacity &&
               m_log.running[0]->Status().nPercent > 0;
    }));
    StopStation();
    ASSERT_EQ(m_log.finished.size(), 1u);
    EXPECT_EQ(m_log.finished[0].eOutcome, ECheckOutcome::Stopped) << VerdictText(m_log.finished[0].verdict);
    std::string strAfter;
    RunCommand({"sha256sum", slow.ImagePath()}, &strAfter);
    EXPECT_EQ(strAfter.substr(0, 64), strBefore);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(m_cache.Path() + "/vornik", ec))
        EXPECT_NE(e.path().extension(), ".vjournal") << e.path();
}

} // namespace
