/*
 * Checks the real capacity of a card, or puts back the data an earlier check left in a journal,
 * and reports through the exit code. RunProbe branches to RunRestore when a journal is named;
 * otherwise it prepares the probe and runs it on the calling thread. On a terminal a second thread
 * redraws the progress, and CNotes keeps its line and the probe's notes apart with one lock. The
 * verdict goes to stdout, everything around it to stderr.
 */
#include "capacity/Probe.h"
#include "capacity/ProbeStart.h"
#include "cli/CTerminalAsker.h"
#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "cli/StopSignals.h"
#include "device/DeviceQuery.h"
#include "device/JournalOffer.h"

#include "common/RunTime.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>
#include <unistd.h>

namespace {

// Outcome of a probe as the process exit code.
enum : int {
    // Two of these names also exist in CmdDiagnose.cpp; the unnamed namespace keeps the sets
    // apart.
    kExitGenuine = 0,
    // Also covers a restore that failed, and a probe that ended with an error or could not put the
    // data back.
    kExitFakeOrDamaged = 1,
    kExitStopped = 2,
    kExitCouldNotStart = 3,
};

// The notes and, on a terminal, a progress line below them that a note clears first.
class CNotes : public CProbeReceiver {
  public:
    // Called while the ticker may be drawing, so clearing the line and writing the note happen
    // under one lock. The next tick draws the progress again below it.
    void OnProbeNote(const std::string& s) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearLine();
        std::cerr << s << std::endl;
    }
    void ShowProgress(const std::string& s) {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::cerr << "\r\033[K" << s << std::flush;
        m_bLineShown = true;
    }
    void EndProgress() {
        std::lock_guard<std::mutex> lock(m_mutex);
        ClearLine();
    }

  private:
    // Expects the caller to hold m_mutex. It must not lock by itself, since a std::mutex cannot be
    // taken twice by one thread.
    void ClearLine() {
        if (m_bLineShown)
            std::cerr << "\r\033[K" << std::flush;
        m_bLineShown = false;
    }
    std::mutex m_mutex;
    bool m_bLineShown = false;
};

// Any action without a word of its own, such as the state before the first transfer, reads "idle".
const char* ProbeActionText(int nAction) {
    switch (nAction) {
    case kProbeSaving:
        return "saving";
    case kProbeWriting:
        return "writing";
    case kProbeReading:
        return "reading";
    case kProbeRestoring:
        return "restoring";
    default:
        return "idle";
    }
}

struct PROBE_ARGS {
    std::string strId;
    bool bDestructive = false;
    bool bJson = false;
    bool bYes = false;
    std::string strRestore;
    bool bPartial = false;
};

// Needs no drive id, as the result names the disk the data went to. Success is reported as
// kExitGenuine, which here only means 0.
int RunRestore(const PROBE_ARGS& a) {
    CTerminalAsker asker(a.bYes);
    JOURNAL_FILE_RESTORE r = RestoreJournalFile(a.strRestore, asker, a.bPartial);
    if (!r.bOk) {
        PrintError(RestoreOutcomeText(r));
        return kExitFakeOrDamaged;
    }
    std::cout << "Put back " << FormatBytes(r.restore.nBytes) << " on " << r.strDisk << " from "
              << a.strRestore << "; the journal is deleted." << std::endl;
    // These bytes were not written again, so they are told apart from the amount put back.
    if (r.restore.nAlreadyBytes)
        std::cout << FormatBytes(r.restore.nAlreadyBytes) << " held its original data already." << std::endl;
    return kExitGenuine;
}

int RunProbe(const PROBE_ARGS& a) {
    if (!a.strRestore.empty())
        return RunRestore(a);
    // Checked here and not by the parser, because --restore works without an id.
    if (a.strId.empty()) {
        PrintError("probe needs a drive id (or --restore JOURNAL)");
        return kExitCouldNotStart;
    }
    CTerminalAsker asker(a.bYes);
    // Data an interrupted run left in a journal goes back before anything new is written.
    OfferLeftJournals(asker, GetCacheFolder());
    PROBE_START_RESULT start = StartCapacityProbe(a.strId, a.bDestructive, asker);
    if (!start.bOk) {
        PrintError(start.strError);
        return kExitCouldNotStart;
    }
    CRunControl control;
    std::optional<CStopOnSignals> stopOnSignals(std::in_place, control);
    CNotes notes;
    std::cerr << "Probing " << start.run.strDisk << " (" << FormatBytes(start.run.pDevice->Size()) << ")"
              << (start.run.pJournal
                      ? ", keeping a copy of what it overwrites in " + start.run.pJournal->Path()
                      : std::string(", destructive"))
              << std::endl;
    // The probe runs here; a ticker shows its progress on a terminal.
    std::atomic<bool> bDone{false};
    // Stays an empty thread object when stderr is no terminal, which is why joinable() is asked
    // before the join.
    std::thread ticker;
    if (::isatty(STDERR_FILENO) == 1)
        ticker = std::thread([&] {
            CRunTimeEstimate runTime(control.Clock());
            while (!bDone) {
                const RUN_PROGRESS& p = control.Progress();
                runTime.Update(p.nTotalPercent / 100.0);
                char sz[64];
                std::snprintf(sz, sizeof sz, "Probe: %d%% (%s)  ", p.nTotalPercent.load(),
                              ProbeActionText(p.nAction));
                notes.ShowProgress(sz + runTime.Text());
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            notes.EndProgress();
        });
    PROBE_RESULT r = RunCapacityProbe(*start.run.pDevice, control, start.run.pJournal.get(), {}, &notes);
    // Ends the ticker, which notices after at most one sleep of 250 ms and clears its line. The
    // join comes before the verdict is printed, so no progress is drawn over it.
    bDone = true;
    if (ticker.joinable())
        ticker.join();
    stopOnSignals.reset();

    if (a.bJson)
        std::cout << VerdictJson(r.verdict) << std::endl;
    else
        std::cout << VerdictText(r.verdict) << std::endl;
    // The check's own transfers; the journal's copies of what it overwrote come on top.
    std::string strMoved = "Wrote " + FormatBytes(r.nBytesWritten) + ", read " + FormatBytes(r.nBytesRead) +
                           " in " + std::to_string(r.nRounds) + (r.nRounds == 1 ? " round" : " rounds");
    // What was saved is the sum of what was written back and what still held its data: 64 MiB
    // written back and 16 MiB untouched make 80 MiB saved.
    if (r.bJournal) {
        strMoved += "; the journal saved " + FormatBytes(r.restore.nBytes + r.restore.nAlreadyBytes) +
                    " and wrote back " + FormatBytes(r.restore.nBytes);
        if (r.restore.nAlreadyBytes)
            strMoved += " (the rest still held its data)";
    }
    std::cerr << strMoved << "." << std::endl;
    if (!r.strError.empty())
        PrintError(r.strError);
    // Counts only for a run with a journal; a destructive one has nothing to put back.
    bool bRestoreFailed = r.bJournal && !r.restore.bOk;
    if (bRestoreFailed)
        PrintError("the overwritten data could not all be put back: " + r.restore.strError +
                   ". It stays in the journal " + start.run.pJournal->Path() +
                   "; run: vornik-cli probe --restore " + start.run.pJournal->Path());
    // A stop is tested first, so a stopped probe returns 2 even if its verdict has errors. The
    // messages above are printed in either case.
    if (r.bStopped)
        return kExitStopped;
    if (r.verdict.HasErrors() || !r.strError.empty() || bRestoreFailed)
        return kExitFakeOrDamaged;
    return kExitGenuine;
}

} // namespace

void AddProbeCommand(CLI::App& app, int& nExitCode) {
    auto* sub = app.add_subcommand("probe", "Find the real capacity of a card (fake-capacity check)");
    auto a = std::make_shared<PROBE_ARGS>();
    // Not marked as required, since a restore takes its disk from the journal; RunProbe asks for
    // it when it is needed.
    sub->add_option("ID", a->strId, "Disk, partition or disk image");
    sub->add_flag("--destructive", a->bDestructive, "Keep no copy of the blocks the probe overwrites");
    sub->add_flag("--json", a->bJson, "Print the verdict as JSON");
    sub->add_flag("--yes", a->bYes, "Answer yes to every question");
    sub->add_option("--restore", a->strRestore, "Put back what a journal file holds, then exit");
    sub->add_flag("--partial", a->bPartial,
                  "With --restore: put back what checks of a damaged journal, naming what cannot go back");
    sub->callback([a, &nExitCode] { nExitCode = RunProbe(*a); });
}
