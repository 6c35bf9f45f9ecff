#include "speed/SpeedTest.h"

#include "capacity/Verdict.h"
#include "common/SlowRegions.h"
#include "common/Units.h"
#include "device/Journal.h"
#include "device/PosixBlockDevice.h"
#include "speed/CPacketFile.h"
#include "speed/CSteadySpeedClock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The range test moves one MiB per position.
constexpr uint64_t kRangeStep = kMiB;

// A code the owner can tell from a normal end (0) and that the page logs (greater than 1).
uint32_t DoneCode(int nErrno) {
    return nErrno > 1 ? static_cast<uint32_t>(nErrno) : EIO;
}

double TicksToMs(uint64_t nTicks, const CSpeedClock& clock) {
    // A time below the clock's resolution counts as one tick rather than dividing by zero.
    if (nTicks == 0)
        nTicks = 1;
    return static_cast<double>(nTicks) * 1000.0 / static_cast<double>(clock.TicksPerSecond());
}

} // namespace

uint32_t BlocksPerPass(uint32_t nPacketBytes) {
    uint32_t n = nPacketBytes ? 524288u / nPacketBytes : 1;
    return n <= 1 ? 1 : n;
}

double PacketSpeed(uint64_t nBytes, uint64_t nTicks, const CSpeedClock& clock) {
    return static_cast<double>(nBytes) / TicksToMs(nTicks, clock) * 0.001;
}

double RangeSpeed(uint64_t nBytes, uint64_t nTicks, const CSpeedClock& clock) {
    return 1000.0 / TicksToMs(nTicks, clock) *
           (static_cast<double>(nBytes) / static_cast<double>(kRangeStep));
}

PACKET_PHASE MeasurePacketPhase(uint32_t nPacketBytes, PassDirection eDirection, CSpeedMedium& medium,
                                bool bDirect, uint8_t* pBuffer, uint64_t nMaxPasses,
                                const PACKET_BUDGET& budget, CSpeedClock& clock) {
    PACKET_PHASE phase;
    const bool bRead = eDirection == PassRead;
    std::unique_ptr<BlockDevice> pTarget =
        bDirect ? medium.OpenDisk(phase.nErrno) : medium.OpenPacketFile(!bRead, phase.nErrno);
    if (!pTarget) {
        if (phase.nErrno == 0)
            phase.nErrno = ENODEV;
        phase.nResult = PASS_OPEN_FAILED;
        return phase;
    }
    const uint32_t nBlocks = BlocksPerPass(nPacketBytes);
    const uint64_t nPassBytes = uint64_t(nPacketBytes) * nBlocks;
    // The first pass runs whatever the size (a disk too small for it fails it, as it always did).
    if (bDirect)
        nMaxPasses = std::min(nMaxPasses, std::max<uint64_t>(1, pTarget->Size() / nPassBytes));
    const double dMinTicks = budget.dMinSeconds * static_cast<double>(clock.TicksPerSecond());
    while (phase.nPasses < std::max<uint64_t>(1, nMaxPasses)) {
        if (phase.nPasses > 0 && (static_cast<double>(phase.nTicks) >= dMinTicks ||
                                  phase.nPasses * nPassBytes >= budget.nMaxBytes))
            break;
        const uint64_t nBase = phase.nPasses * nPassBytes;
        int nFailErrno = 0;
        const uint64_t t0 = clock.Now();
        for (uint32_t k = 0; k < nBlocks; ++k) {
            const uint64_t nOffset = nBase + uint64_t(k) * nPacketBytes;
            uint8_t* pSlot = bDirect ? pBuffer + nOffset : pBuffer;
            IoResult r = bRead ? pTarget->Read(nOffset, pSlot, nPacketBytes)
                               : pTarget->Write(nOffset, pSlot, nPacketBytes);
            if (!r.Complete(nPacketBytes)) {
                // Any failed or short block voids the pass; a short one carries no errno of its own.
                nFailErrno = r.nErrno ? r.nErrno : EIO;
                break;
            }
        }
        const uint64_t t1 = clock.Now();
        if (nFailErrno) {
            // The card is full: the whole passes before say how fast it wrote.
            if (!bDirect && !bRead && nFailErrno == ENOSPC && phase.nPasses > 0)
                break;
            // A sector that does not read past the first pass: the passes before say how fast the
            // card reads, and the full range test, which reads every MiB, names the place. Only
            // what was read is written back.
            if (bRead && phase.nPasses > 0)
                break;
            phase.nErrno = nFailErrno;
            phase.nResult = bRead ? PASS_READ_FAILED : PASS_WRITE_FAILED;
            break;
        }
        phase.nTicks += t1 - t0;
        phase.nBlocks += nBlocks;
        ++phase.nPasses;
    }
    pTarget.reset();
    if (phase.nResult == PASS_OK && !bDirect && bRead)
        medium.DeletePacketFile();
    return phase;
}

double PhaseSpeed(uint32_t nPacketBytes, const PACKET_PHASE& phase, const CSpeedClock& clock) {
    return PacketSpeed(nPacketBytes, phase.nBlocks ? phase.nTicks / phase.nBlocks : 0, clock);
}

namespace {

void ReportStep(RUN_PROGRESS& progress, int nAction, uint64_t nDone, uint64_t nTotal) {
    progress.nAction = nAction;
    progress.nPosition = nDone;
    progress.nPercent = nTotal ? static_cast<int>(nDone * 100 / nTotal) : 100;
}

// The one exit of a run: the class figures are settled and the snapshot goes idle before the
// owner hears of the end.
class CDoneGuard : public CSpeedTestReceiver {
  public:
    CDoneGuard(SpeedTestParam& param, CSpeedTestReceiver& receiver, RUN_PROGRESS& progress)
        : m_param(param), m_receiver(receiver), m_progress(progress) {}
    void OnSpeedProgress(ProgressKind eKind, uint32_t nIndex) override {
        m_receiver.OnSpeedProgress(eKind, nIndex);
    }
    void OnSpeedDone(uint32_t nCode) override {
        SettleFigures();
        m_progress.nAction = SPEED_ACTION_IDLE;
        m_receiver.OnSpeedDone(nCode);
    }

  private:
    void SettleFigures() {
        SpeedTestParam& p = m_param;
        p.figures = SPEED_FIGURES();
        if (p.bRangeRan)
            ComputeSequentialWrite(p.pRangeWrite.get(), p.nRangeArrayCount, p.figures);
        TakeRandomIoFigures(p.randomIoResult, p.figures);
        p.card = ReadCardRegisters(p.strDrive);
        RememberCardSpeedFigures(p.card, p.figures);
    }

    SpeedTestParam& m_param;
    CSpeedTestReceiver& m_receiver;
    RUN_PROGRESS& m_progress;
};

// Packet test; false when it ended the run (stop or failure, OnSpeedDone already sent).
bool RunPacketTest(SpeedTestParam& param, CSpeedMedium& medium, CSpeedTestReceiver& receiver,
                   CRunControl& control, CSpeedClock& clock) {
    const bool bDirect = param.bDirect == 1;
    const PACKET_BUDGET& budget = param.packetBudget;
    PACKET_RESULTS& results = *param.pPacketResults;
    ReportStep(control.Progress(), SPEED_ACTION_PACKETS, 0, PACKET_COUNT);
    // Direct mode keeps what its reads found until it is written back: room for the budget's
    // bytes (whole passes of the largest size). Touched once here, so that no timed read pays for
    // the memory's first use.
    const uint64_t nLargestPass = g_packetSizes[PACKET_COUNT - 1].nBytes;
    const uint64_t nWanted = std::min<uint64_t>(budget.nMaxBytes, 1ull << 30);
    const uint64_t nDirectBytes =
        std::max(nLargestPass, (nWanted + nLargestPass - 1) / nLargestPass * nLargestPass);
    AlignedBuffer buffer(bDirect ? nDirectBytes : nLargestPass);
    std::memset(buffer.data(), 0, buffer.size());
    for (int i = 0; i < PACKET_COUNT; ++i) {
        if (control.StopRequested()) {
            receiver.OnSpeedDone(SPEED_DONE_OK);
            return false;
        }
        const uint32_t nBytes = g_packetSizes[i].nBytes;
        const uint64_t nPassBytes = uint64_t(nBytes) * BlocksPerPass(nBytes);
        const uint64_t nRoom = bDirect ? buffer.size() / nPassBytes : UINT64_MAX;
        // The first direction: reads in direct mode, writes of "TMP.DAT" in file mode.
        const PassDirection eFirst = bDirect ? PassRead : PassWrite;
        PACKET_PHASE first =
            MeasurePacketPhase(nBytes, eFirst, medium, bDirect, buffer.data(), nRoom, budget, clock);
        PACKET_PHASE second;
        if (first.nResult == PASS_OK) {
            (bDirect ? results.dRead : results.dWrite)[i] = PhaseSpeed(nBytes, first, clock);
            (bDirect ? results.nReadBytes : results.nWriteBytes)[i] = first.nBlocks * nBytes;
            // Stopping here leaves the medium as it was: nothing of this size was written yet.
            // File mode always reads its file back, so that it is deleted.
            if (bDirect && control.StopRequested()) {
                receiver.OnSpeedDone(SPEED_DONE_OK);
                return false;
            }
            second = MeasurePacketPhase(nBytes, bDirect ? PassWrite : PassRead, medium, bDirect,
                                        buffer.data(), first.nPasses, budget, clock);
            if (second.nResult == PASS_OK) {
                (bDirect ? results.dWrite : results.dRead)[i] = PhaseSpeed(nBytes, second, clock);
                (bDirect ? results.nWriteBytes : results.nReadBytes)[i] = second.nBlocks * nBytes;
            }
        }
        const PACKET_PHASE& failed = first.nResult != PASS_OK ? first : second;
        if (failed.nResult != PASS_OK) {
            param.nErrno = failed.nErrno;
            receiver.OnSpeedDone(DoneCode(failed.nErrno));
            return false;
        }
        ReportStep(control.Progress(), SPEED_ACTION_PACKETS, uint64_t(i) + 1, PACKET_COUNT);
        receiver.OnSpeedProgress(CSpeedTestReceiver::PacketDone, static_cast<uint32_t>(i));
    }
    if (!bDirect)
        medium.DeletePacketFile();
    return true;
}

// One range position timed: read, then the same bytes written back.
struct POSITION_TIMES {
    uint64_t nBytes = 0; // read there; 0: the medium ended before it
    double dRead = 0.0;
    double dWrite = 0.0;
    int nErrno = 0;        // the run ends with it
    bool bStopped = false; // a stop came between the read and the write: the position is unchanged
};

POSITION_TIMES TimePosition(BlockDevice& disk, uint64_t nOffset, uint8_t* pBuffer, CRunControl& control,
                            CSpeedClock& clock) {
    POSITION_TIMES t;
    uint64_t t0 = clock.Now();
    IoResult r = disk.Read(nOffset, pBuffer, kRangeStep);
    uint64_t t1 = clock.Now();
    if (r.nErrno) {
        t.nErrno = r.nErrno;
        return t;
    }
    // A medium that ends before its stated size: what was read is put back and the run ends.
    t.nBytes = r.nDone;
    if (t.nBytes == 0)
        return t;
    t.dRead = RangeSpeed(t.nBytes, t1 - t0, clock);
    if (control.StopRequested()) {
        t.bStopped = true;
        return t;
    }
    t0 = clock.Now();
    IoResult w = disk.Write(nOffset, pBuffer, t.nBytes);
    t1 = clock.Now();
    if (!w.Complete(t.nBytes)) {
        t.nErrno = w.nErrno ? w.nErrno : EIO;
        return t;
    }
    t.dWrite = RangeSpeed(t.nBytes, t1 - t0, clock);
    return t;
}

// After a failed transfer: a card that no longer answers where it answered before has dropped off,
// which the run says rather than an errno.
void NoteIfVanished(SpeedTestParam& param, BlockDevice& disk, int nErrno, uint64_t nOffset,
                    uint64_t nAnswered, uint64_t nMoved) {
    const uint32_t nSector = disk.SectorSize() ? disk.SectorSize() : 512;
    bool bGone = nErrno == ENXIO || nErrno == ENODEV || nErrno == ENOMEDIUM;
    if (!bGone) {
        AlignedBuffer one(nSector);
        bGone = !disk.Read(nAnswered, one.data(), nSector).Complete(nSector);
    }
    if (bGone) {
        param.bVanished = true;
        param.nVanishedSector = nOffset / nSector;
        param.nVanishedAfterBytes = nMoved;
    }
}

void RunRangeTest(SpeedTestParam& param, CSpeedMedium& medium, CDoneGuard& receiver, CRunControl& control,
                  CSpeedClock& clock) {
    int nErrno = 0;
    std::unique_ptr<BlockDevice> pDisk = medium.OpenDisk(nErrno);
    if (!pDisk) {
        param.nErrno = nErrno ? nErrno : ENODEV;
        receiver.OnSpeedDone(SPEED_DONE_NO_DISK);
        return;
    }
    const uint32_t nCount = param.nRangeCount;
    param.pRangeRead = std::make_unique<double[]>(nCount);
    param.pRangeWrite = std::make_unique<double[]>(nCount);
    param.nRangeArrayCount = nCount;
    param.bRangeRan = true;
    AlignedBuffer buffer(kRangeStep);
    ReportStep(control.Progress(), SPEED_ACTION_RANGE, 0, nCount);
    uint64_t nMoved = 0, nAnswered = 0;
    // False when the position ended the run (the receiver has been told).
    auto accept = [&](const POSITION_TIMES& t, uint64_t nOffset) {
        if (t.nErrno)
            NoteIfVanished(param, *pDisk, t.nErrno, nOffset, nAnswered, nMoved);
        nMoved += 2 * t.nBytes;
        if (t.nBytes)
            nAnswered = nOffset;
        if (t.nErrno) {
            param.nErrno = t.nErrno;
            receiver.OnSpeedDone(DoneCode(t.nErrno));
            return false;
        }
        if (t.bStopped) {
            receiver.OnSpeedDone(SPEED_DONE_OK);
            return false;
        }
        return true;
    };

    uint32_t nTimed = 0;
    for (uint32_t k = 0; k < nCount; ++k) {
        if (control.StopRequested()) {
            receiver.OnSpeedDone(SPEED_DONE_OK);
            return;
        }
        const POSITION_TIMES t =
            TimePosition(*pDisk, uint64_t(k) * kRangeStep, buffer.data(), control, clock);
        if (t.nBytes)
            param.pRangeRead[k] = t.dRead;
        if (!accept(t, uint64_t(k) * kRangeStep))
            return;
        if (t.nBytes == 0)
            break;
        param.pRangeWrite[k] = t.dWrite;
        nTimed = k + 1;
        ReportStep(control.Progress(), SPEED_ACTION_RANGE, nTimed, nCount);
        receiver.OnSpeedProgress(CSpeedTestReceiver::RangeDone, k);
        if (t.nBytes < kRangeStep)
            break;
    }
    // A stretch is named slow only when it is slow twice: one timing on a busy machine may be the
    // machine's. Its positions are timed once more and keep the faster rate of the two.
    const std::vector<double> reads(param.pRangeRead.get(), param.pRangeRead.get() + nTimed);
    const std::vector<double> writes(param.pRangeWrite.get(), param.pRangeWrite.get() + nTimed);
    std::vector<bool> again(nTimed);
    for (const SLOW_REGION& region : FindSlowRegions(reads, writes))
        for (uint64_t k = region.nFirstMiB; k <= region.nLastMiB && k < nTimed; ++k)
            again[k] = true;
    for (uint32_t k = 0; k < nTimed; ++k) {
        if (!again[k])
            continue;
        if (control.StopRequested()) {
            receiver.OnSpeedDone(SPEED_DONE_OK);
            return;
        }
        const POSITION_TIMES t =
            TimePosition(*pDisk, uint64_t(k) * kRangeStep, buffer.data(), control, clock);
        if (!accept(t, uint64_t(k) * kRangeStep))
            return;
        param.pRangeRead[k] = std::max(param.pRangeRead[k], t.dRead);
        param.pRangeWrite[k] = std::max(param.pRangeWrite[k], t.dWrite);
    }
    receiver.OnSpeedDone(SPEED_DONE_OK);
}

// The random transfers on the raw disk: the area's data goes to the journal first and comes
// back at the end whatever happened in between. False when the run must end with an error.
bool RunRandomIoDirect(SpeedTestParam& param, CSpeedMedium& medium, CRunControl& control) {
    RANDOM_IO_RESULT& r = param.randomIoResult;
    int nErrno = 0;
    std::unique_ptr<BlockDevice> pDisk = medium.OpenDisk(nErrno);
    if (!pDisk) {
        param.nErrno = nErrno ? nErrno : ENODEV;
        r.strError = std::string("The disk cannot be opened for the random transfer test: ") +
                     std::strerror(param.nErrno);
        return false;
    }
    auto* pPosix = dynamic_cast<PosixBlockDevice*>(pDisk.get());
    uint64_t nOffset = 0;
    uint64_t nBytes = 0;
    PlaceRandomIoArea(pDisk->Size(), param.randomIo.nAreaBytes, nOffset, nBytes);
    const std::string strPath =
        param.strJournalPath.empty() ? JournalPathFor(param.strDrive) : param.strJournalPath;
    std::string strError;
    // An existing journal holds data of an earlier run that was never put back: it must not be
    // mixed with this one's.
    auto pJournal = CJournal::Create(strPath, GetJournalIdentity(param.strDrive, *pDisk), 0, strError);
    if (!pJournal) {
        param.nErrno = EEXIST;
        r.strError = "The random transfer test did not run: " + strError;
        return false;
    }
    JOURNAL_SAVE save = pJournal->Save(*pDisk, nOffset, nBytes);
    bool bOk = true;
    if (save.nErrno) {
        param.nErrno = save.nErrno;
        r.strError = save.bDeviceFailed
                         ? "Saving the test area failed at byte " + std::to_string(save.nFailedOffset) +
                               ": " + std::strerror(save.nErrno)
                         : "The journal " + strPath + " could not be written: " + std::strerror(save.nErrno);
        bOk = false;
    } else {
        RANDOM_IO_PARAMS randomIo = param.randomIo;
        randomIo.nMarkSalt = pJournal->Salt();
        r = MeasureRandomIo(*pDisk, pPosix ? pPosix->Descriptor() : -1, nOffset, nBytes, randomIo, control);
        if (r.nErrno) {
            param.nErrno = r.nErrno;
            bOk = false;
        }
    }
    JOURNAL_RESTORE restore = pJournal->Restore(*pDisk);
    if (!restore.bOk) {
        if (!param.nErrno)
            param.nErrno = EIO;
        r.strError += (r.strError.empty() ? "" : " ") + std::string("Putting back the test area failed: ") +
                      restore.strError + ". The journal stays in " + strPath + ".";
        return false;
    }
    return bOk;
}

// The random transfers inside "TMP.DAT": the file is written in full first, so every read
// lands on written blocks, and deleted at the end.
bool RunRandomIoInFile(SpeedTestParam& param, CSpeedMedium& medium, CRunControl& control) {
    RANDOM_IO_RESULT& r = param.randomIoResult;
    int nErrno = 0;
    std::unique_ptr<BlockDevice> pFile = medium.OpenPacketFile(true, nErrno);
    if (!pFile) {
        param.nErrno = nErrno ? nErrno : ENODEV;
        r.strError = std::string("\"TMP.DAT\" cannot be created for the random transfer test: ") +
                     std::strerror(param.nErrno);
        return false;
    }
    constexpr uint64_t kChunk = 4 * kMiB;
    AlignedBuffer chunk(kChunk);
    std::memset(chunk.data(), 0xA5, kChunk);
    uint64_t nWritten = 0;
    const uint64_t nWanted = param.randomIo.nAreaBytes / 4096 * 4096;
    while (nWritten < nWanted && !control.StopRequested()) {
        const uint64_t n = std::min(kChunk, nWanted - nWritten);
        IoResult w = pFile->Write(nWritten, chunk.data(), n);
        nWritten += w.nDone / 4096 * 4096;
        if (!w.Complete(n)) {
            nErrno = w.nErrno ? w.nErrno : EIO;
            break;
        }
    }
    bool bOk = true;
    if (control.StopRequested()) {
        r.bStopped = true;
    } else if (nErrno && (nErrno != ENOSPC || nWritten < kChunk)) {
        // A full file system still leaves a usable area when some MiB went in.
        param.nErrno = nErrno;
        r.strError = std::string("\"TMP.DAT\" could not be filled for the random transfer test: ") +
                     std::strerror(nErrno);
        bOk = false;
    } else {
        pFile->Flush();
        auto* pPacketFile = dynamic_cast<CPacketFile*>(pFile.get());
        const int nFd = pPacketFile && !pPacketFile->IsBuffered() ? pPacketFile->Descriptor() : -1;
        r = MeasureRandomIo(*pFile, nFd, 0, nWritten, param.randomIo, control);
        if (r.nErrno) {
            param.nErrno = r.nErrno;
            bOk = false;
        }
    }
    pFile.reset();
    medium.DeletePacketFile();
    return bOk;
}

// False when it ended the run (stop or failure, OnSpeedDone already sent).
bool RunRandomIoTest(SpeedTestParam& param, CSpeedMedium& medium, CSpeedTestReceiver& receiver,
                     CRunControl& control) {
    param.randomIoResult = RANDOM_IO_RESULT();
    if (control.StopRequested()) {
        receiver.OnSpeedDone(SPEED_DONE_OK);
        return false;
    }
    ReportStep(control.Progress(), SPEED_ACTION_RANDOM, 0, 1);
    const bool bOk = param.bDirect == 1 ? RunRandomIoDirect(param, medium, control)
                                        : RunRandomIoInFile(param, medium, control);
    if (!bOk) {
        receiver.OnSpeedDone(DoneCode(param.nErrno));
        return false;
    }
    if (param.randomIoResult.bStopped || control.StopRequested()) {
        receiver.OnSpeedDone(SPEED_DONE_OK);
        return false;
    }
    ReportStep(control.Progress(), SPEED_ACTION_RANDOM, 1, 1);
    return true;
}

} // namespace

void SpeedTestThread(SpeedTestParam& param, CSpeedMedium& medium, CSpeedTestReceiver& receiver,
                     CRunControl& control, CSpeedClock& clock) {
    param.nErrno = 0;
    param.bRangeRan = false;
    param.bVanished = false;
    param.randomIoResult = RANDOM_IO_RESULT();
    CDoneGuard done(param, receiver, control.Progress());
    if (!RunPacketTest(param, medium, done, control, clock))
        return;
    if (param.bRandomIo == 1 && !RunRandomIoTest(param, medium, done, control))
        return;
    if (param.bRangeTest != 1) {
        done.OnSpeedDone(SPEED_DONE_OK);
        return;
    }
    RunRangeTest(param, medium, done, control, clock);
}

void SpeedTestThread(SpeedTestParam& param, CSpeedMedium& medium, CSpeedTestReceiver& receiver,
                     CRunControl& control) {
    CSteadySpeedClock clock(control.Clock());
    SpeedTestThread(param, medium, receiver, control, clock);
}

std::string SpeedErrorText(const SpeedTestParam& param, uint32_t nCode) {
    if (param.bVanished) {
        VERDICT v;
        v.bVanished = true;
        v.nVanishedSector = param.nVanishedSector;
        v.nVanishedAfterBytes = param.nVanishedAfterBytes;
        return VerdictText(v);
    }
    return "Error occurred while testing, code " + std::to_string(nCode) + ": " +
           std::strerror(param.nErrno ? param.nErrno : int(nCode));
}
