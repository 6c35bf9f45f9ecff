#include "speed/SpeedResult.h"
#include "speed/SpeedStatistics.h"
#include "speed/SpeedTest.h"
#include "tests/support/FakeRunClock.h"
#include "tests/support/MemoryBlockDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t MiB = 1048576;

// Milliseconds that move only when the test says so: each transfer costs what fnCost returns.
class CTestClock : public CSpeedClock {
  public:
    uint64_t Now() override { return m_nNow; }
    uint64_t TicksPerSecond() const override { return 1000; }
    void Advance(uint64_t nMs) { m_nNow += nMs; }

  private:
    uint64_t m_nNow = 5000;
};

// Forwards to a device the test keeps.
class CBorrowedDevice : public BlockDevice {
  public:
    explicit CBorrowedDevice(BlockDevice& dev) : m_dev(dev) {}
    uint64_t Size() const override { return m_dev.Size(); }
    uint32_t SectorSize() const override { return m_dev.SectorSize(); }
    IoResult Read(uint64_t o, void* p, uint64_t n) override { return m_dev.Read(o, p, n); }
    IoResult Write(uint64_t o, const void* p, uint64_t n) override { return m_dev.Write(o, p, n); }
    int Flush() override { return m_dev.Flush(); }

  private:
    BlockDevice& m_dev;
};

// "TMP.DAT" on a file system with nRoom bytes free: writes past that fail with ENOSPC after
// moving what fits.
class CFileWithRoom : public CBorrowedDevice {
  public:
    CFileWithRoom(BlockDevice& dev, uint64_t nRoom) : CBorrowedDevice(dev), m_nRoom(nRoom) {}
    IoResult Write(uint64_t o, const void* p, uint64_t n) override {
        if (o + n <= m_nRoom)
            return CBorrowedDevice::Write(o, p, n);
        IoResult r = o < m_nRoom ? CBorrowedDevice::Write(o, p, m_nRoom - o) : IoResult();
        r.nErrno = ENOSPC;
        return r;
    }

  private:
    uint64_t m_nRoom;
};

// The disk and "TMP.DAT" in memory; either can be made to refuse opening.
class CMemoryMedium : public CSpeedMedium {
  public:
    explicit CMemoryMedium(MemoryBlockDevice& disk) : m_disk(disk), m_file(8 * MiB) {}

    std::unique_ptr<BlockDevice> OpenDisk(int& nErrno) override {
        ++m_nDiskOpens;
        if (m_nDiskOpens > m_nDiskOpensAllowed) {
            nErrno = EACCES;
            return nullptr;
        }
        return std::make_unique<CBorrowedDevice>(m_disk);
    }
    std::unique_ptr<BlockDevice> OpenPacketFile(bool bCreate, int& nErrno) override {
        m_log.push_back(bCreate ? "open-w" : "open-r");
        if (!bCreate && !m_bFileExists) {
            nErrno = ENOENT;
            return nullptr;
        }
        m_bFileExists = true;
        return std::make_unique<CFileWithRoom>(m_file, m_nFileRoom);
    }
    void DeletePacketFile() override {
        m_log.push_back("delete");
        m_bFileExists = false;
    }

    MemoryBlockDevice& m_disk;
    MemoryBlockDevice m_file;
    bool m_bFileExists = false;
    uint64_t m_nFileRoom = 8 * MiB;
    int m_nDiskOpens = 0;
    int m_nDiskOpensAllowed = 1 << 30;
    std::vector<std::string> m_log;
};

struct EVENT {
    char cKind; // 'p' packet, 'r' range, 'd' done
    uint32_t nValue;
    bool operator==(const EVENT&) const = default;
};

class CRecorder : public CSpeedTestReceiver {
  public:
    void OnSpeedProgress(ProgressKind eKind, uint32_t nIndex) override {
        m_events.push_back({eKind == PacketDone ? 'p' : 'r', nIndex});
        if (m_fnOnProgress)
            m_fnOnProgress(eKind, nIndex);
    }
    void OnSpeedDone(uint32_t nCode) override { m_events.push_back({'d', nCode}); }

    int Count(char cKind) const {
        int n = 0;
        for (const auto& e : m_events)
            n += e.cKind == cKind;
        return n;
    }
    uint32_t DoneCode() const { return m_events.empty() ? 0xFFFFFFFF : m_events.back().nValue; }

    std::vector<EVENT> m_events;
    std::function<void(ProgressKind, uint32_t)> m_fnOnProgress;
};

void FillRandom(std::vector<uint8_t>& data, unsigned nSeed) {
    std::mt19937 rng(nSeed);
    for (auto& b : data)
        b = static_cast<uint8_t>(rng());
}

// An 8 MiB disk of random bytes, its medium, a recorder and the test clock.
class CSpeedRig {
  public:
    explicit CSpeedRig(uint64_t nDiskBytes = 8 * MiB) : m_disk(nDiskBytes), m_medium(m_disk) {
        FillRandom(m_disk.Data(), 7);
        m_original = m_disk.Data();
        m_param.pPacketResults = &m_results;
        m_param.nRangeCount = static_cast<uint32_t>(nDiskBytes / MiB);
        m_param.bDirect = 1;
        // One pass per size and direction, as the table counts blocks; the budget's own tests
        // below give it time to spend.
        m_param.packetBudget = PACKET_BUDGET{0.0, 0};
        // Every transfer costs 1 ms unless a test says otherwise.
        SetCost([](MemoryBlockDevice::Op, uint64_t, uint64_t) { return uint64_t(1); });
    }

    void SetCost(std::function<uint64_t(MemoryBlockDevice::Op, uint64_t, uint64_t)> fnCost) {
        m_fnCost = std::move(fnCost);
        m_disk.SetTransferHook([this](MemoryBlockDevice::Op eOp, uint64_t nOffset, uint64_t nBytes) {
            m_transfers.push_back({eOp, nOffset, nBytes});
            m_clock.Advance(m_fnCost(eOp, nOffset, nBytes));
            if (m_fnHook)
                m_fnHook(eOp, nOffset, nBytes);
        });
    }
    void Run() { SpeedTestThread(m_param, m_medium, m_recorder, m_control, m_clock); }
    bool DiskUnchanged() const { return m_disk.Data() == m_original; }
    int WritesOfSize(uint64_t nBytes) const {
        int n = 0;
        for (const auto& t : m_transfers)
            n += t.eOp == MemoryBlockDevice::OpWrite && t.nBytes == nBytes;
        return n;
    }
    struct TRANSFER {
        MemoryBlockDevice::Op eOp;
        uint64_t nOffset;
        uint64_t nBytes;
    };
    MemoryBlockDevice m_disk;
    CMemoryMedium m_medium;
    std::vector<uint8_t> m_original;
    CTestClock m_clock;
    CRecorder m_recorder;
    SpeedTestParam m_param;
    PACKET_RESULTS m_results;
    CRunControl m_control;
    std::vector<TRANSFER> m_transfers;
    std::function<uint64_t(MemoryBlockDevice::Op, uint64_t, uint64_t)> m_fnCost;
    std::function<void(MemoryBlockDevice::Op, uint64_t, uint64_t)> m_fnHook;
};

TEST(SpeedTable, SizesLabelsAndBlocks) {
    const uint32_t blocks[PACKET_COUNT] = {64, 32, 16, 8, 4, 2, 1, 1, 1, 1};
    for (int i = 0; i < PACKET_COUNT; ++i) {
        EXPECT_EQ(g_packetSizes[i].nBytes, 8192u << i);
        EXPECT_EQ(BlocksPerPass(g_packetSizes[i].nBytes), blocks[i]) << i;
    }
    EXPECT_STREQ(g_packetSizes[0].pszReportLabel, "8k Bytes");
    EXPECT_STREQ(g_packetSizes[7].pszChartLabel, "1M");
    EXPECT_STREQ(g_packetSizes[9].pszReportLabel, "4M Bytes");
}

// The worked figures: per-block times divide whole clock ticks, here milliseconds.
TEST(SpeedEngine, DirectRunGivesWorkedFiguresAndLeavesDiskUnchanged) {
    CSpeedRig t;
    bool bRangeStarted = false;
    t.SetCost([&](MemoryBlockDevice::Op eOp, uint64_t nOffset, uint64_t nBytes) -> uint64_t {
        bool bRead = eOp == MemoryBlockDevice::OpRead;
        if (bRangeStarted)
            return 125;
        if (nBytes == 8192) // the whole pass is charged to its first block
            return nOffset == 0 ? (bRead ? 100 : 200) : 0;
        if (nBytes == 4 * MiB)
            return bRead ? 400 : 800;
        if (nBytes == 65536)
            return 0;
        return bRead ? 10 : 20;
    });
    t.m_recorder.m_fnOnProgress = [&](CSpeedTestReceiver::ProgressKind eKind, uint32_t nIndex) {
        if (eKind == CSpeedTestReceiver::PacketDone && nIndex == 9)
            bRangeStarted = true;
    };
    t.Run();

    EXPECT_DOUBLE_EQ(t.m_results.Read(0), 8.192);                 // 100 ms / 64 blocks = 1 ms per block
    EXPECT_DOUBLE_EQ(t.m_results.Write(0), 8192.0 / 3.0 * 0.001); // 200 / 64 = 3 ms
    EXPECT_DOUBLE_EQ(t.m_results.Read(9), 10.48576);              // 4 MiB in 400 ms
    EXPECT_DOUBLE_EQ(t.m_results.Write(9), 4194304.0 / 800 * 0.001);
    EXPECT_DOUBLE_EQ(t.m_results.Read(6), 524288.0 / 10 * 0.001); // 512k: one block of 10 ms
    EXPECT_DOUBLE_EQ(t.m_results.Write(6), 524288.0 / 20 * 0.001);
    EXPECT_DOUBLE_EQ(t.m_results.Read(3), 65.536) << "a pass below one tick counts as one tick";
    ASSERT_TRUE(t.m_param.pRangeRead && t.m_param.pRangeWrite);
    EXPECT_EQ(t.m_param.nRangeArrayCount, 8u);
    for (uint32_t k = 0; k < 8; ++k) {
        EXPECT_DOUBLE_EQ(t.m_param.pRangeRead[k], 8.0) << k;
        EXPECT_DOUBLE_EQ(t.m_param.pRangeWrite[k], 8.0) << k;
    }

    std::vector<EVENT> expected;
    for (uint32_t i = 0; i < 10; ++i)
        expected.push_back({'p', i});
    for (uint32_t k = 0; k < 8; ++k)
        expected.push_back({'r', k});
    expected.push_back({'d', 0});
    EXPECT_EQ(t.m_recorder.m_events, expected);
    EXPECT_TRUE(t.DiskUnchanged());
    // Direct mode reads before it writes, and every range step writes where it read.
    EXPECT_EQ(t.m_transfers.front().eOp, MemoryBlockDevice::OpRead);
    const auto& last = t.m_transfers.back();
    EXPECT_EQ(last.eOp, MemoryBlockDevice::OpWrite);
    EXPECT_EQ(last.nOffset, 7 * MiB);
    EXPECT_EQ(last.nBytes, MiB);
}

// Each packet size runs for the budget's time or bytes, whichever comes first, over fresh data
// (one pass after another from offset 0), never past the disk's end; direct mode writes back a
// leading part of what it read, where it read it; each figure is its bytes over their time.
TEST(SpeedEngine, PacketSizesSpendTheirBudgetOverFreshData) {
    struct {
        const char* pszCase;
        PACKET_BUDGET budget;
        uint64_t nReadMs, nWriteMs; // per transfer
        int nIndex;                 // packet size looked at
        uint64_t nReadBytes, nWriteBytes;
    } cases[] = {
        // 8k: a pass of 64 blocks takes 64 ms; the second pass reaches 100 ms.
        {"time ends it", {0.1, 64 * MiB}, 1, 1, 0, 1 * MiB, 1 * MiB},
        {"bytes end it", {10.0, 2 * MiB}, 1, 1, 0, 2 * MiB, 2 * MiB},
        {"one pass is more than the bytes", {10.0, 2 * MiB}, 1, 1, 9, 4 * MiB, 4 * MiB},
        {"the disk ends it", {10.0, 64 * MiB}, 1, 1, 6, 8 * MiB, 8 * MiB},
        {"slow writes put back only part", {0.1, 64 * MiB}, 1, 40, 7, 8 * MiB, 3 * MiB},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        CSpeedRig t;
        t.m_param.packetBudget = c.budget;
        t.m_param.bRangeTest = 0;
        t.SetCost([&](MemoryBlockDevice::Op eOp, uint64_t, uint64_t) {
            return eOp == MemoryBlockDevice::OpRead ? c.nReadMs : c.nWriteMs;
        });
        t.Run();
        ASSERT_EQ(t.m_recorder.DoneCode(), 0u);
        EXPECT_TRUE(t.DiskUnchanged());
        const PACKET_RESULTS& r = t.m_results;
        EXPECT_EQ(r.nReadBytes[c.nIndex], c.nReadBytes);
        EXPECT_EQ(r.nWriteBytes[c.nIndex], c.nWriteBytes);
        const double dBlock = g_packetSizes[c.nIndex].nBytes;
        EXPECT_DOUBLE_EQ(r.Read(c.nIndex), dBlock / double(c.nReadMs) * 0.001);
        EXPECT_DOUBLE_EQ(r.Write(c.nIndex), dBlock / double(c.nWriteMs) * 0.001);

        // The transfers of that size: reads walk on from 0 block by block, then the writes put
        // the same blocks back in the same order.
        std::vector<uint64_t> reads, writes;
        for (const auto& x : t.m_transfers)
            if (x.nBytes == dBlock)
                (x.eOp == MemoryBlockDevice::OpRead ? reads : writes).push_back(x.nOffset);
        ASSERT_EQ(reads.size() * uint64_t(dBlock), c.nReadBytes);
        ASSERT_EQ(writes.size() * uint64_t(dBlock), c.nWriteBytes);
        for (size_t k = 0; k < reads.size(); ++k)
            EXPECT_EQ(reads[k], k * uint64_t(dBlock)) << k;
        EXPECT_TRUE(std::equal(writes.begin(), writes.end(), reads.begin()));
    }
}

// A sector that does not read past a size's first pass ends that size's reads there (and its
// write-back puts back only what was read); the full range test then names the error.
TEST(SpeedEngine, UnreadableSectorPastTheFirstPassIsLeftToTheRangeTest) {
    CSpeedRig t;
    t.m_param.packetBudget = PACKET_BUDGET{10.0, 64 * MiB};
    t.m_disk.AddBadSectors(5 * 2048 + 5, 1, MemoryBlockDevice::FailRead);
    t.Run();
    EXPECT_EQ(t.m_recorder.Count('p'), PACKET_COUNT);
    EXPECT_EQ(t.m_results.nReadBytes[0], 5 * MiB);
    EXPECT_EQ(t.m_results.nWriteBytes[0], 5 * MiB);
    EXPECT_EQ(t.m_results.nReadBytes[9], 4 * MiB) << "the first 4M pass stops short of it";
    EXPECT_EQ(t.m_recorder.Count('r'), 5);
    EXPECT_EQ(t.m_recorder.DoneCode(), uint32_t(EIO));
    EXPECT_TRUE(t.DiskUnchanged());
}

// File mode writes "TMP.DAT" for the budget and reads back what it wrote; a file system that
// fills up ends the writes after their last whole pass, and only a card full before the first
// pass fails the run.
TEST(SpeedEngine, FileModeStopsWritingWhenTheCardIsFull) {
    struct {
        const char* pszCase;
        uint64_t nRoom;
        uint32_t nCode;
        uint64_t nWritten8k; // bytes timed for 8k
    } cases[] = {
        {"room for the budget", 8 * MiB, 0, 8 * MiB},
        {"full after 5 MiB and a bit", 5 * MiB + 4096, 0, 5 * MiB},
        {"full before the first pass", 256 * 1024, ENOSPC, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        CSpeedRig t;
        t.m_param.bDirect = 0;
        t.m_param.bRangeTest = 0;
        t.m_param.packetBudget = PACKET_BUDGET{10.0, 8 * MiB};
        t.m_medium.m_nFileRoom = c.nRoom;
        t.Run();
        EXPECT_EQ(t.m_recorder.DoneCode(), c.nCode);
        EXPECT_EQ(t.m_results.nWriteBytes[0], c.nWritten8k);
        EXPECT_EQ(t.m_results.nReadBytes[0], c.nWritten8k);
        if (c.nCode == 0) {
            EXPECT_GT(t.m_results.Read(9), 0.0);
            EXPECT_FALSE(t.m_medium.m_bFileExists);
        }
    }
}

// The result record speaks of the run that ended: a run without the range test does not pass off
// the last run's range (which the arrays still hold) as its own, and a stop or a failure says so.
TEST(SpeedEngine, ResultRecordIsThatOfTheRunThatEnded) {
    CSpeedRig t;
    t.Run();
    SPEED_RESULT r = MakeSpeedResult(t.m_param, t.m_recorder.DoneCode(), false, false, 8, "");
    EXPECT_TRUE(r.bHaveRange);
    EXPECT_EQ(r.rangeWrite.size(), 8u);
    EXPECT_EQ(SpeedEndLine(r), "Speed test finished.");

    t.m_param.bRangeTest = 0;
    t.m_disk.AddBadSectors(0, 1, MemoryBlockDevice::FailRead);
    CRunControl control;
    SpeedTestThread(t.m_param, t.m_medium, t.m_recorder, control, t.m_clock);
    ASSERT_TRUE(t.m_param.pRangeRead) << "the page still shows the last range";
    r = MakeSpeedResult(t.m_param, t.m_recorder.DoneCode(), false, false, 8, "");
    EXPECT_FALSE(r.bHaveRange);
    EXPECT_TRUE(r.rangeRead.empty());
    EXPECT_NE(SpeedResultJson(r).find("\"range\":null"), std::string::npos);
    EXPECT_EQ(SpeedEndLine(r), "Error occurred while testing, code 5: Input/output error");
    for (const std::string& strLine : SpeedResultLines(r))
        EXPECT_EQ(strLine.find("Full range"), std::string::npos) << strLine;

    r = MakeSpeedResult(t.m_param, 0, true, false, 8, "");
    EXPECT_EQ(SpeedEndLine(r), kSpeedStoppedLine);
    EXPECT_NE(SpeedResultJson(r).find("\"stopped\":true,\"code\":0,\"error\":\"\"}"), std::string::npos);
}

// The figures the card classes are judged on are those of the run that just ended: a run without
// the range test has no sequential write figure, though the page still shows the last range, and
// an earlier run's random-transfer result is gone.
TEST(SpeedEngine, ClassFiguresAreThoseOfTheRunThatEnded) {
    CSpeedRig t;
    t.SetCost([](MemoryBlockDevice::Op, uint64_t, uint64_t) { return uint64_t(125); });
    t.Run();
    EXPECT_NEAR(t.m_param.figures.dSeqWriteMean, 8.0 * 1.048576, 1e-9); // 1 MiB per 125 ms
    EXPECT_NEAR(t.m_param.figures.dSeqWriteMin, 8.0 * 1.048576, 1e-9);
    EXPECT_LT(t.m_param.figures.dReadIopsQ1, 0.0);

    t.m_param.bRangeTest = 0;
    t.m_param.randomIoResult.strError = "from the run before";
    t.m_param.randomIoResult.dIops[RIO_READ_Q1] = 1500.0;
    CRunControl control;
    SpeedTestThread(t.m_param, t.m_medium, t.m_recorder, control, t.m_clock);
    EXPECT_LT(t.m_param.figures.dSeqWriteMean, 0.0);
    EXPECT_LT(t.m_param.figures.dSeqWriteMin, 0.0);
    EXPECT_LT(t.m_param.figures.dReadIopsQ1, 0.0);
    EXPECT_EQ(t.m_param.randomIoResult.strError, "");
    EXPECT_DOUBLE_EQ(t.m_param.pRangeWrite[0], 8.0);
}

// Without a clock of its own the run is timed by its control's clock, in nanoseconds, and it keeps
// the control's progress snapshot current at every event and idle once done.
TEST(SpeedEngine, RunsOnTheControlsClockAndKeepsItsProgress) {
    CSpeedRig t;
    CFakeRunClock runClock;
    CRunControl control(runClock);
    t.SetCost([](MemoryBlockDevice::Op, uint64_t, uint64_t) { return uint64_t(0); });
    t.m_fnHook = [&](MemoryBlockDevice::Op eOp, uint64_t, uint64_t nBytes) {
        // 8k blocks: 1 ms each; a range MiB: 2 ms to read, 4 ms to write back.
        if (nBytes == MiB && t.m_recorder.Count('p') == PACKET_COUNT)
            runClock.Advance(std::chrono::milliseconds(eOp == MemoryBlockDevice::OpRead ? 2 : 4));
        else if (nBytes == 8192)
            runClock.Advance(std::chrono::milliseconds(1));
    };
    std::vector<std::string> seen;
    t.m_recorder.m_fnOnProgress = [&](CSpeedTestReceiver::ProgressKind, uint32_t) {
        const RUN_PROGRESS& p = control.Progress();
        seen.push_back(std::to_string(p.nAction) + ":" + std::to_string(p.nPosition) + ":" +
                       std::to_string(p.nPercent));
    };
    SpeedTestThread(t.m_param, t.m_medium, t.m_recorder, control);

    EXPECT_DOUBLE_EQ(t.m_results.Read(0), 8.192);
    EXPECT_DOUBLE_EQ(t.m_results.Write(0), 8.192);
    ASSERT_TRUE(t.m_param.pRangeRead);
    EXPECT_DOUBLE_EQ(t.m_param.pRangeRead[3], 500.0);
    EXPECT_DOUBLE_EQ(t.m_param.pRangeWrite[3], 250.0);
    EXPECT_EQ(runClock.Slept(), std::chrono::milliseconds(2 * 64 + 8 * 6))
        << "only the transfers moved the clock";
    ASSERT_EQ(seen.size(), 18u);
    EXPECT_EQ(seen[0], "1:1:10");
    EXPECT_EQ(seen[9], "1:10:100");
    EXPECT_EQ(seen[10], "2:1:12");
    EXPECT_EQ(seen[17], "2:8:100");
    EXPECT_EQ(control.Progress().nAction, SPEED_ACTION_IDLE);
    EXPECT_EQ(t.m_recorder.m_events.back(), (EVENT{'d', 0}));
}

// A stretch is named slow only when it is slow twice: positions that stalled once (the machine,
// not the card) keep their second, normal rate; a stretch slow every time is named.
TEST(SpeedEngine, SlowStretchIsNamedOnlyWhenSlowTwice) {
    CSpeedRig t(32 * MiB);
    std::vector<int> timings(32);
    t.SetCost([&](MemoryBlockDevice::Op, uint64_t nOffset, uint64_t nBytes) -> uint64_t {
        if (nBytes != MiB || t.m_recorder.Count('p') != PACKET_COUNT)
            return 1;
        const uint64_t k = nOffset / MiB;
        const int nTiming = timings[k]++; // read and write back alternate: 0, 1 first; 2, 3 again
        if (k >= 8 && k <= 11 && nTiming < 2)
            return 2000; // a stall on the first timing only
        if (k >= 20 && k <= 27)
            return 100;
        return 10;
    });
    t.Run();

    ASSERT_EQ(t.m_recorder.DoneCode(), 0u);
    SPEED_STATISTICS stats;
    ASSERT_TRUE(ComputeSpeedStatistics(t.m_param.pRangeRead.get(), t.m_param.pRangeWrite.get(), 32, stats));
    ASSERT_EQ(stats.SlowRegions.size(), 2u);
    for (const SLOW_REGION& r : stats.SlowRegions) {
        EXPECT_EQ(r.nFirstMiB, 20u);
        EXPECT_EQ(r.nLastMiB, 27u);
    }
    EXPECT_EQ(timings[9], 4) << "the stalled stretch was timed again";
    EXPECT_EQ(timings[30], 2) << "the rest only once";
    EXPECT_TRUE(t.DiskUnchanged());
}

// A stop requested before the worker reaches its first check point is not lost: the run never
// clears its control, so it ends at once without touching the medium.
TEST(SpeedEngine, StopRequestedBeforeTheRunStartsIsKept) {
    CSpeedRig t;
    t.m_control.RequestStop();
    t.Run();
    EXPECT_EQ(t.m_recorder.m_events, (std::vector<EVENT>{{'d', 0}}));
    EXPECT_TRUE(t.m_transfers.empty());
    EXPECT_TRUE(t.m_control.StopRequested());
}

TEST(SpeedEngine, FileModeWritesThenReadsTmpDatAndLeavesDiskToTheRangeTest) {
    CSpeedRig t;
    t.m_param.bDirect = 0;
    t.m_param.bRangeTest = 0;
    t.Run();
    EXPECT_EQ(t.m_recorder.DoneCode(), 0u);
    EXPECT_EQ(t.m_recorder.Count('p'), 10);
    EXPECT_TRUE(t.m_transfers.empty());
    std::vector<std::string> expected;
    for (int i = 0; i < 10; ++i)
        expected.insert(expected.end(), {"open-w", "open-r", "delete"});
    expected.push_back("delete");
    EXPECT_EQ(t.m_medium.m_log, expected);
    EXPECT_FALSE(t.m_medium.m_bFileExists);
    for (int i = 0; i < PACKET_COUNT; ++i) {
        EXPECT_GT(t.m_results.Read(i), 0.0) << i;
        EXPECT_GT(t.m_results.Write(i), 0.0) << i;
    }
    EXPECT_FALSE(t.m_param.pRangeRead);
}

TEST(SpeedEngine, EmptyRangeAllocatesNothingAndEndsNormally) {
    CSpeedRig t;
    t.m_param.nRangeCount = 0;
    t.Run();
    EXPECT_TRUE(t.m_param.pRangeRead);
    EXPECT_TRUE(t.m_param.pRangeWrite);
    EXPECT_EQ(t.m_param.nRangeArrayCount, 0u);
    EXPECT_EQ(t.m_recorder.Count('r'), 0);
    EXPECT_EQ(t.m_recorder.m_events.back(), (EVENT{'d', 0}));
    EXPECT_EQ(t.m_transfers.size(), 2u * (64 + 32 + 16 + 8 + 4 + 2 + 1 + 1 + 1 + 1));
}

// Each check point: the run ends with a single done(0), nothing is written after the request and
// the disk keeps its contents.
TEST(SpeedEngine, StopAtEachCheckPoint) {
    struct {
        const char* pszPoint;
        std::function<void(CSpeedRig&)> fnArm;
        int nPacketEvents;
        int nRangeEvents;
        std::function<void(CSpeedRig&)> fnCheck;
    } cases[] = {
        {"before packet size 4",
         [](CSpeedRig& t) {
             t.m_recorder.m_fnOnProgress = [&t](CSpeedTestReceiver::ProgressKind e, uint32_t i) {
                 if (e == CSpeedTestReceiver::PacketDone && i == 3)
                     t.m_control.RequestStop();
             };
         },
         4, 0,
         [](CSpeedRig& t) {
             EXPECT_EQ(t.m_transfers.back().nBytes, 65536u);
             EXPECT_EQ(t.m_results.Read(4), 0.0);
         }},
        {"between read and write of 64k",
         [](CSpeedRig& t) {
             t.m_fnHook = [&t](MemoryBlockDevice::Op e, uint64_t, uint64_t n) {
                 if (e == MemoryBlockDevice::OpRead && n == 65536)
                     t.m_control.RequestStop();
             };
         },
         3, 0,
         [](CSpeedRig& t) {
             EXPECT_EQ(t.WritesOfSize(65536), 0);
             EXPECT_GT(t.m_results.Read(3), 0.0);
             EXPECT_EQ(t.m_results.Write(3), 0.0);
         }},
        {"before range position 3",
         [](CSpeedRig& t) {
             t.m_recorder.m_fnOnProgress = [&t](CSpeedTestReceiver::ProgressKind e, uint32_t i) {
                 if (e == CSpeedTestReceiver::RangeDone && i == 2)
                     t.m_control.RequestStop();
             };
         },
         10, 3,
         [](CSpeedRig& t) {
             EXPECT_GT(t.m_param.pRangeWrite[2], 0.0);
             EXPECT_EQ(t.m_param.pRangeRead[3], 0.0);
             EXPECT_EQ(t.m_param.pRangeWrite[3], 0.0);
         }},
        {"between range read and write at position 5",
         [](CSpeedRig& t) {
             t.m_recorder.m_fnOnProgress = [&t](CSpeedTestReceiver::ProgressKind e, uint32_t i) {
                 if (e == CSpeedTestReceiver::RangeDone && i == 4)
                     t.m_fnHook = [&t](MemoryBlockDevice::Op op, uint64_t, uint64_t) {
                         if (op == MemoryBlockDevice::OpRead)
                             t.m_control.RequestStop();
                     };
             };
         },
         10, 5,
         [](CSpeedRig& t) {
             EXPECT_GT(t.m_param.pRangeRead[5], 0.0);
             EXPECT_EQ(t.m_param.pRangeWrite[5], 0.0);
             EXPECT_EQ(t.m_transfers.back().eOp, MemoryBlockDevice::OpRead);
             EXPECT_EQ(t.m_transfers.back().nOffset, 5 * MiB);
         }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.pszPoint);
        CSpeedRig t;
        c.fnArm(t);
        t.Run();
        EXPECT_EQ(t.m_recorder.Count('d'), 1);
        EXPECT_EQ(t.m_recorder.m_events.back(), (EVENT{'d', 0}));
        EXPECT_EQ(t.m_recorder.Count('p'), c.nPacketEvents);
        EXPECT_EQ(t.m_recorder.Count('r'), c.nRangeEvents);
        EXPECT_TRUE(t.DiskUnchanged());
        c.fnCheck(t);
    }
}

TEST(SpeedEngine, DoneCodes) {
    struct {
        const char* pszCase;
        std::function<void(CSpeedRig&)> fnArm;
        uint32_t nCode;
        int nErrno;
        int nPacketEvents;
        int nRangeEvents;
    } cases[] = {
        // Only the first of 64 blocks fails: the whole pass fails, not only when the last does.
        {"first 8k block unreadable",
         [](CSpeedRig& t) { t.m_disk.AddBadSectors(0, 1, MemoryBlockDevice::FailRead); }, EIO, EIO, 0, 0},
        {"the 1M write fails",
         [](CSpeedRig& t) { t.m_disk.AddBadSectors(1500, 1, MemoryBlockDevice::FailWrite); }, EIO, EIO, 7, 0},
        {"short 8k read in mid pass", [](CSpeedRig& t) { t.m_disk.SetShortReadAt(4096 + 8192 * 10); }, EIO,
         EIO, 0, 0},
        {"disk cannot be opened for a pass", [](CSpeedRig& t) { t.m_medium.m_nDiskOpensAllowed = 0; }, EACCES,
         EACCES, 0, 0},
        {"disk cannot be opened for the range", [](CSpeedRig& t) { t.m_medium.m_nDiskOpensAllowed = 20; },
         SPEED_DONE_NO_DISK, EACCES, 10, 0},
        {"range read fails at 5 MiB",
         [](CSpeedRig& t) { t.m_disk.AddBadSectors(5 * 2048 + 100, 1, MemoryBlockDevice::FailRead); }, EIO,
         EIO, 10, 5},
        {"range write fails at 6 MiB",
         [](CSpeedRig& t) { t.m_disk.AddBadSectors(6 * 2048, 1, MemoryBlockDevice::FailWrite); }, EIO, EIO,
         10, 6},
        {"disk vanishes in the range", [](CSpeedRig& t) { t.m_disk.VanishAfter(2 * 130 + 2 * 3); }, ENXIO,
         ENXIO, 10, 3},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        CSpeedRig t;
        c.fnArm(t);
        t.Run();
        EXPECT_EQ(t.m_recorder.Count('d'), 1);
        EXPECT_EQ(t.m_recorder.DoneCode(), c.nCode);
        EXPECT_EQ(t.m_param.nErrno, c.nErrno);
        EXPECT_EQ(t.m_recorder.Count('p'), c.nPacketEvents);
        EXPECT_EQ(t.m_recorder.Count('r'), c.nRangeEvents);
        if (c.nRangeEvents > 0) {
            // Earlier positions keep their figures, later ones stay 0.0.
            EXPECT_GT(t.m_param.pRangeRead[c.nRangeEvents - 1], 0.0);
            EXPECT_EQ(t.m_param.pRangeWrite[c.nRangeEvents], 0.0);
            EXPECT_EQ(t.m_param.pRangeWrite[7], 0.0);
        }
        if (c.nErrno != ENXIO) { // a vanished device leaves nothing to compare
            EXPECT_TRUE(t.DiskUnchanged());
        }
    }
}

// A medium that ends inside its last stated MiB: what was read goes back to where it came from,
// and the run ends normally.
TEST(SpeedEngine, ShortRangeReadWritesBackOnlyWhatWasRead) {
    CSpeedRig t;
    t.m_disk.SetShortReadAt(6 * MiB + 512 * 1024);
    t.Run();
    EXPECT_EQ(t.m_recorder.m_events.back(), (EVENT{'d', 0}));
    EXPECT_EQ(t.m_recorder.Count('r'), 7);
    EXPECT_TRUE(t.DiskUnchanged());
    const auto& last = t.m_transfers.back();
    EXPECT_EQ(last.eOp, MemoryBlockDevice::OpWrite);
    EXPECT_EQ(last.nOffset, 6 * MiB);
    EXPECT_EQ(last.nBytes, 512u * 1024);
    EXPECT_DOUBLE_EQ(t.m_param.pRangeRead[6], 0.5 * 1000.0); // half a MiB in 1 ms
    EXPECT_EQ(t.m_param.pRangeRead[7], 0.0);
}

TEST(SpeedStatistics, MinMaxMean) {
    const double read[] = {8.0, 12.0, 0.0, 4.0};
    const double write[] = {2.0, 6.0, 1.0, 3.0};
    SPEED_STATISTICS s;
    ASSERT_TRUE(ComputeSpeedStatistics(read, write, 4, s));
    EXPECT_EQ(s.dMaxRead, 12.0);
    EXPECT_EQ(s.dMinRead, 0.0);
    EXPECT_EQ(s.dAvgRead, 6.0);
    EXPECT_EQ(s.dMaxWrite, 6.0);
    EXPECT_EQ(s.dMinWrite, 1.0);
    EXPECT_EQ(s.dAvgWrite, 3.0);

    ASSERT_TRUE(ComputeSpeedStatistics(read, write, 0, s));
    EXPECT_EQ(s.dMinRead, 0.0);
    EXPECT_EQ(s.dAvgWrite, 0.0);
    s.dMaxRead = 9.0;
    EXPECT_FALSE(ComputeSpeedStatistics(nullptr, write, 4, s));
    EXPECT_EQ(s.dMaxRead, 9.0);
}

} // namespace
