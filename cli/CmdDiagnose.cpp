/*
 * Runs a surface test from the command line and turns its result into log lines, an optional JSON
 * object and an exit code. AddDiagnoseCommand declares the options, refuses combinations that
 * cannot hold together and, once parsing succeeds, calls RunDiagnose. That function prepares the
 * run, starts a worker thread for DiagThreadProc and polls from the calling thread until it ends.
 * The two threads meet in CCliReceiver, whose lock guards the reports, and in CRunControl, which
 * carries progress one way and the stop request the other. The worker has to be joined before the
 * outcome is read and the device closed.
 */
#include "capacity/Probe.h"
#include "cli/CTerminalAsker.h"
#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "cli/StopSignals.h"
#include "common/RunControl.h"
#include "common/RunTime.h"
#include "common/Text.h"
#include "common/Units.h"
#include "device/DeviceQuery.h"
#include "device/JournalOffer.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagStart.h"
#include "diagnose/TestPatterns.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Outcome of a surface test as the process exit code.
enum : int {
    // The footer of the command spells these numbers out for the user, so the two change together.
    kExitNoErrors = 0,
    kExitErrorsFound = 1,
    kExitStopped = 2, // stopped by the user (Ctrl-C) before any error
    // Also returned for a run that finished without having tested anything.
    kExitCouldNotStart = 3,
};

// Filled by the option parser; the initial values are what a bare "diagnose ID" runs with.
struct DIAG_ARGS {
    std::string strId;
    bool bQuick = true;
    // Derived from bQuick in the command's callback. RunDiagnose reads this one and not bQuick.
    bool bNoQuick = false;
    int nCycles = 1;
    std::string strPattern = "random";
    bool bQTest = false;
    bool bReadOnly = false;
    bool bWriteOnly = false;
    bool bNoVerify = false;
    bool bStopAtError = false;
    // -1 means that no --error-limit was given, and the run then ends at its first error. The
    // option itself accepts 1 to 100.
    int nErrorLimit = -1;
    bool bYes = false;
    bool bJson = false;
    bool bNonDestructive = false;
    bool bResume = false;
};

// Collects the worker's reports; the main thread prints them, so output never interleaves.
class CCliReceiver : public CDiagReceiver {
  public:
    // Runs on the worker's side. The count is kept apart from the lines because TakeLines empties
    // those while the test goes on.
    void OnDiagError(TEST_ERROR e) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back(OneLine(FormatDiagErrorText(e)));
        ++m_nErrors;
    }
    void OnDiagFinished() override {}
    void OnDiagAborted() override {}
    // Keeps the latest summary for RunDiagnose, which asks for it after the join. If none arrives,
    // Summary returns a default-constructed one.
    void OnDiagSummary(const DIAG_SUMMARY& summary) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_summary = summary;
    }

    // Copies and clears under one lock, so a line is handed out exactly once and one that arrives
    // meanwhile waits for the next call.
    std::vector<std::string> TakeLines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> v(m_lines.begin(), m_lines.end());
        m_lines.clear();
        return v;
    }
    uint64_t Errors() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_nErrors;
    }
    DIAG_SUMMARY Summary() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_summary;
    }

  private:
    DIAG_SUMMARY m_summary;
    std::mutex m_mutex;
    std::deque<std::string> m_lines;
    uint64_t m_nErrors = 0;
};

// Throughput from the sector in hand: it only grows within a pass and restarts with the next.
class CRateMeter {
  public:
    // Adds the distance moved since the last sample. Going from sector 1000 to 3000 at 512 bytes
    // adds 1,024,000 bytes; falling from 3000 to 200 means that a new pass has begun, so 200
    // sectors count. The first sample only sets the starting point, otherwise a run that begins in
    // mid-disk would open with a huge jump.
    void Sample(uint64_t nSector, uint32_t nBytesPerSector) {
        auto now = std::chrono::steady_clock::now();
        if (m_samples.empty())
            m_nLastSector = nSector;
        m_nBytes += (nSector >= m_nLastSector ? nSector - m_nLastSector : nSector) * nBytesPerSector;
        m_nLastSector = nSector;
        m_samples.push_back({now, m_nBytes});
        // A window of about three seconds makes the rate follow the recent speed. Two samples stay
        // however old they are, since MBPerSecond needs a difference.
        while (m_samples.size() > 2 && now - m_samples.front().first > std::chrono::seconds(3))
            m_samples.pop_front();
    }
    // Divides the bytes between the oldest and the newest sample by the time between them: 60 MiB
    // in 3 seconds gives 20.0. With fewer than two samples, or no time between them, it returns 0
    // instead of dividing by zero.
    double MBPerSecond() const {
        if (m_samples.size() < 2)
            return 0.0;
        double dSeconds =
            std::chrono::duration<double>(m_samples.back().first - m_samples.front().first).count();
        return dSeconds > 0
                   ? double(m_samples.back().second - m_samples.front().second) / double(kMiB) / dSeconds
                   : 0.0;
    }

  private:
    std::deque<std::pair<std::chrono::steady_clock::time_point, uint64_t>> m_samples;
    // Running total across passes. Only differences within the window are used, so it needs no
    // reset.
    uint64_t m_nBytes = 0;
    uint64_t m_nLastSector = 0;
};

// Builds the text that the poll loop redraws in place, hence no line break. The counters are read
// one after the other while the worker moves on, so a line can mix values from slightly different
// moments.
std::string ProgressLine(const RUN_PROGRESS& progress, const CRateMeter& rate,
                         const CRunTimeEstimate& runTime) {
    int nCur = progress.nPercent, nTotal = progress.nTotalPercent, nAction = progress.nAction;
    std::string strAction = "Action:";
    if (nAction == PASS_READ || nAction == PASS_WRITE) {
        char sz[64];
        std::snprintf(sz, sizeof sz, "@%" PRIu64 " sector", progress.nPosition.load());
        strAction += (nAction == PASS_READ ? " Reading" : " Writing") + std::string(sz);
    } else if (nAction == kProbeChecking) {
        strAction += " Checking the capacity";
    } else {
        strAction += " Idling";
    }
    char szRate[32] = "";
    // Only the two passes feed the rate meter; in any other state the figure would be a leftover.
    if (nAction == PASS_READ || nAction == PASS_WRITE)
        std::snprintf(szRate, sizeof szRate, "  %.1f MB/s", rate.MBPerSecond());
    char sz[256];
    std::snprintf(sz, sizeof sz, "Current Progress: %d%%  Total Progress: %d%%  %s%s  %s", nCur, nTotal,
                  strAction.c_str(), szRate, runTime.Text().c_str());
    return sz;
}

// Matches all lower or all upper case only. "Address" is not matched here and then fails in
// ParsePattern as too long for a byte.
bool IsAddressPattern(const std::string& s) {
    return s == "address" || s == "ADDRESS";
}

// Returns false for text that is no pattern. byPattern is written only for a hexadecimal byte, so
// a caller has to give it a value first.
bool ParsePattern(const std::string& strPattern, bool& bRandom, uint8_t& byPattern) {
    bRandom = strPattern == "random" || strPattern == "RANDOM";
    if (bRandom || IsAddressPattern(strPattern))
        return true;
    std::string s = strPattern;
    // The prefix goes only when something follows it: "0xAA" becomes "AA", while a bare "0x" stays
    // whole and fails on its 'x' below.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        s = s.substr(2);
    // With at most two digits n cannot exceed 0xFF, so the cast to a byte loses nothing.
    if (s.empty() || s.size() > 2)
        return false;
    unsigned n = 0;
    // Each digit shifts the value by one hexadecimal place: "5A" gives 5, then 5 * 16 + 10 = 90.
    for (char c : s) {
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                                                            : -1;
        if (v < 0)
            return false;
        n = n * 16 + unsigned(v);
    }
    byPattern = static_cast<uint8_t>(n);
    return true;
}

// Blocks until the test has ended. It returns early with kExitCouldNotStart when the run is
// refused, before there is a worker or any JSON output, and otherwise with the code chosen from
// the outcome.
int RunDiagnose(const DIAG_ARGS& a) {
    // With --json stdout holds the one JSON object; the lines go to stderr.
    std::ostream& out = a.bJson ? std::cerr : std::cout;
    auto Log = [&out](const std::string& s) { out << s << std::endl; };
    const bool bAddress = IsAddressPattern(a.strPattern);
    bool bRandom = false;
    uint8_t byPattern = 0;
    ParsePattern(a.strPattern, bRandom, byPattern); // checked when the arguments were parsed
    TEST_OPTIONS options;
    options.bQuickTest = a.bNoQuick ? 0 : 1;
    options.bReadOnly = a.bReadOnly ? 1 : 0;
    options.bWriteOnly = a.bWriteOnly ? 1 : 0;
    options.bVerify = a.bNoVerify ? 0 : 1;
    options.bStopAtError = a.nErrorLimit < 0 ? 1 : 0;
    // Converted only when not negative, since -1 as an unsigned number would become a limit of
    // about four billion. Otherwise the default of TEST_OPTIONS stays.
    if (a.nErrorLimit >= 0)
        options.nErrLimit = static_cast<uint32_t>(a.nErrorLimit);

    DIAG_START_REQUEST request;
    request.strDrive = a.strId;
    request.bQuickTest = a.bQTest;
    request.pOptions = &options;
    request.nCycles = static_cast<uint32_t>(a.nCycles);
    // For a random pattern the request keeps its own default; the byte really used is read back
    // from prepared.run below.
    if (!bRandom)
        request.byPattern = byPattern;
    request.bAddress = bAddress;
    request.bKeepData = a.bNonDestructive;
    request.eResume = a.bResume ? DIAG_RESUME_REQUIRED : DIAG_RESUME_NEVER;
    request.fnNameDisk = [](const std::string& strDisk) {
        return strDisk + ", " + FormatBytes(GetDiskLength(strDisk));
    };
    DIAG_START_EVENTS events;
    events.fnLog = [&Log](const std::string& strText, DIAG_LOG_TONE) { Log(strText); };
    CTerminalAsker asker(a.bYes);
    // Data an interrupted run left in a journal goes back before anything new is written.
    OfferLeftJournals(asker, GetCacheFolder());
    DIAG_START_RESULT prepared = PrepareDiagRun(request, asker, events);
    if (!prepared.Ready()) {
        const DIAG_START_REFUSAL& why = prepared.refusal;
        if (why.bCliLineIsError)
            PrintError(why.strCliLine);
        else
            Log(why.strCliLine);
        return kExitCouldNotStart;
    }
    // Takes the device over so that it can be closed at a chosen point after the join. job stays a
    // reference into prepared, which lives until the function returns.
    std::unique_ptr<PosixBlockDevice> pDev = std::move(prepared.run.pDevice);
    TEST_JOB& job = prepared.run.job;
    std::string strPatternName = "qtest";
    // Q-Test brings its own two patterns, so it keeps the fixed name and logs no pattern line.
    if (!a.bQTest) {
        char sz[32];
        std::snprintf(sz, sizeof sz, "0x%02X", prepared.run.byPattern);
        // Named after the prepared run and not after the arguments, because a resumed test takes
        // its pattern from the run it continues.
        strPatternName = prepared.run.bAddress || prepared.run.bKeepData ? kAddressPatternItem : sz;
        if (prepared.run.bKeepData)
            Log("Keeping the data: every chunk is put back after its test (journal " + job.strJournalPath +
                ").");
        Log("Test pattern: " + strPatternName);
    }

    // From here on Ctrl-C asks the worker to stop; the request made before it starts still counts.
    CRunControl control;
    std::optional<CStopOnSignals> stopOnSignals(std::in_place, control);

    Log("Test started.");

    CCliReceiver receiver;
    // Tells the poll loop to make its last turn. eOutcome beside it is a plain variable, which is
    // why it is read only after the join.
    std::atomic<bool> bDone{false};
    DiagOutcome eOutcome = DIAG_FINISHED;
    // The progress poll waits on this, so the end of a short run is not held up by it.
    std::promise<void> ended;
    std::future<void> end = ended.get_future();
    // bDone is set before the promise, so the turn after the wake-up already sees the end. The
    // lambda holds the locals by reference and must be joined before any of them goes out of
    // scope.
    std::thread worker([&] {
        eOutcome = DiagThreadProc(job, receiver, control);
        bDone = true;
        ended.set_value();
    });
    // Judged on stderr, where the progress line goes, so it still shows when stdout is redirected.
    // Without a terminal the loop only passes the error lines on.
    const bool bTty = ::isatty(STDERR_FILENO) == 1;
    CRunTimeEstimate runTime(control.Clock());
    CRateMeter rate;
    bool bLineShown = false;
    std::vector<std::string> errorTexts;
    while (true) {
        // Read before the lines are taken: once it is true the worker has made its last report,
        // and TakeLines below collects it. Read afterwards, a report made in between would be lost
        // to the output.
        bool bEnd = bDone;
        // Only a pass gives sectors: the capacity check before it counts bytes of its own.
        if (const int nAction = control.Progress().nAction; nAction == PASS_READ || nAction == PASS_WRITE)
            rate.Sample(control.Progress().nPosition, job.SizeInfo.BytesPerSector);
        std::vector<std::string> lines = receiver.TakeLines();
        // \r goes back to the first column and \033[K erases to the end of the line, so a report
        // does not land on the remains of the progress line.
        if (bTty && bLineShown && !lines.empty())
            std::cerr << "\r\033[K" << std::flush;
        for (const auto& s : lines)
            Log(s);
        // The receiver no longer has these lines, and the JSON object at the end lists them again.
        errorTexts.insert(errorTexts.end(), lines.begin(), lines.end());
        if (bEnd)
            break;
        if (bTty) {
            // The estimate takes a fraction: 40 percent becomes 0.4.
            runTime.Update(control.Progress().nTotalPercent / 100.0);
            std::cerr << "\r\033[K" << ProgressLine(control.Progress(), rate, runTime) << std::flush;
            bLineShown = true;
        }
        end.wait_for(std::chrono::milliseconds(100));
    }
    // Past the join eOutcome can be read without a lock and the device closed. The signal hook
    // goes only afterwards, because until then a Ctrl-C still has to reach control.
    worker.join();
    stopOnSignals.reset();
    if (bTty && bLineShown)
        std::cerr << "\r\033[K" << std::flush;
    pDev.reset();

    const uint64_t nErrors = receiver.Errors();
    const DIAG_SUMMARY summary = receiver.Summary();
    // The ended-by-errors and vanished outcomes keep this value; the other two set their own.
    int nExit = kExitErrorsFound;
    std::string strOutcome;
    switch (eOutcome) {
    case DIAG_FINISHED:
        strOutcome = "finished";
        Log(DiagFinishedLogText(nErrors));
        if (nErrors == 0 && !summary.verdict.HasErrors() && DiagVerdict(summary).bNothingTested) {
            // Not the "no errors found" box: the summary says nothing was tested.
            nExit = kExitCouldNotStart;
            break;
        }
        Log(DiagFinishedBoxText(nErrors, summary.verdict.HasErrors()));
        // The verdict can hold errors that were not counted one by one, so a count of 0 alone does
        // not give exit code 0.
        nExit = nErrors || summary.verdict.HasErrors() ? kExitErrorsFound : kExitNoErrors;
        break;
    case DIAG_ABORTED:
        strOutcome = "aborted";
        Log(DiagAbortedLogText(nErrors));
        Log(DiagAbortedBoxText(nErrors, summary.verdict.HasErrors()));
        // An error outweighs the stop: Ctrl-C after one error gives 1, Ctrl-C with nothing found
        // gives 2.
        nExit = nErrors || summary.verdict.HasErrors() ? kExitErrorsFound : kExitStopped;
        break;
    case DIAG_ENDED_BY_ERRORS:
        strOutcome = "ended-by-errors";
        // Without an error counted, what ended the run is in the verdict (a card that stopped
        // storing writes, a failed put-back), not the error rule.
        Log(nErrors ? "Test ended by the error rule after " + std::to_string(nErrors) +
                          (nErrors == 1 ? " error." : " errors.")
                    : std::string("Test ended before it was complete."));
        break;
    // Adds no line of its own; the log goes straight on to the summary.
    case DIAG_VANISHED:
        strOutcome = "vanished";
        break;
    }
    Log(DiagSummaryText(summary));
    // Only a run that got into its passes leaves a state to continue from.
    if (eOutcome != DIAG_FINISHED && !prepared.run.strStatePath.empty() &&
        ::access(prepared.run.strStatePath.c_str(), F_OK) == 0)
        Log("Continue this test later with: vornik-cli diagnose --resume " + a.strId);
    if (a.bJson)
        std::cout << DiagSummaryJson(summary, strOutcome, strPatternName, errorTexts) << std::endl;
    return nExit;
}

} // namespace

// Parsing happens after this function has returned, and the options then write straight into the
// DIAG_ARGS made here. The callback's shared pointer keeps it alive; nExitCode is held by
// reference, so the caller's variable must outlive the parse.
void AddDiagnoseCommand(CLI::App& app, int& nExitCode) {
    auto* sub =
        app.add_subcommand("diagnose", "Surface test: write a pattern over the whole disk, read it back "
                                       "and compare (destroys all data on the disk)");
    auto a = std::make_shared<DIAG_ARGS>();
    sub->add_option("ID", a->strId, "Disk, partition (its disk is tested) or disk image")->required();
    // One bool with two spellings: --no-quick stores false in it.
    auto* pQuick = sub->add_flag("--quick,!--no-quick", a->bQuick,
                                 "Transfer one track at a time (default) or one sector");
    auto* pCycles = sub->add_option("--cycles", a->nCycles, "Test cycles (1 to 100, default 1)")
                        ->check(CLI::Range(1, 100));
    auto* pPattern =
        sub->add_option("--pattern", a->strPattern,
                        "RANDOM (default), a byte in hexadecimal (e.g. 55 or 0xAA), or ADDRESS: every "
                        "sector carries its own offset, which also finds fake capacity")
            ->check(CLI::Validator(
                [](std::string& s) {
                    // CLI11 takes an empty string as accepted and any other text as the error to
                    // show. The values parsed here are dropped; RunDiagnose parses the text again.
                    bool bRandom = false;
                    uint8_t by = 0;
                    return ParsePattern(s, bRandom, by)
                               ? std::string()
                               : "not RANDOM, ADDRESS nor a byte in hexadecimal: " + s;
                },
                "RANDOM|HEX|ADDRESS"));
    auto* pQTest = sub->add_flag("--qtest", a->bQTest, "Q-Test: write and verify 0xFF, then 0x00, one cycle");
    auto* pReadOnly =
        sub->add_flag("--read-only", a->bReadOnly, "Read only: no write pass, nothing compared");
    auto* pWriteOnly = sub->add_flag("--write-only", a->bWriteOnly, "Write only: no read pass");
    auto* pNoVerify = sub->add_flag("--no-verify", a->bNoVerify, "Read back without comparing");
    auto* pStop = sub->add_flag("--stop-at-error", a->bStopAtError, "End at the first error (default)");
    auto* pLimit = sub->add_option("--error-limit", a->nErrorLimit,
                                   "Go on after errors; end when more than N errors (1 to 100)")
                       ->check(CLI::Range(1, 100))
                       ->excludes(pStop);
    auto* pKeep =
        sub->add_flag("--non-destructive", a->bNonDestructive,
                      "Keep the data: test each chunk with ADDRESS stamps, then put the original back");
    // The exclusions count only options given on the command line, so a default does not set one
    // off: "--resume" alone passes although nCycles holds 1.
    auto* pResume =
        sub->add_flag("--resume", a->bResume, "Continue the stopped test of this disk from where it ended");
    // Options that cannot hold together are refused rather than one of them quietly dropped: a run
    // with both passes left out moves nothing and would still come out as "no errors", and a
    // Q-Test asked to read only would write all the same.
    pReadOnly->excludes(pWriteOnly);
    // The data kept by --non-destructive comes from writing stamps and putting the original back;
    // a read-only run writes nothing at all.
    pKeep->excludes(pReadOnly);
    // Q-Test has its own two patterns, one cycle and compares what it reads.
    for (CLI::Option* pOther : {pPattern, pCycles, pKeep, pReadOnly, pWriteOnly, pNoVerify})
        pQTest->excludes(pOther);
    // A continued run takes every choice from the run it continues.
    for (CLI::Option* pOther :
         {pQuick, pCycles, pPattern, pQTest, pReadOnly, pWriteOnly, pNoVerify, pStop, pLimit, pKeep})
        pResume->excludes(pOther);
    sub->add_flag("--yes,-y", a->bYes, "Do not ask before erasing the disk");
    sub->add_flag("--json", a->bJson,
                  "Print the outcome, the error reports and the verdict as one JSON object on stdout "
                  "(the log lines go to stderr)");
    sub->footer("Exit codes: 0 no errors, 1 errors found, 2 stopped by the user, 3 could not start (or "
                "tested nothing).");
    // A throw from here is reported as a wrong argument, before any disk is opened. count() tells
    // a given --pattern from the default: --non-destructive alone passes with "random" still in
    // strPattern, while adding "--pattern 55" is refused.
    sub->callback([a, pPattern, &nExitCode] {
        // Only ADDRESS agrees with the stamps a run that keeps the data writes.
        if (a->bNonDestructive && pPattern->count() > 0 && !IsAddressPattern(a->strPattern))
            throw CLI::ValidationError("--pattern", "--non-destructive tests with ADDRESS stamps, so " +
                                                        a->strPattern + " cannot be its pattern");
        a->bNoQuick = !a->bQuick;
        nExitCode = RunDiagnose(*a);
    });
}
