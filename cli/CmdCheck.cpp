/*
 * Runs the check command in two forms: over the named cards all at once, or as a station that
 * checks cards as they come. Both build a session, give each card a check on a worker thread, and
 * leave the printing of results and the live table to the thread that started the run. A finished
 * result goes through Publish() to stdout or stderr and the report folder, and its outcome joins a
 * list from which the exit code is made. The console mutex keeps table, questions and log lines
 * apart, so whatever writes while checks run has to take it first.
 */
#include "check/CardCheck.h"
#include "check/Certificate.h"
#include "check/StationLoop.h"
#include "cli/CTerminalAsker.h"
#include "cli/CertificatePdfLoader.h"
#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "cli/StopSignals.h"
#include "common/Text.h"
#include "device/DeviceQuery.h"
#include "device/JournalOffer.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Filled in by the option parser through references to its fields, then read by the command's
// callback, so it must outlive the parsing.
struct CHECK_ARGS {
    std::vector<std::string> ids;
    bool bFull = false;
    bool bNonDestructive = false;
    bool bSpeed = false;
    bool bJson = false;
    bool bYes = false;
    bool bWatch = false;
    std::string strReportDir;
    double dIopsSeconds = 5.0;
};

std::string Fixed(double d, int nDecimals) {
    char sz[64];
    std::snprintf(sz, sizeof sz, "%.*f", nDecimals, d);
    return sz;
}

// A table with columns as wide as their widest cell, two blanks apart.
std::vector<std::string> FormatTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            // Widths grow as longer rows turn up, so rows need not have the same number of cells.
            if (widths.size() <= i)
                widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::vector<std::string> lines;
    for (const auto& row : rows) {
        std::string s;
        for (size_t i = 0; i < row.size(); ++i) {
            s += row[i];
            // With a column 4 wide, "sdb" gets 4 - 3 + 2 = 3 blanks. The last cell is not padded;
            // blanks left by empty cells at the end of a row are trimmed below.
            if (i + 1 < row.size())
                s += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        lines.push_back(s);
    }
    return lines;
}

// stderr shared by the live table, the questions and the log lines of several checks at once:
// one writer at a time, and the table is taken down before anything else is written.
class CCheckConsole {
  public:
    CCheckConsole() : m_bTty(::isatty(STDERR_FILENO) == 1) {}
    bool IsTty() const { return m_bTty; }
    std::mutex& Mutex() { return m_mutex; }

    // With the mutex held.
    void ClearTable() {
        if (m_nRows == 0)
            return;
        // Goes to the start of the line, up m_nRows lines, and erases from there to the end of the
        // screen. After a table of three lines the cursor stands on the line below it, so going up
        // 3 reaches its first line. This holds only while nothing was written since the table was
        // drawn.
        std::cerr << "\r\033[" << m_nRows << "A\033[J" << std::flush;
        m_nRows = 0;
    }
    void DrawTable(const std::vector<std::string>& lines) {
        if (!m_bTty)
            return;
        ClearTable();
        for (const std::string& s : lines)
            std::cerr << s << "\n";
        std::cerr << std::flush;
        // Must be the number of lines just printed, because the next ClearTable() moves up by it.
        m_nRows = int(lines.size());
    }
    void Line(const std::string& s) {
        ClearTable();
        std::cerr << s << std::endl;
    }

  private:
    std::mutex m_mutex;
    bool m_bTty;
    int m_nRows = 0;
};

// The terminal's questions for checks that run side by side: one question at a time, with the
// live table out of the way while it is asked.
class CSerialAsker : public CAsker {
  public:
    CSerialAsker(CAsker& inner, CCheckConsole& console) : m_inner(inner), m_console(console) {}
    bool Ask(const ASK_MESSAGE& message) override {
        // Held until the answer has come, so the table is not redrawn under the question and a
        // second check's question waits. The mutex is not recursive: the inner asker must not take
        // it again.
        std::lock_guard<std::mutex> lock(m_console.Mutex());
        m_console.ClearTable();
        return m_inner.Ask(message);
    }
    void Tell(const ASK_MESSAGE& message) override {
        std::lock_guard<std::mutex> lock(m_console.Mutex());
        m_console.ClearTable();
        m_inner.Tell(message);
    }

  private:
    CAsker& m_inner;
    CCheckConsole& m_console;
};

// One row in the column order of kLiveHeader. The percentage stays blank before the first step and
// after the last, and a negative speed stands for no figure yet, so it is left blank instead of
// being printed.
std::vector<std::string> LiveRow(const std::string& strCard, const CARD_CHECK_STATUS& s) {
    return {strCard,
            CheckStepName(s.eStep),
            s.eStep == ECheckStep::Waiting || s.eStep == ECheckStep::Done ? ""
                                                                          : std::to_string(s.nPercent) + "%",
            s.dMBps >= 0 ? Fixed(s.dMBps, 1) + " MB/s" : "",
            s.strRemaining,
            s.strVerdict};
}

const std::vector<std::string> kLiveHeader = {"CARD", "STEP", "DONE", "SPEED", "REMAINING", "VERDICT SO FAR"};

// One row in the column order of kSummaryHeader. Cells without a finding stay blank or "-", so a
// card that could not be judged still gets its line.
std::vector<std::string> SummaryRow(const CARD_CHECK_RESULT& r) {
    std::string strCapacity;
    if (r.bJudged && r.verdict.nClaimedBytes) {
        strCapacity = FormatCapacity(r.verdict.nClaimedBytes);
        // The open real size has to be tested before the plain fake case, which prints nRealBytes
        // as a measured figure. A fake card with a measured size reads as the real capacity "of"
        // the claimed one.
        if (r.verdict.IsFake() && r.verdict.bRealSizeOpen)
            strCapacity += " (fake, real size not measured)";
        else if (r.verdict.IsFake())
            strCapacity = FormatCapacity(r.verdict.nRealBytes) + " of " + strCapacity;
        else if (!r.verdict.bCapacityChecked)
            strCapacity += " (not verified)";
    }
    std::string strSpeed;
    if (r.bSpeed && r.dReadMean >= 0)
        strSpeed = "read " + Fixed(r.dReadMean, 1) + ", write " + Fixed(r.dWriteMean, 1) + " MB/s";
    std::string strClasses;
    for (const CLASS_VERDICT& c : r.classes)
        if (c.bMeasured && c.bMeets)
            strClasses += (strClasses.empty() ? "" : " ") + c.strClass;
    // "none" means the speed test ran and no class was met; a blank cell means it did not run.
    return {r.strDisk.empty() ? r.strDrive : r.strDisk,
            CheckOutcomeName(r.eOutcome),
            r.bJudged ? VerdictKindName(r.verdict) : "-",
            strCapacity,
            strSpeed,
            r.bSpeed ? (strClasses.empty() ? "none" : strClasses) : ""};
}

const std::vector<std::string> kSummaryHeader = {"CARD",     "OUTCOME", "VERDICT",
                                                 "CAPACITY", "SPEED",   "CLASSES MET"};

// A file name part of a drive id: "/dev/sdb" is "sdb", an image path its last part.
std::string CardFileName(const CARD_CHECK_RESULT& r) {
    std::string s = r.strDisk.empty() ? r.strDrive : r.strDisk;
    if (size_t n = s.find_last_of('/'); n != std::string::npos)
        s = s.substr(n + 1);
    // Anything but letters, digits, '-', '_' and '.' becomes '_', so "/tmp/my card.img" ends up as
    // "my_card.img". The cast keeps std::isalnum away from negative values.
    for (char& c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.')
            c = '_';
    const std::time_t t = std::chrono::system_clock::to_time_t(r.tEnd);
    std::tm tm{};
    // UTC, so that the name does not depend on the local time zone. The end time also keeps the
    // files of a card checked again later apart from the earlier ones.
    gmtime_r(&t, &tm);
    char sz[32];
    std::strftime(sz, sizeof sz, "%Y%m%dT%H%M%SZ", &tm);
    return "vornik-check-" + s + "-" + sz;
}

bool WriteTextFile(const std::string& strPath, const std::string& strText) {
    std::ofstream f(strPath);
    f << strText;
    // Closed before the stream is tested, because buffered text may fail to reach the disk only
    // when it is flushed. An existing file of that name is replaced.
    f.close();
    return bool(f);
}

// What a finished card leaves: its JSON line on stdout (--json) and, in the report folder, its
// record and its certificate (HTML and PDF). False when a file could not be written.
bool Publish(const CHECK_ARGS& a, const CARD_CHECK_RESULT& r, CCheckConsole& console,
             CCertificatePdfLoader& pdf) {
    const std::string strJson = CardCheckJson(r);
    bool bOk = true;
    std::string strSaved;
    if (!a.strReportDir.empty()) {
        const std::string strBase = a.strReportDir + "/" + CardFileName(r);
        // The record comes first and the certificate is built only once it is saved; in the same
        // way the PDF is tried only after the HTML was written. A failure therefore leaves the
        // earlier files in place, and strSaved names the step that failed.
        bOk = WriteTextFile(strBase + ".json", strJson + "\n");
        if (!bOk) {
            strSaved = "could not write " + strBase + ".json";
        } else if (!r.bJudged) {
            // A card whose check never started has nothing to certify: its record says why.
            strSaved = "Saved " + strBase + ".json (no certificate: the check did not start)";
        } else {
            const CERTIFICATE cert = BuildCertificate(r, VORNIK_VERSION);
            const std::string strHtml = CertificateHtml(cert);
            bOk = WriteTextFile(strBase + ".html", strHtml);
            std::string strPdfError;
#ifdef VORNIK_CLI_IMAGES
            if (bOk && !pdf.Write(strHtml, strBase + ".pdf")) {
                bOk = false;
                strPdfError = pdf.Error();
            }
#else
            (void)pdf;
            bOk = false;
            strPdfError = strBase + ".pdf not written: it needs the program built with the GUI libraries";
#endif
            strSaved = bOk ? "Saved " + strBase + ".json, .html and .pdf (certificate SHA-256 " +
                                 cert.strSha256 + ")"
                       : !strPdfError.empty() ? strPdfError
                                              : "could not write " + strBase + ".html";
        }
    }
    // Taken only now, so that writing the files and making the PDF hold up neither the table nor a
    // question of another check.
    std::lock_guard<std::mutex> lock(console.Mutex());
    console.ClearTable();
    if (a.bJson) {
        // The flush hands each line to a reading program as soon as the card is finished.
        std::cout << strJson << std::endl;
    } else if (!console.IsTty()) {
        // Without the live table a card's end is said when it comes.
        std::string strText = CardCheckVerdictText(r);
        // The verdict text may have several lines; joined with blanks, each card stays one line in
        // a log.
        for (char& c : strText)
            if (c == '\n')
                c = ' ';
        std::cerr << (r.strDisk.empty() ? r.strDrive : r.strDisk) << ": " << CheckOutcomeName(r.eOutcome)
                  << ". " << strText << std::endl;
    }
    if (!strSaved.empty()) {
        if (bOk)
            std::cerr << strSaved << std::endl;
        else
            PrintError(strSaved);
    }
    return bOk;
}

void PrintSummary(const CHECK_ARGS& a, const std::vector<CARD_CHECK_RESULT>& results) {
    // With --json the table goes to stderr, so that stdout carries nothing but the JSON lines.
    std::ostream& out = a.bJson ? std::cerr : std::cout;
    std::vector<std::vector<std::string>> rows{kSummaryHeader};
    for (const CARD_CHECK_RESULT& r : results)
        rows.push_back(SummaryRow(r));
    for (const std::string& s : FormatTable(rows))
        out << s << "\n";
    // The sentences behind each verdict, so the table's one word can be read in full.
    for (const CARD_CHECK_RESULT& r : results) {
        const std::string strText = CardCheckVerdictText(r);
        if (strText.empty())
            continue;
        out << (r.strDisk.empty() ? r.strDrive : r.strDisk) << ":\n";
        std::istringstream in(strText);
        for (std::string strLine; std::getline(in, strLine);)
            out << "  " << strLine << "\n";
    }
    out << std::flush;
}

CARD_CHECK_OPTIONS Options(const CHECK_ARGS& a) {
    CARD_CHECK_OPTIONS o;
    // The full test would win if both flags were set, but the parser refuses the two together.
    // With neither flag there is no surface test.
    o.eSurface = a.bFull             ? ECheckSurface::Full
                 : a.bNonDestructive ? ECheckSurface::NonDestructive
                                     : ECheckSurface::None;
    o.bSpeed = a.bSpeed;
    o.dIopsSeconds = a.dIopsSeconds;
    return o;
}

// Loaded before any card is touched, so that a run of hours does not end without its
// certificates; Qt itself starts only when the first one is written.
bool LoadCertificateModule(const CHECK_ARGS& a, CCertificatePdfLoader& pdf) {
    if (a.strReportDir.empty())
        return true;
#ifdef VORNIK_CLI_IMAGES
    if (!pdf.Load()) {
        PrintError("not started: " + pdf.Error());
        return false;
    }
    return true;
#else
    (void)pdf;
    PrintError("not started: --report-dir writes PDF certificates, which need the program built with the GUI "
               "libraries");
    return false;
#endif
}

// What both forms of the command set up before they touch a card: the certificate module, the
// terminal's questions one at a time beside the live table, the data an interrupted run left in a
// journal offered back (before anything new is written), and Ctrl-C or SIGTERM as a stop request
// to every check.
struct CHECK_SESSION {
    explicit CHECK_SESSION(const CHECK_ARGS& a) : terminal(a.bYes), asker(terminal, console) {}
    // False, with the reason printed, when the certificates could not be written.
    bool Begin(const CHECK_ARGS& a) {
        if (!LoadCertificateModule(a, pdf))
            return false;
        // After the module check, so that a run that is refused asks nothing. The signals are
        // hooked up last, once the questions about old journals are over.
        OfferLeftJournals(asker, GetCacheFolder());
        stopOnSignals.emplace(control);
        return true;
    }

    // The order of these members matters: asker keeps references to terminal and console, which
    // must be built before it, and stopOnSignals is declared after control so that it is destroyed
    // first.
    CCertificatePdfLoader pdf;
    CTerminalAsker terminal;
    CCheckConsole console;
    CSerialAsker asker;
    CRunControl control;
    std::optional<CStopOnSignals> stopOnSignals;
};

// Starts a worker per card, then looks at all of them every 250 ms: newly finished cards are
// published, the others only update their row. Once all are done it joins the workers, prints the
// summary in the order the cards were named, and returns the exit code.
int RunCheck(const CHECK_ARGS& a) {
    CHECK_SESSION session(a);
    if (!session.Begin(a))
        return kExitNoDevice;

    // Held by pointer because a mutex cannot be moved, and because the worker keeps the address of
    // its card, which has to stay the same while the vector grows.
    struct CARD {
        std::string strId;
        std::unique_ptr<CCardCheck> pCheck;
        std::thread worker;
        std::mutex mutex;
        bool bDone = false;
        bool bPublished = false;
        CARD_CHECK_RESULT result;
    };
    std::vector<std::unique_ptr<CARD>> cards;
    for (const std::string& strId : a.ids) {
        auto p = std::make_unique<CARD>();
        p->strId = strId;
        p->pCheck = std::make_unique<CCardCheck>(strId, Options(a), session.asker, session.control);
        cards.push_back(std::move(p));
    }
    // One worker per card: each prepares and locks its own disk, then runs its steps.
    for (auto& p : cards)
        p->worker = std::thread([c = p.get()] {
            // Run() works without the lock, so the loop below can ask for bDone during a check
            // that takes hours. Result and flag are set under one lock: whoever sees bDone true
            // also sees the complete result.
            CARD_CHECK_RESULT r = c->pCheck->Run();
            std::lock_guard<std::mutex> lock(c->mutex);
            c->result = std::move(r);
            c->bDone = true;
        });
    bool bWriteFailed = false;
    while (true) {
        size_t nDone = 0;
        std::vector<std::vector<std::string>> rows{kLiveHeader};
        for (auto& p : cards) {
            bool bDone = false;
            {
                std::lock_guard<std::mutex> lock(p->mutex);
                bDone = p->bDone;
            }
            if (bDone && !p->bPublished) {
                // Only this thread uses bPublished; it keeps later rounds from publishing the card
                // again. The result is read without the lock, which is fine because the worker no
                // longer writes to it after setting bDone.
                p->bPublished = true;
                bWriteFailed |= !Publish(a, p->result, session.console, session.pdf);
            }
            nDone += bDone;
            // Called while the worker may be inside Run(), so Status() has to allow use from
            // another thread.
            rows.push_back(LiveRow(p->strId, p->pCheck->Status()));
        }
        // Tested after the loop over the cards, so each one has been published by the time this
        // ends the waiting.
        if (nDone == cards.size())
            break;
        {
            std::lock_guard<std::mutex> lock(session.console.Mutex());
            session.console.DrawTable(FormatTable(rows));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The workers have already set bDone, so this waits only for their last instructions. It
    // cannot be left out: destroying a thread that was not joined ends the program.
    for (auto& p : cards)
        p->worker.join();
    session.stopOnSignals.reset();
    {
        std::lock_guard<std::mutex> lock(session.console.Mutex());
        // The last table has to go before the summary is printed, since both may share one screen.
        session.console.ClearTable();
    }
    std::vector<CARD_CHECK_RESULT> results;
    std::vector<ECheckOutcome> outcomes;
    for (auto& p : cards) {
        results.push_back(p->result);
        outcomes.push_back(p->result.eOutcome);
    }
    PrintSummary(a, results);
    const int nExit = CheckExitCode(outcomes);
    // A file that could not be written turns only a clean 0 into 1; any other code says more and
    // is kept.
    return nExit == 0 && bWriteFailed ? 1 : nExit;
}

// Sets up the callbacks and stays in RunStation() until the stop request. RunStation() calls them
// on this thread, never from its workers, so bWriteFailed needs no lock. Because it returns only
// after the last check has ended, the locals captured by reference outlive their use.
int RunWatch(const CHECK_ARGS& a) {
    CHECK_SESSION session(a);
    if (!session.Begin(a))
        return kExitNoDevice;
    std::mutex mutex; // the checks in flight, for the table
    std::vector<std::pair<std::string, CCardCheck*>> live;
    std::vector<ECheckOutcome> outcomes;
    bool bWriteFailed = false;
    auto Say = [&](const std::string& s) {
        std::lock_guard<std::mutex> lock(session.console.Mutex());
        session.console.Line(s);
    };
    STATION_EVENTS events;
    events.fnReady = [&](const std::vector<DRIVE_INFO>& present) {
        for (const DRIVE_INFO& d : present)
            Say("Left alone (there before the station started): " + d.strDisplayName +
                "; take it out and insert it again to check it.");
        Say("Waiting for cards... (Ctrl-C stops)");
    };
    events.fnInserted = [&](const DRIVE_INFO& d) { Say("Inserted: " + d.strDisplayName + ", checking."); };
    events.fnRemoved = [&](const DRIVE_INFO& d) { Say("Removed: " + d.strDisplayName + "."); };
    events.fnStarted = [&](const DRIVE_INFO& d, CCardCheck& check) {
        std::lock_guard<std::mutex> lock(mutex);
        // A borrowed pointer: the station owns the check and destroys it after fnFinished, so the
        // entry must be removed there before the table asks for its status again.
        live.emplace_back(d.strId, &check);
    };
    events.fnFinished = [&](const DRIVE_INFO& d, const CARD_CHECK_RESULT& r) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = live.begin(); it != live.end(); ++it)
                if (it->first == d.strId) {
                    // One match is enough, because the station has at most one slot per drive id.
                    // Leaving the loop at once also avoids using the iterator that erase() made
                    // invalid.
                    live.erase(it);
                    break;
                }
            outcomes.push_back(r.eOutcome);
        }
        // Outside the block above, because Publish() takes the console mutex. The two mutexes are
        // never held together here, so they cannot block each other; fnTick keeps to the same
        // rule.
        bWriteFailed |= !Publish(a, r, session.console, session.pdf);
        std::string strText = r.bJudged ? VerdictText(r.verdict) : CardCheckVerdictText(r);
        Say(d.strDisplayName + ": " + CheckOutcomeName(r.eOutcome) + ". " + strText);
        Say("Waiting for cards... (Ctrl-C stops)");
    };
    events.fnTick = [&] {
        std::vector<std::vector<std::string>> rows{kLiveHeader};
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto& [strId, pCheck] : live)
                rows.push_back(LiveRow(strId, pCheck->Status()));
        }
        std::lock_guard<std::mutex> lock(session.console.Mutex());
        // A single row is just the header, which is not worth drawing.
        if (rows.size() > 1)
            session.console.DrawTable(FormatTable(rows));
    };
    RunStation(Options(a), session.asker, session.control, events);
    session.stopOnSignals.reset();
    Say("Station stopped: " + std::to_string(outcomes.size()) + " card(s) checked.");
    // Stopping the station is its normal end: what counts is what the cards were found to be.
    int nExit = CheckExitCode(outcomes);
    // CheckExitCode() gives 2 for a run stopped before anything was found, which here becomes 0. A
    // fault (1) or a card that could not start (3) still shows in the exit code.
    if (nExit == 2)
        nExit = 0;
    return nExit == 0 && bWriteFailed ? 1 : nExit;
}

} // namespace

void AddCheckCommand(CLI::App& app, int& nExitCode) {
    auto* sub = app.add_subcommand(
        "check",
        "Check cards, all at once: capacity probe, then optionally a surface test and the speed test");
    // Shared, because the parser fills the fields only after this function has returned. The
    // callback's copy of the pointer keeps them alive as long as the subcommand; nExitCode is only
    // referred to, so the caller must keep it that long.
    auto a = std::make_shared<CHECK_ARGS>();
    auto* pIds = sub->add_option("DEV", a->ids, "Disks, partitions (their disk is checked) or disk images");
    auto* pFull = sub->add_flag("--full", a->bFull, "Surface test over the whole card (erases it)");
    auto* pKeep = sub->add_flag("--non-destructive", a->bNonDestructive,
                                "Surface test that keeps the data (each chunk goes back after its test)");
    pFull->excludes(pKeep);
    sub->add_flag("--speed", a->bSpeed,
                  "Then the speed test on the raw card (data put back) with the card-class figures");
    sub->add_option("--iops-seconds", a->dIopsSeconds,
                    "Seconds per random-transfer test of --speed (default 5)")
        ->check(CLI::Range(0.01, 600.0));
    sub->add_flag("--json", a->bJson, "Print one JSON object per card as it finishes (JSON Lines)");
    sub->add_option("--report-dir", a->strReportDir,
                    "Write each card's record (JSON) and certificate (HTML and PDF) into this folder");
    auto* pWatch = sub->add_flag("--watch", a->bWatch,
                                 "Station: wait for removable cards and check each one as it is inserted");
    pWatch->excludes(pIds);
    sub->add_flag("--yes,-y", a->bYes, "Answer yes to every question (erasing included)");
    sub->footer("Exit codes: 0 every card genuine and clean, 1 a fault found on any card, 3 a card could not "
                "start (2 stopped by the user before anything was found).");
    sub->callback([a, &nExitCode] {
        // DEV cannot be marked as required, since --watch excludes it. The callback runs as part
        // of the parsing, so this exception reaches the caller like any other argument error.
        if (!a->bWatch && a->ids.empty())
            throw CLI::RequiredError("DEV (or --watch)");
        if (!a->strReportDir.empty() && ::access(a->strReportDir.c_str(), W_OK | X_OK) != 0) {
            PrintError("not started: --report-dir " + a->strReportDir +
                       " is not a folder that takes new files");
            nExitCode = kExitNoDevice;
            return;
        }
        nExitCode = a->bWatch ? RunWatch(*a) : RunCheck(*a);
    });
}
