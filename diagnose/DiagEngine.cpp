#include "diagnose/DiagEngine.h"

#include "common/Units.h"
#include "diagnose/PatternCompare.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

enum PassEnd { PASS_DONE, PASS_STOP_SEEN, PASS_RUN_ENDED };

class CPassRunner {
  public:
    CPassRunner(TEST_JOB& job, CDiagReceiver& receiver, CRunControl& control, uint64_t& nErrors)
        : m_job(job), m_receiver(receiver), m_control(control), m_nErrors(nErrors) {}

    PassEnd Run(const TEST_PASS& pass, uint32_t c, uint32_t j);

  private:
    // Reports one failed block; true when that error ends the run.
    bool Report(uint32_t nKind, int nErrno) {
        TEST_ERROR e;
        e.nSector = m_job.nCurrentSector;
        e.nKind = nKind;
        e.dwError = static_cast<uint32_t>(nErrno);
        ++m_nErrors;
        m_receiver.OnDiagError(e);
        return ErrorEndsRun(*m_job.pOptions, m_nErrors);
    }
    // One transfer at nOffset; returns the error kind, or -1 when the transfer was good.
    int Transfer(const TEST_PASS& pass, uint8_t* pBuffer, uint64_t nOffset, uint64_t nBytes, int& nErrno);

    TEST_JOB& m_job;
    CDiagReceiver& m_receiver;
    CRunControl& m_control;
    uint64_t& m_nErrors;
};

int CPassRunner::Transfer(const TEST_PASS& pass, uint8_t* pBuffer, uint64_t nOffset, uint64_t nBytes,
                          int& nErrno) {
    BlockDevice& dev = *m_job.hDevice;
    // A block device refuses to seek past its end (EINVAL); the same holds here.
    if (nOffset > dev.Size()) {
        nErrno = EINVAL;
        return ERR_SEEK;
    }
    if (pass.nAction == PASS_WRITE) {
        IoResult r = dev.Write(nOffset, pBuffer, nBytes);
        nErrno = r.nErrno;
        return r.Complete(nBytes) ? -1 : static_cast<int>(ERR_WRITE);
    }
    IoResult r = dev.Read(nOffset, pBuffer, nBytes);
    nErrno = r.nErrno;
    if (!r.Complete(nBytes))
        return ERR_READ;
    const TEST_OPTIONS& o = *m_job.pOptions;
    if (o.bVerify == 1 && o.bReadOnly == 0 && !BlockMatchesPattern(pBuffer, nBytes, pass.byPattern)) {
        nErrno = 0;
        return ERR_VERIFY;
    }
    return -1;
}

PassEnd CPassRunner::Run(const TEST_PASS& pass, uint32_t c, uint32_t j) {
    const DISK_SIZE_INFO& si = m_job.SizeInfo;
    const bool bQuick = m_job.pOptions->bQuickTest == 1;
    const uint32_t nPasses = m_job.nPassCount;
    const uint32_t nCycles = m_job.nCycles;
    const uint64_t nStep = 100 / nPasses;
    if (si.BytesPerSector == 0 || (bQuick && si.BytesPerTrack < si.BytesPerSector))
        return PASS_DONE; // no block size: nothing can be transferred
    const uint64_t nSpt = si.BytesPerTrack / si.BytesPerSector;
    const uint64_t nBlock = bQuick ? uint64_t(si.BytesPerTrack) : si.BytesPerSector;

    // Blocks [nFirst, nFirst + nBlocks); a medium smaller than one block has none, only a tail.
    uint64_t nFirst = 0, nBlocks = 0, nTail = 0;
    if (pass.nFirstSector == 0 && pass.nLastSector == 0) {
        nBlocks = bQuick ? si.TotalTracks : si.TotalSectors;
        if (bQuick) {
            uint64_t nAll = si.TotalSectors * si.BytesPerSector;
            uint64_t nWhole = si.TotalTracks * si.BytesPerTrack;
            nTail = nAll > nWhole ? nAll - nWhole : 0;
        }
    } else if (pass.nLastSector >= pass.nFirstSector) {
        nFirst = bQuick ? pass.nFirstSector / nSpt : pass.nFirstSector;
        uint64_t nLast = bQuick ? pass.nLastSector / nSpt : pass.nLastSector;
        nBlocks = nLast - nFirst + 1;
    }

    AlignedBuffer buffer(nBlock);
    if (pass.nAction == PASS_WRITE)
        std::memset(buffer.data(), pass.byPattern, nBlock);

    const uint64_t nSpan = nBlocks > 0 ? nBlocks - 1 : 0;
    uint64_t nOffset = nBlock * nFirst;
    m_job.nCurrentSector = bQuick ? nFirst * nSpt : nFirst;
    for (uint64_t i = 0; i < nBlocks; ++i, nOffset += nBlock) {
        const uint64_t k = nFirst + i;
        const uint64_t nSector = bQuick ? k * nSpt : k;
        RUN_PROGRESS& progress = m_control.Progress();
        progress.nPosition = nSector;
        m_job.nCurrentSector = nSector;
        uint64_t nCur = (nSpan == 0 ? nStep : nStep * i / nSpan) + nStep * j;
        progress.nPercent = static_cast<int>(nCur);
        progress.nTotalPercent = static_cast<int>(uint64_t(c) * 100 / nCycles + nCur / nCycles);

        m_control.Gate().WaitWhilePaused();
        int nErrno = 0;
        int nKind = Transfer(pass, buffer.data(), nOffset, nBlock, nErrno);
        if (nKind >= 0) {
            if (Report(static_cast<uint32_t>(nKind), nErrno))
                return PASS_RUN_ENDED;
            continue; // a failed block does not look at the stop request
        }
        if (m_control.StopRequested())
            return PASS_STOP_SEEN;
    }

    // The sectors behind the last whole track, in transfers of at most one block. Errors here
    // carry the sector number of the last whole track.
    m_control.Progress().nPosition = m_job.nCurrentSector;
    for (uint64_t nDone = 0; nDone < nTail;) {
        uint64_t nBytes = std::min(nTail - nDone, nBlock);
        m_control.Gate().WaitWhilePaused();
        int nErrno = 0;
        int nKind = Transfer(pass, buffer.data(), nOffset + nDone, nBytes, nErrno);
        nDone += nBytes;
        if (nKind >= 0) {
            if (Report(static_cast<uint32_t>(nKind), nErrno))
                return PASS_RUN_ENDED;
            break;
        }
    }
    return PASS_DONE;
}

} // namespace

DiagOutcome DiagThreadProc(TEST_JOB& job, CDiagReceiver& receiver, CRunControl& control) {
    RUN_PROGRESS& progress = control.Progress();
    progress.nPercent = 0;
    progress.nTotalPercent = 0;
    uint64_t nErrors = 0;
    const uint32_t nPasses = std::min(job.nPassCount, kMaxPasses);
    CPassRunner runner(job, receiver, control, nErrors);
    for (uint32_t c = 0; c < job.nCycles; ++c) {
        for (uint32_t j = 0; j < nPasses; ++j) {
            progress.nTotalPercent = static_cast<int>(uint64_t(c) * 100 / job.nCycles);
            progress.nPercent = static_cast<int>(uint64_t(j) * 100 / nPasses);
            const TEST_PASS& pass = job.Passes[j];
            if (pass.nAction != PASS_READ && pass.nAction != PASS_WRITE) {
                progress.nAction = 0;
                continue;
            }
            progress.nAction = pass.nAction;
            switch (runner.Run(pass, c, j)) {
            case PASS_DONE:
                break;
            case PASS_STOP_SEEN:
                receiver.OnDiagAborted();
                return DIAG_ABORTED;
            case PASS_RUN_ENDED:
                return DIAG_ENDED_BY_ERRORS;
            }
        }
        control.Clock().SleepFor(kDiagCyclePause);
    }
    receiver.OnDiagFinished();
    return DIAG_FINISHED;
}

bool ErrorEndsRun(const TEST_OPTIONS& options, uint64_t nErrorCount) {
    return options.bStopAtError == 1 || nErrorCount > options.nErrLimit;
}

void AddStartPasses(TEST_JOB& job, const TEST_OPTIONS& options, uint8_t byPattern) {
    if (options.bReadOnly == 0 && job.nPassCount < kMaxPasses)
        job.Passes[job.nPassCount++] = TEST_PASS{PASS_WRITE, byPattern, 0, 0};
    if (options.bWriteOnly == 0 && job.nPassCount < kMaxPasses)
        job.Passes[job.nPassCount++] = TEST_PASS{PASS_READ, byPattern, 0, 0};
}

void AddQuickTestPasses(TEST_JOB& job) {
    job.nPassCount = 4;
    job.Passes[0] = TEST_PASS{PASS_WRITE, 0xFF, 0, 0};
    job.Passes[1] = TEST_PASS{PASS_READ, 0xFF, 0, 0};
    job.Passes[2] = TEST_PASS{PASS_WRITE, 0x00, 0, 0};
    job.Passes[3] = TEST_PASS{PASS_READ, 0x00, 0, 0};
}

bool ApplyAddressableSize(DISK_SIZE_INFO& info, uint64_t nLength) {
    if (nLength == 0 || info.BytesPerSector == 0)
        return false;
    info.TotalSectors = nLength / info.BytesPerSector;
    info.TotalTracks = info.BytesPerTrack ? nLength / info.BytesPerTrack : 0;
    return true;
}

std::string FormatAddressableSizeText(uint64_t nLength) {
    char sz[128];
    std::snprintf(sz, sizeof sz, "Addressable size is:%" PRIu64 " bytes,%0.1fMB.", nLength,
                  double(nLength) / double(kMiB));
    return sz;
}

std::string FormatDiagErrorText(const TEST_ERROR& error) {
    std::string strWhy;
    if (error.nKind == ERR_VERIFY)
        strWhy = "The data read back differs from the test pattern.";
    else if (error.dwError == 0)
        strWhy = error.nKind == ERR_WRITE ? "The device wrote fewer bytes than asked."
                                          : "The device returned fewer bytes than asked.";
    else
        strWhy = GetSystemErrorText(static_cast<int>(error.dwError));
    // The system text ends with a line break; inside the parentheses it would put ")" on a line
    // of its own and cut the text off in a one-line log row.
    while (!strWhy.empty() && (strWhy.back() == '\n' || strWhy.back() == '\r'))
        strWhy.pop_back();
    char sz[64];
    std::snprintf(sz, sizeof sz, "Error sector: %" PRIu64 " (", error.nSector);
    return sz + strWhy + ")\n";
}

namespace {

std::string CountText(uint64_t n) {
    return std::to_string(n) + (n == 1 ? " error" : " errors");
}

const char* const kContactTail = ", if you encounter any further problems, please contact your flash card "
                                 "manufacturer, and/or your camera service center.";

} // namespace

std::string DiagFinishedLogText(uint64_t nErrors) {
    return nErrors == 0 ? "Test finished." : "Test finished with " + CountText(nErrors) + " found.";
}

std::string DiagFinishedBoxText(uint64_t nErrors) {
    return (nErrors == 0 ? std::string("Test completed with no errors found")
                         : "Test completed with " + CountText(nErrors) + " found") +
           kContactTail;
}

std::string DiagAbortedLogText(uint64_t nErrors) {
    return nErrors == 0 ? "Test aborted by user." : "Test aborted by user, " + CountText(nErrors) + " found.";
}

std::string DiagAbortedBoxText(uint64_t nErrors) {
    return (nErrors == 0 ? std::string("Test aborted by user with no errors found")
                         : "Test aborted by user with " + CountText(nErrors) + " found") +
           kContactTail;
}
