/*
 * Registers the speed command and runs it: parsed options fill a shared SPEED_OPTIONS, which the
 * callback hands to RunSpeed. That resolves the drive, settles what the HTML report needs, offers
 * left journals back, and then asks StartSpeedRun whether the test may start. The test reports
 * through CCliSpeedReceiver, which shows progress on stderr and keeps the final code, while a
 * signal guard turns Ctrl-C into a stop request on the same CRunControl. The result is then built
 * from the parameters, the code and the medium's last error, printed to stdout and, with --html,
 * written as a report.
 */
#include "cli/CTerminalAsker.h"
#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "cli/SpeedChartLoader.h"
#include "cli/StopSignals.h"
#include "common/Json.h"
#include "common/RunControl.h"
#include "common/SlowRegions.h"
#include "device/CardRegisters.h"
#include "device/DeviceQuery.h"
#include "device/JournalOffer.h"
#include "speed/CDiskSpeedMedium.h"
#include "speed/SpeedClasses.h"
#include "speed/SpeedProgress.h"
#include "speed/SpeedReport.h"
#include "speed/SpeedResult.h"
#include "speed/SpeedStart.h"
#include "speed/SpeedStatistics.h"
#include "speed/SpeedTest.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace {

// The option parser writes straight into these members, so each initial value is what an omitted
// option leaves.
struct SPEED_OPTIONS {
    std::string strId;
    bool bDirect = false;
    bool bNoRange = false;
    bool bJson = false;
    bool bYes = false;
    std::string strHtml;
    std::string strTitle = "Default Card";
    bool bIops = false;
    bool bClasses = false;
    double dIopsSeconds = 10.0;
    // Taken from a default PACKET_BUDGET, so leaving out --packet-seconds keeps that structure's
    // own minimum.
    double dPacketSeconds = PACKET_BUDGET().dMinSeconds;
};

// Progress on stderr: one line per packet size, and a position line at most ten times a second
// while the range test runs (only on a terminal).
class CCliSpeedReceiver : public CSpeedTestReceiver {
  public:
    // Keeps references to param and control, so both must outlive the receiver. The terminal check
    // is made once, on descriptor 2 (stderr).
    CCliSpeedReceiver(const SpeedTestParam& param, bool bQuietPackets, CRunControl& control)
        : m_param(param), m_bQuietPackets(bQuietPackets), m_bTty(::isatty(2)), m_control(control),
          m_runTime(control.Clock()) {}

    // For PacketDone nIndex selects the packet size; otherwise it is a zero-based index into the
    // range arrays, shown to the user plus one.
    void OnSpeedProgress(ProgressKind eKind, uint32_t nIndex) override {
        if (eKind == PacketDone) {
            if (!m_bQuietPackets)
                std::cerr << "packet " << g_packetSizes[nIndex].pszChartLabel << ": read "
                          << FormatSpeed(m_param.pPacketResults->Read(int(nIndex))) << ", write "
                          << FormatSpeed(m_param.pPacketResults->Write(int(nIndex))) << "\n";
            return;
        }
        auto now = std::chrono::steady_clock::now();
        // The last MiB skips the time limit, so the line ends at 100%. Before that, with a line
        // printed at 0 ms, calls at 40 and 80 ms are dropped and one at 120 ms prints.
        bool bLast = nIndex + 1 == m_param.nRangeCount;
        if (!m_bTty || (!bLast && now - m_lastLine < std::chrono::milliseconds(100)))
            return;
        m_lastLine = now;
        // Comes after the time limit, so the run time is updated only when a line is printed.
        m_runTime.Update(m_control.Progress(), m_param.nRangeCount);
        // The carriage return and erase sequence redraw one line in place, without a newline.
        // Index 511 of 1024 gives 512 * 100 / 1024 = 50%. The 64-bit cast matters from 42,949,673
        // MiB on, where the product with 100 no longer fits 32 bits.
        std::cerr << "\r\033[Krange: " << (nIndex + 1) << "/" << m_param.nRangeCount << " MiB ("
                  << (uint64_t(nIndex + 1) * 100 / m_param.nRangeCount) << "%), read "
                  << FormatSpeed(m_param.pRangeRead[nIndex]) << ", write "
                  << FormatSpeed(m_param.pRangeWrite[nIndex]) << ", " << m_runTime.Text() << std::flush;
        m_bLineOpen = true;
    }
    // Closes the open progress line, so that later messages start on a line of their own, and
    // keeps the code for RunSpeed.
    void OnSpeedDone(uint32_t nCode) override {
        if (m_bLineOpen)
            std::cerr << "\n";
        m_nCode = nCode;
    }
    uint32_t Code() const { return m_nCode; }

  private:
    const SpeedTestParam& m_param;
    bool m_bQuietPackets;
    bool m_bTty;
    bool m_bLineOpen = false;
    std::chrono::steady_clock::time_point m_lastLine{};
    uint32_t m_nCode = 0;
    CRunControl& m_control;
    CSpeedRunTime m_runTime;
};

// Returns the exit code. The report's path, file names and chart module are checked before the
// test, so a long run is not lost to a bad name or a missing library.
int RunSpeed(const SPEED_OPTIONS& opt) {
    std::string strDisk;
    if (!ResolveReadableDrive(opt.strId, strDisk))
        return kExitNoDevice;

    SPEED_REPORT_FILES files;
    // Opened only for a report: the charts bring in Qt Widgets and Charts, which no other
    // command loads.
    CSpeedChartLoader charts;
    if (!opt.strHtml.empty()) {
#ifndef VORNIK_CLI_IMAGES
        PrintError("--html needs the program built with the GUI libraries");
        return kExitFailure;
#endif
        // An empty refusal text means the path can be used.
        if (std::string strWhy = OutputPathRefusal("--html", opt.strHtml); !strWhy.empty()) {
            PrintError("not started: " + strWhy);
            return kExitFailure;
        }
        if (!GetSpeedReportFiles(opt.strHtml, files)) {
            PrintError("Result not saved: the report's file name must contain \".htm\" (for example " +
                       opt.strHtml + ".html)");
            return kExitFailure;
        }
        if (!charts.Load()) {
            PrintError("not started: " + charts.Error());
            return kExitFailure;
        }
    }

    SPEED_START_OPTIONS options;
    options.bDirect = opt.bDirect;
    options.bRangeTest = !opt.bNoRange;
    // The classes are judged from random-transfer figures too, so --classes alone turns that test
    // on.
    options.bRandomIo = opt.bIops || opt.bClasses;
    options.randomIo.dSecondsPerTest = opt.dIopsSeconds;
    options.packetBudget.dMinSeconds = opt.dPacketSeconds;
    CTerminalAsker asker(opt.bYes);
    // Data an interrupted run left in a journal goes back before anything new is written.
    OfferLeftJournals(asker, GetCacheFolder());
    const SPEED_START start = StartSpeedRun(strDisk, options, asker);
    // Each case but SPEED_READY returns, so the code below the switch runs only for an accepted
    // start.
    switch (start.eRefusal) {
    case SPEED_READY:
        break;
    case SPEED_NO_DRIVE:
    case SPEED_NO_CARD:
        PrintError("No flash card was inserted into card reader, please insert one and try again.");
        return kExitNoDevice;
    case SPEED_UNFORMATTED:
        PrintError(strDisk +
                   ": no file system found for \"TMP.DAT\" (the disk may be unformatted); format it "
                   "or use --direct");
        return kExitFailure;
    case SPEED_NOT_MOUNTED:
        PrintError(strDisk +
                   ": no mounted file system for \"TMP.DAT\"; mount one of its partitions or use --direct");
        return kExitFailure;
    case SPEED_MOUNTS_KEPT:
        PrintError("not started: the direct test needs " + start.strMounts + " unmounted");
        return kExitFailure;
    case SPEED_GUARDED:
        PrintError("not started: " + start.strGuard);
        return kExitFailure;
    }
    if (!start.strNotice.empty())
        std::cerr << start.strNotice << "\n";
    const int nMediumMiB = start.nMediumMiB;

    PACKET_RESULTS packets;
    SpeedTestParam param;
    start.FillParam(param, packets);
    // Owned until the function returns, because medium.LastError() is still read after the test.
    std::unique_ptr<CDiskSpeedMedium> pMedium = start.MakeMedium();
    CDiskSpeedMedium& medium = *pMedium;
    CRunControl control;
    CCliSpeedReceiver receiver(param, opt.bJson, control);
    {
        // The guard covers the test alone: leaving the block puts the earlier signal handling
        // back, so Ctrl-C while the report is drawn no longer goes to control.
        CStopOnSignals stopOnSignals(control);
        SpeedTestThread(param, medium, receiver, control);
    }
    // Read once, so that the result, the stopped line and the exit code agree.
    const bool bStopped = control.StopRequested();
    const uint32_t nCode = receiver.Code();
    const SPEED_RESULT result =
        MakeSpeedResult(param, nCode, bStopped, opt.bClasses, nMediumMiB, medium.LastError());

    // The result goes to stdout, while progress, the notice and the stopped line go to stderr and
    // do not mix with redirected JSON.
    if (opt.bJson) {
        std::cout << SpeedResultJson(result) << "\n";
    } else {
        for (const std::string& strLine : SpeedResultLines(result))
            std::cout << strLine << "\n";
    }
    if (bStopped)
        std::cerr << kSpeedStoppedLine << "\n";
    if (!result.strError.empty())
        PrintError(result.strError);

    // Codes 0 and 1 count as success unless the run was stopped; code 2, or a stop with code 0,
    // gives kExitFailure. A stopped run still prints its result and writes its report.
    int nExit = (nCode > 1 || bStopped) ? kExitFailure : kExitOk;
    // Images that fail are reported, yet the HTML is still written and nExit stays as it is; a
    // failed HTML write returns kExitFailure.
    if (!opt.strHtml.empty()) {
        // The images are drawn off-screen: no display is needed.
        if (!charts.Draw(files, result, opt.strHtml))
            PrintError(charts.Error());
        int nErrno = 0;
        if (!WriteSpeedReportFile(opt.strHtml, BuildSpeedReport(opt.strTitle, files, result), nErrno)) {
            PrintError(opt.strHtml + ": " + std::strerror(nErrno));
            return kExitFailure;
        }
        std::cerr << "Result saved.\n";
    }
    return nExit;
}

} // namespace

void AddSpeedCommand(CLI::App& app, int& nExitCode) {
    auto* sub = app.add_subcommand(
        "speed",
        "Measure read and write speed: ten packet sizes, then every MiB (read and written back in place)");
    // Shared with the callback, because the parser writes into it after this function has
    // returned.
    auto opt = std::make_shared<SPEED_OPTIONS>();
    sub->add_option("ID", opt->strId, "Disk, partition or disk image")->required();
    sub->add_flag("--direct", opt->bDirect,
                  "Packet test on the raw disk instead of \"TMP.DAT\" on its file system");
    sub->add_flag("--no-range", opt->bNoRange, "Skip the full range test");
    sub->add_option("--html", opt->strHtml, "Write the HTML report (and its two BMP images beside it)");
    // Needed for the dependency below: --title without --html is a parse error.
    auto* pHtml = sub->get_option("--html");
    sub->add_option("--title", opt->strTitle, "Title of the HTML report (default \"Default Card\")")
        ->needs(pHtml);
    sub->add_flag("--iops", opt->bIops,
                  "Also measure random 4 KiB read and write IOPS at queue depth 1 and 32 (a 256 MiB area; "
                  "direct mode saves and puts back its data)");
    sub->add_flag("--classes", opt->bClasses,
                  "Judge the card classes (C, U, V, A) from the measured figures; implies --iops");
    // CLI::Range lets NaN through (every comparison with it is false); "inf" and "nan" are numbers
    // to strtod, so the check is made here.
    auto* pIopsSeconds =
        sub->add_option("--iops-seconds", opt->dIopsSeconds, "Seconds per random-transfer test (default 10)")
            ->check(CLI::Validator(
                [](std::string& s) {
                    // An empty string accepts the value; other text is the error shown. Both ends
                    // are included: 0.01 and 600 pass, 0.005 and 600.5 do not.
                    double d = 0;
                    return CLI::detail::lexical_cast(s, d) && std::isfinite(d) && d >= 0.01 && d <= 600.0
                               ? std::string()
                               : "not a number of seconds from 0.01 to 600: " + s;
                },
                "SECONDS"));
    sub->add_option("--packet-seconds", opt->dPacketSeconds,
                    "Seconds each packet size reads and writes (default 0.5; at most 64 MiB each way)")
        ->check(CLI::Validator(
            [](std::string& s) {
                // The same test with other bounds: zero is accepted here, 60.5 is not.
                double d = 0;
                return CLI::detail::lexical_cast(s, d) && std::isfinite(d) && d >= 0.0 && d <= 60.0
                           ? std::string()
                           : "not a number of seconds from 0 to 60: " + s;
            },
            "SECONDS"));
    sub->add_flag("--json", opt->bJson, "Print the results as JSON");
    sub->add_flag("--yes,-y", opt->bYes, "Unmount the disk's file systems for raw writing without asking");
    sub->callback([opt, pIopsSeconds, &nExitCode] {
        // Asks whether the option was given, not what it holds: --iops-seconds 10 alone is refused
        // although 10 is the default. The throw comes before RunSpeed, so no drive is touched.
        if (pIopsSeconds->count() > 0 && !opt->bIops && !opt->bClasses)
            throw CLI::ValidationError("--iops-seconds",
                                       "only the random-transfer test (--iops or --classes) "
                                       "takes it");
        nExitCode = RunSpeed(*opt);
    });
}
