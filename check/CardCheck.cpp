/*
 * Takes one card through a capacity probe or a surface test and then, if asked and still
 * meaningful, a speed test, and renders the outcome as text, JSON and an exit code. Run() passes a
 * single result record through the steps, so the speed step builds on the disk name, verdict and
 * registers left by the step before it. Outcomes are combined through Worsen(), which lets a later
 * step add a problem but not hide one. While a step runs, EnterStep() lends its control to
 * Status() under the mutex, and each step must take it back before that control, a local variable,
 * is destroyed.
 */
#include "check/CardCheck.h"

#include "capacity/Probe.h"
#include "capacity/ProbeStart.h"
#include "common/Json.h"
#include "common/Text.h"
#include "device/DeviceQuery.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagStart.h"
#include "diagnose/TestPatterns.h"
#include "speed/CDiskSpeedMedium.h"
#include "speed/SpeedStart.h"
#include "speed/SpeedStatistics.h"
#include "speed/SpeedTest.h"

#include <charconv>
#include <cstdio>
#include <ctime>

namespace {

// to_chars ignores the locale, so the decimal separator is a point as JSON requires. It writes no
// terminating zero, hence the string is cut at r.ptr. Num(12.5, 3) gives "12.500".
std::string Num(double d, int nDecimals) {
    char sz[64];
    auto r = std::to_chars(sz, sz + sizeof sz, d, std::chars_format::fixed, nDecimals);
    return std::string(sz, r.ptr);
}

// Figures start at -1.0, so a negative value means nothing was measured and becomes null, while a
// measured 0 stays a number. NaN fails the comparison too and also ends up as null.
std::string NumOrNull(double d, int nDecimals) {
    return d >= 0 ? Num(d, nDecimals) : std::string("null");
}

// gmtime_r fills a local tm, where gmtime would share one static buffer between checks running on
// several threads. The result is UTC, which is what the literal Z states.
std::string IsoTime(std::chrono::system_clock::time_point t) {
    const std::time_t n = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&n, &tm);
    char sz[32];
    std::strftime(sz, sizeof sz, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return sz;
}

// Elements are passed as raw text and escaped here, so callers must not quote them first. An empty
// vector gives "[]".
std::string JsonArray(const std::vector<std::string>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); ++i)
        s += (i ? "," : "") + JsonString(v[i]);
    return s + "]";
}

// Collects the surface test's reports on the check's own thread.
class CCheckDiagReceiver : public CDiagReceiver {
  public:
    // The counter belongs to the CCardCheck and is shared with Status(); the error list and the
    // summary stay private to the run and are read once the test has returned.
    explicit CCheckDiagReceiver(std::atomic<uint64_t>& nErrors) : m_nErrors(nErrors) {}
    void OnDiagError(TEST_ERROR e) override {
        std::string s = FormatDiagErrorText(e);
        // The line break at the end goes, since each text becomes one element of a JSON array.
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        m_errors.push_back(s);
        // Atomic because Status() reads it from another thread while the test is still running.
        ++m_nErrors;
    }
    // Nothing to do here or on an abort: RunSurface() takes the outcome from what DiagThreadProc()
    // returns.
    void OnDiagFinished() override {}
    void OnDiagAborted() override {}
    void OnDiagSummary(const DIAG_SUMMARY& summary) override { m_summary = summary; }

    std::vector<std::string> m_errors;
    DIAG_SUMMARY m_summary;

  private:
    std::atomic<uint64_t>& m_nErrors;
};

// Passes the speed test's latest rate to Status() and keeps the final code for RunSpeed(). It
// holds the parameters by reference, so they must outlive it.
class CCheckSpeedReceiver : public CSpeedTestReceiver {
  public:
    CCheckSpeedReceiver(const SpeedTestParam& param, std::atomic<double>& dRate)
        : m_param(param), m_dRate(dRate) {}
    // Publishes the slower direction of the range just finished: 90 read and 30 written shows as
    // 30. The index is checked against the array size before either array is touched.
    void OnSpeedProgress(ProgressKind eKind, uint32_t nIndex) override {
        // The worker waits for this call, so its arrays hold still while they are read.
        if (eKind == RangeDone && nIndex < m_param.nRangeArrayCount)
            m_dRate = std::min(m_param.pRangeRead[nIndex], m_param.pRangeWrite[nIndex]);
    }
    void OnSpeedDone(uint32_t nCode) override { m_nCode = nCode; }
    uint32_t m_nCode = 0;

  private:
    const SpeedTestParam& m_param;
    std::atomic<double>& m_dRate;
};

// Replaces e only when the new outcome ranks strictly higher, so the order of calls does not
// matter: Faulty followed by Stopped stays Faulty, and Stopped followed by Faulty becomes Faulty.
void Worsen(ECheckOutcome& e, ECheckOutcome eNew) {
    // Faulty beats everything (a fault found stays found), then could-not-start, then stopped.
    auto Rank = [](ECheckOutcome x) {
        return x == ECheckOutcome::Faulty          ? 3
               : x == ECheckOutcome::CouldNotStart ? 2
               : x == ECheckOutcome::Stopped       ? 1
                                                   : 0;
    };
    if (Rank(eNew) > Rank(e))
        e = eNew;
}

} // namespace

const char* CheckStepName(ECheckStep eStep) {
    switch (eStep) {
    case ECheckStep::Waiting:
        return "waiting";
    case ECheckStep::Capacity:
        return "capacity";
    case ECheckStep::Surface:
        return "surface";
    case ECheckStep::Speed:
        return "speed";
    case ECheckStep::Done:
        return "done";
    }
    return "";
}

const char* CheckOutcomeName(ECheckOutcome e) {
    switch (e) {
    case ECheckOutcome::Genuine:
        return "genuine";
    case ECheckOutcome::Faulty:
        return "faulty";
    case ECheckOutcome::Stopped:
        return "stopped";
    case ECheckOutcome::CouldNotStart:
        return "could-not-start";
    }
    return "";
}

// The asker and the parent control are kept by reference and must outlive this object.
CCardCheck::CCardCheck(std::string strDrive, const CARD_CHECK_OPTIONS& options, CAsker& asker,
                       CRunControl& parent)
    : m_strDrive(std::move(strDrive)), m_options(options), m_asker(asker), m_parent(parent) {}

CCardCheck::~CCardCheck() = default;

// Publishes a step's control to Status(), or withdraws it when pControl is null. Since Status()
// holds the same mutex for its whole call, no reader can still be using the old control once this
// returns; only then may the caller let its CRunControl go out of scope.
void CCardCheck::EnterStep(ECheckStep eStep, CRunControl* pControl, uint32_t nSectorBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_eStep = eStep;
    m_pStepControl = pControl;
    m_pRunTime = pControl ? std::make_unique<CRunTimeEstimate>(pControl->Clock()) : nullptr;
    m_eShownStep = eStep;
    // Zero, passed when a step is withdrawn, falls back to 512 so that the factor in the rate
    // calculation is never 0.
    m_nSectorBytes = nSectorBytes ? nSectorBytes : 512;
    // Forgets the last pass, so the next one seen starts from a fresh sample instead of being
    // measured against a position of an earlier step.
    m_nLastAction = -1;
    m_dRate = -1.0;
    m_dSpeedRate = -1.0;
}

void CCardCheck::SetVerdictSoFar(const std::string& s) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strVerdict = s;
}

// Each call also moves the rate sample and the time estimate forward, so this is not a pure read,
// and the mutex is needed between several pollers as well as against the worker.
CARD_CHECK_STATUS CCardCheck::Status() {
    std::lock_guard<std::mutex> lock(m_mutex);
    CARD_CHECK_STATUS s;
    s.eStep = m_eStep;
    s.strVerdict = m_strVerdict;
    // Before the first step, between steps and after the last there is no control: the caller gets
    // the step and the verdict, with percent 0 and a negative rate.
    if (!m_pStepControl)
        return s;
    const RUN_PROGRESS& p = m_pStepControl->Progress();
    // Copied once, so that all the tests below judge the same action even if the worker moves on
    // meanwhile.
    const int nAction = p.nAction;
    if (m_eStep == ECheckStep::Surface) {
        // The surface test checks the capacity with the probe before its passes, a step with
        // its own progress; on a larger card that erases, its first write pass does it instead
        // (blocks written ahead of the pass, read back when the pass gets there), and the pass
        // is what runs.
        const std::optional<int> nProbePercent =
            nAction == kProbeChecking ? m_pStepControl->StepTotalPercent() : std::nullopt;
        s.eStep = nProbePercent ? ECheckStep::Capacity : ECheckStep::Surface;
        s.nPercent = nProbePercent ? *nProbePercent : int(p.nTotalPercent);
        if (nAction == PASS_READ || nAction == PASS_WRITE) {
            const auto now = std::chrono::steady_clock::now();
            const uint64_t nPosition = p.nPosition;
            // A new pass or a position that went backwards takes the other branch and sets a new
            // base. Without the position test the unsigned subtraction below would wrap round to a
            // huge rate.
            if (m_nLastAction == nAction && nPosition >= m_nLastPosition && now > m_tLastSample) {
                const double dSeconds = std::chrono::duration<double>(now - m_tLastSample).count();
                // Polls closer together than half a second keep the old sample and rate, so the
                // span measured grows until it is long enough to give a steady figure.
                if (dSeconds >= 0.5) {
                    // Positions count sectors: 40960 sectors of 512 bytes in 0.5 seconds are 20
                    // MiB, shown as 40.
                    m_dRate = double(nPosition - m_nLastPosition) * m_nSectorBytes / 1048576.0 / dSeconds;
                    m_tLastSample = now;
                    m_nLastPosition = nPosition;
                }
            } else {
                m_tLastSample = now;
                m_nLastPosition = nPosition;
            }
            m_nLastAction = nAction;
            s.dMBps = m_dRate;
        }
        // While the test runs, the live count stands in for the verdict. Once the control is
        // withdrawn, the early return above shows the verdict's kind instead.
        const uint64_t nErrors = m_nSurfaceErrors;
        if (nErrors)
            s.strVerdict = std::to_string(nErrors) + (nErrors == 1 ? " error" : " errors");
    } else if (m_eStep == ECheckStep::Speed) {
        s.nPercent = p.nPercent;
        s.dMBps = m_dSpeedRate;
    } else {
        s.nPercent = p.nTotalPercent;
    }
    // Compared with the step last shown, not with m_eStep, because one surface step can appear
    // first as capacity and then as surface, and each needs an estimate of its own.
    if (s.eStep != m_eShownStep) {
        // The time left of one step says nothing of the next.
        m_eShownStep = s.eStep;
        m_pRunTime = std::make_unique<CRunTimeEstimate>(m_pStepControl->Clock());
    }
    if (m_pRunTime) {
        m_pRunTime->Update(s.nPercent / 100.0);
        if (const auto t = m_pRunTime->Remaining())
            s.strRemaining = FormatRunDuration(*t);
    }
    return s;
}

// Opens the card through the probe's start step, runs the probe and records its verdict. A refused
// start returns with bJudged still false, which makes Run() skip the speed test and report that
// the check could not start.
void CCardCheck::RunProbe(CARD_CHECK_RESULT& r) {
    PROBE_START_RESULT start = StartCapacityProbe(m_strDrive, false, m_asker);
    if (!start.bOk) {
        r.errors.push_back(start.strError);
        Worsen(r.eOutcome, ECheckOutcome::CouldNotStart);
        return;
    }
    r.strDisk = start.run.strDisk;
    r.nClaimedBytes = start.run.pDevice->Size();
    r.identity = GetJournalIdentity(r.strDisk, *start.run.pDevice);
    r.card = ReadCardRegisters(r.strDisk);
    CRunControl step(m_parent);
    EnterStep(ECheckStep::Capacity, &step, start.run.pDevice->SectorSize());
    PROBE_RESULT probe = RunCapacityProbe(*start.run.pDevice, step, start.run.pJournal.get());
    // Must come before step is destroyed at the end of this method, or Status() would follow a
    // dangling pointer.
    EnterStep(ECheckStep::Capacity, nullptr, 0);
    // Only the device is let go; the journal stays in start.run because its path is needed for the
    // message below.
    start.run.pDevice.reset();
    r.bProbe = true;
    r.strMethod = "capacity probe (data kept)";
    r.bJudged = true;
    r.verdict = probe.verdict;
    if (!probe.strError.empty())
        r.errors.push_back(probe.strError);
    // The saved data still exists in the journal, so the message names its path and the command
    // that puts it back.
    if (probe.bJournal && !probe.restore.bOk)
        r.errors.push_back("the overwritten data could not all be put back: " + probe.restore.strError +
                           ". It stays in the journal " + start.run.pJournal->Path() +
                           "; run: vornik-cli probe --restore " + start.run.pJournal->Path());
    // A probe error or a failed put-back makes the card faulty even if the verdict itself lists no
    // errors. A stop counts only when none of these occurred.
    if (r.verdict.HasErrors() || !probe.strError.empty() || (probe.bJournal && !probe.restore.bOk))
        Worsen(r.eOutcome, ECheckOutcome::Faulty);
    else if (probe.bStopped)
        Worsen(r.eOutcome, ECheckOutcome::Stopped);
    SetVerdictSoFar(VerdictKindName(r.verdict));
}

// Prepares and runs the surface test on the calling thread, then derives the verdict from the
// summary the receiver collected. As with the probe, a refusal leaves bJudged false.
void CCardCheck::RunSurface(CARD_CHECK_RESULT& r) {
    // The command line's defaults: tracks, one cycle, a random byte, end at the first error.
    TEST_OPTIONS options;
    DIAG_START_REQUEST request;
    request.strDrive = m_strDrive;
    request.pOptions = &options;
    request.bKeepData = m_options.eSurface == ECheckSurface::NonDestructive;
    request.fnNameDisk = [](const std::string& strDisk) {
        return strDisk + ", " + FormatCapacity(GetDiskLength(strDisk));
    };
    DIAG_START_EVENTS events;
    // The start step's log lines go straight into the result, so they are kept even when the start
    // is refused afterwards.
    events.fnLog = [&r](const std::string& strText, DIAG_LOG_TONE) { r.notes.push_back(strText); };
    DIAG_START_RESULT prepared = PrepareDiagRun(request, m_asker, events);
    if (!prepared.Ready()) {
        r.errors.push_back(prepared.refusal.strCliLine);
        Worsen(r.eOutcome, ECheckOutcome::CouldNotStart);
        return;
    }
    r.strDisk = prepared.run.strDisk;
    r.nClaimedBytes = prepared.run.pDevice->Size();
    r.identity = GetJournalIdentity(r.strDisk, *prepared.run.pDevice);
    r.card = ReadCardRegisters(r.strDisk);
    TEST_JOB& job = prepared.run.job;
    char sz[32];
    std::snprintf(sz, sizeof sz, "0x%02X", prepared.run.byPattern);
    // A run that keeps the data is labelled with the address pattern whatever byPattern holds.
    // Otherwise the byte is printed with two digits, so 10 becomes "0x0A".
    r.strSurfacePattern = prepared.run.bAddress || prepared.run.bKeepData ? kAddressPatternItem : sz;
    CCheckDiagReceiver receiver(m_nSurfaceErrors);
    CRunControl step(m_parent);
    EnterStep(ECheckStep::Surface, &step, job.SizeInfo.BytesPerSector);
    // Blocks until the test has ended; the receiver's summary and error list are complete only
    // after this.
    const DiagOutcome eOutcome = DiagThreadProc(job, receiver, step);
    EnterStep(ECheckStep::Surface, nullptr, 0);
    prepared.run.pDevice.reset();
    r.bSurface = true;
    r.strMethod = prepared.run.bKeepData ? "surface test keeping the data" : "surface test erasing the card";
    r.surface = receiver.m_summary;
    r.surfaceErrors = receiver.m_errors;
    r.verdict = DiagVerdict(r.surface);
    r.bJudged = true;
    // Both sources count, since an error can be reported without the verdict showing one, and the
    // other way round.
    const bool bErrors = !receiver.m_errors.empty() || r.verdict.HasErrors();
    switch (eOutcome) {
    case DIAG_FINISHED:
        r.strSurfaceOutcome = "finished";
        // A run that looked at nothing must not pass as genuine, so it is recorded as a check that
        // could not start.
        if (!bErrors && r.verdict.bNothingTested) {
            r.errors.push_back("the surface test tested nothing");
            Worsen(r.eOutcome, ECheckOutcome::CouldNotStart);
        }
        break;
    case DIAG_ABORTED:
        r.strSurfaceOutcome = "aborted";
        // With errors already found, an aborted run is left to the test after the switch, which
        // makes it faulty rather than stopped.
        if (!bErrors)
            Worsen(r.eOutcome, ECheckOutcome::Stopped);
        break;
    case DIAG_ENDED_BY_ERRORS:
        r.strSurfaceOutcome = "ended-by-errors";
        break;
    case DIAG_VANISHED:
        r.strSurfaceOutcome = "vanished";
        break;
    }
    if (bErrors || eOutcome == DIAG_ENDED_BY_ERRORS || eOutcome == DIAG_VANISHED)
        Worsen(r.eOutcome, ECheckOutcome::Faulty);
    if (!r.surface.strKeepError.empty())
        r.errors.push_back(r.surface.strKeepError);
    SetVerdictSoFar(VerdictKindName(r.verdict));
}

// Measures speed on the disk the earlier step judged. Everything it finds is added to the same
// result, and a refusal here ranks below a fault found before, so a faulty card stays faulty.
void CCardCheck::RunSpeed(CARD_CHECK_RESULT& r) {
    SPEED_START_OPTIONS options;
    options.bDirect = true;
    options.bRangeTest = true;
    options.bRandomIo = true;
    options.randomIo.dSecondsPerTest = m_options.dIopsSeconds;
    // The disk already resolved is preferred to the name given, so both steps work on the same
    // one.
    const SPEED_START start = StartSpeedRun(r.strDisk.empty() ? m_strDrive : r.strDisk, options, m_asker);
    if (!start.Ready()) {
        r.errors.push_back(start.eRefusal == SPEED_GUARDED ? "speed test not started: " + start.strGuard
                           : start.eRefusal == SPEED_MOUNTS_KEPT
                               ? "speed test not started: it needs " + start.strMounts + " unmounted"
                               : "speed test not started: no medium");
        Worsen(r.eOutcome, ECheckOutcome::CouldNotStart);
        return;
    }
    if (r.strDisk.empty())
        r.strDisk = start.strDisk;
    PACKET_RESULTS packets;
    SpeedTestParam param;
    start.FillParam(param, packets);
    std::unique_ptr<CDiskSpeedMedium> pMedium = start.MakeMedium();
    CCheckSpeedReceiver receiver(param, m_dSpeedRate);
    CRunControl step(m_parent);
    // The 512 has no effect on the rate shown: for this step Status() takes it from m_dSpeedRate,
    // not from positions.
    EnterStep(ECheckStep::Speed, &step, 512);
    SpeedTestThread(param, *pMedium, receiver, step);
    EnterStep(ECheckStep::Speed, nullptr, 0);
    pMedium.reset();
    r.bSpeed = true;
    const uint32_t nCode = receiver.m_nCode;
    // Codes 0 and 1 are not treated as errors; the random-transfer part reports its own failure as
    // text and is looked at only in that case.
    if (nCode > 1) {
        r.errors.push_back(SpeedErrorText(param, nCode));
        Worsen(r.eOutcome, ECheckOutcome::Faulty);
        // A card lost during the speed test is carried into the verdict already reached, so that
        // the verdict's kind and JSON show it too. A loss recorded earlier is not overwritten.
        if (param.bVanished && r.bJudged && !r.verdict.bVanished) {
            r.verdict.bVanished = true;
            r.verdict.nVanishedSector = param.nVanishedSector;
            r.verdict.nVanishedAfterBytes = param.nVanishedAfterBytes;
        }
    } else if (!param.randomIoResult.strError.empty()) {
        r.errors.push_back(param.randomIoResult.strError);
        Worsen(r.eOutcome, ECheckOutcome::Faulty);
    }
    if (step.StopRequested())
        Worsen(r.eOutcome, ECheckOutcome::Stopped);
    SPEED_STATISTICS stats;
    // When no statistics can be computed the means keep their -1.0 and appear as null in the JSON.
    if (ComputeSpeedStatistics(param.pRangeRead.get(), param.pRangeWrite.get(), param.nRangeCount, stats)) {
        r.dReadMean = stats.dAvgRead;
        r.dWriteMean = stats.dAvgWrite;
        r.speedSlowRegions = stats.SlowRegions;
    }
    r.figures = param.figures;
    r.classes = JudgeSpeedClasses(r.figures);
    // Registers read earlier are replaced only by ones actually found. This must precede the
    // comparison below, which uses r.card.
    if (param.card.bFound)
        r.card = param.card;
    r.claims = CompareCardClaims(r.card, &r.figures);
}

// Runs the whole check on the calling thread and returns the finished record; meant to be called
// once the asker and parent control are ready, with Status() polled from elsewhere.
CARD_CHECK_RESULT CCardCheck::Run() {
    CARD_CHECK_RESULT r;
    r.strDrive = m_strDrive;
    // The record's default is CouldNotStart, which would outrank Stopped; starting from the lowest
    // rank lets Worsen() register whatever the steps report.
    r.eOutcome = ECheckOutcome::Genuine;
    r.tStart = std::chrono::system_clock::now();
    if (m_options.eSurface == ECheckSurface::None)
        RunProbe(r);
    else
        RunSurface(r);
    // Faulty is deliberately absent from this list: a card with bad sectors or fake capacity still
    // gets its speed test, unless it vanished or was damaged.
    const bool bGoOn = r.bJudged && !m_parent.StopRequested() && !r.verdict.bVanished &&
                       !r.verdict.bDamaged && r.eOutcome != ECheckOutcome::CouldNotStart &&
                       r.eOutcome != ECheckOutcome::Stopped;
    if (m_options.bSpeed) {
        if (bGoOn)
            RunSpeed(r);
        else
            r.strSpeedSkipped = !r.bJudged                                  ? "the check did not start"
                                : m_parent.StopRequested()                  ? "the check was stopped"
                                : r.verdict.bVanished || r.verdict.bDamaged ? "the card failed"
                                                                            : "the check was stopped";
    }
    // Overrides whatever the steps left, because without a verdict there is nothing else to
    // report.
    if (!r.bJudged)
        r.eOutcome = ECheckOutcome::CouldNotStart;
    r.tEnd = std::chrono::system_clock::now();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_eStep = ECheckStep::Done;
        m_pStepControl = nullptr;
        m_strVerdict = r.bJudged ? VerdictKindName(r.verdict) : "not started";
        // Covers faults outside the verdict, such as a speed test error on a card whose surface
        // was fine: the table then shows "errors" instead of "no-errors".
        if (r.bJudged && r.eOutcome == ECheckOutcome::Faulty && !r.verdict.HasErrors())
            m_strVerdict = "errors";
    }
    return r;
}

// Joins the verdict's sentences and the recorded errors, one per line. For a check that never
// judged the card, the errors alone form the text.
std::string CardCheckVerdictText(const CARD_CHECK_RESULT& r) {
    std::string s;
    if (r.bJudged)
        s = r.bSurface ? DiagSummaryText(r.surface) : VerdictText(r.verdict);
    for (const std::string& e : r.errors)
        s += (s.empty() ? "" : "\n") + e;
    return s;
}

// Keys stay present with null where a part did not run, so readers can rely on them; speed_skipped
// is the exception and appears only with a reason. The card falls back to the name given when no
// disk was resolved.
std::string CardCheckJson(const CARD_CHECK_RESULT& r) {
    std::string s = "{\"card\":" + JsonString(r.strDisk.empty() ? r.strDrive : r.strDisk) +
                    ",\"drive\":" + JsonString(r.strDrive) +
                    ",\"claimed_bytes\":" + std::to_string(r.nClaimedBytes) + ",\"outcome\":\"" +
                    CheckOutcomeName(r.eOutcome) + "\"";
    s += ",\"verdict\":" + (r.bJudged ? JsonString(VerdictKindName(r.verdict)) : std::string("null"));
    s += ",\"text\":" + JsonString(CardCheckVerdictText(r));
    s += ",\"capacity\":" + (r.bJudged ? VerdictJson(r.verdict) : std::string("null"));
    s += ",\"capacity_probe\":" + std::string(r.bProbe ? "true" : "false");
    s += ",\"surface\":" +
         (r.bSurface ? DiagSummaryJson(r.surface, r.strSurfaceOutcome, r.strSurfacePattern, r.surfaceErrors)
                     : std::string("null"));
    if (r.bSpeed) {
        s += ",\"speed\":{\"read_mean\":" + NumOrNull(r.dReadMean, 3) +
             ",\"write_mean\":" + NumOrNull(r.dWriteMean, 3) +
             ",\"sequential_write\":{\"mean\":" + NumOrNull(r.figures.dSeqWriteMean, 3) +
             ",\"min_4mib\":" + NumOrNull(r.figures.dSeqWriteMin, 3) +
             "},\"iops\":{\"read_qd1\":" + NumOrNull(r.figures.dReadIopsQ1, 1) +
             ",\"read_qd32\":" + NumOrNull(r.figures.dReadIopsQ32, 1) +
             ",\"write_qd1\":" + NumOrNull(r.figures.dWriteIopsQ1, 1) +
             ",\"write_qd32\":" + NumOrNull(r.figures.dWriteIopsQ32, 1) +
             "},\"slow_regions\":" + SlowRegionsJson(r.speedSlowRegions) +
             ",\"classes\":" + ClassVerdictsJson(r.classes) +
             ",\"card_claims\":" + JsonString(ClaimedClasses(r.card)) +
             ",\"card_comparison\":" + JsonArray(r.claims) + "}";
    } else {
        s += ",\"speed\":null";
    }
    if (!r.strSpeedSkipped.empty())
        s += ",\"speed_skipped\":" + JsonString(r.strSpeedSkipped);
    s += ",\"errors\":" + JsonArray(r.errors) + ",\"notes\":" + JsonArray(r.notes);
    s += ",\"started\":" + JsonString(IsoTime(r.tStart)) + ",\"ended\":" + JsonString(IsoTime(r.tEnd)) + "}";
    return s;
}

// The codes do not follow the ranking: a genuine, a stopped and an unstartable card together give
// 3, and adding a faulty one gives 1. An empty set gives 0.
int CheckExitCode(const std::vector<ECheckOutcome>& outcomes) {
    ECheckOutcome e = ECheckOutcome::Genuine;
    for (ECheckOutcome x : outcomes)
        Worsen(e, x);
    switch (e) {
    case ECheckOutcome::Faulty:
        return 1;
    case ECheckOutcome::CouldNotStart:
        return 3;
    case ECheckOutcome::Stopped:
        return 2;
    default:
        return 0;
    }
}
