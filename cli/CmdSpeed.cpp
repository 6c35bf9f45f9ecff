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
#include "speed/SpeedReport.h"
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
};

std::string Num(double d, int nDecimals) {
    char sz[64];
    auto r = std::to_chars(sz, sz + sizeof sz, d, std::chars_format::fixed, nDecimals);
    return std::string(sz, r.ptr);
}

// MB/s per MiB position as a JSON array; positions the run did not reach are 0.
std::string Series(const double* pRates, uint32_t nCount) {
    std::string s = "[";
    for (uint32_t k = 0; k < nCount; ++k)
        s += (k ? "," : "") + Num(pRates[k], 3);
    return s + "]";
}

// Progress on stderr: one line per packet size, and a position line at most ten times a second
// while the range test runs (only on a terminal).
class CCliSpeedReceiver : public CSpeedTestReceiver {
  public:
    CCliSpeedReceiver(const SpeedTestParam& param, bool bQuietPackets)
        : m_param(param), m_bQuietPackets(bQuietPackets), m_bTty(::isatty(2)) {}

    void OnSpeedProgress(ProgressKind eKind, uint32_t nIndex) override {
        if (eKind == PacketDone) {
            if (!m_bQuietPackets)
                std::cerr << "packet " << g_packetSizes[nIndex].pszChartLabel << ": read "
                          << FormatSpeed(m_param.pPacketResults->Read(int(nIndex))) << ", write "
                          << FormatSpeed(m_param.pPacketResults->Write(int(nIndex))) << "\n";
            return;
        }
        auto now = std::chrono::steady_clock::now();
        bool bLast = nIndex + 1 == m_param.nRangeCount;
        if (!m_bTty || (!bLast && now - m_lastLine < std::chrono::milliseconds(100)))
            return;
        m_lastLine = now;
        std::cerr << "\rrange: " << (nIndex + 1) << "/" << m_param.nRangeCount << " MiB ("
                  << (uint64_t(nIndex + 1) * 100 / m_param.nRangeCount) << "%), read "
                  << FormatSpeed(m_param.pRangeRead[nIndex]) << ", write "
                  << FormatSpeed(m_param.pRangeWrite[nIndex]) << "   " << std::flush;
        m_bLineOpen = true;
    }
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
};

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
    options.bRandomIo = opt.bIops || opt.bClasses;
    options.randomIo.dSecondsPerTest = opt.dIopsSeconds;
    CTerminalAsker asker(opt.bYes);
    // Data an interrupted run left in a journal goes back before anything new is written.
    OfferLeftJournals(asker, GetCacheFolder());
    const SPEED_START start = StartSpeedRun(strDisk, options, asker);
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
    std::unique_ptr<CDiskSpeedMedium> pMedium = start.MakeMedium();
    CDiskSpeedMedium& medium = *pMedium;
    CCliSpeedReceiver receiver(param, opt.bJson);
    CRunControl control;
    {
        CStopOnSignals stopOnSignals(control);
        SpeedTestThread(param, medium, receiver, control);
    }
    const bool bStopped = control.StopRequested();
    const uint32_t nCode = receiver.Code();

    std::string strError;
    if (nCode == SPEED_DONE_NO_DISK)
        strError =
            "cannot open " + strDisk + " for the full range test: " +
            (medium.LastError().empty() ? std::string(std::strerror(param.nErrno)) : medium.LastError());
    else if (nCode > 1)
        strError = SpeedErrorText(param, nCode);

    SPEED_STATISTICS stats;
    const bool bHaveRange =
        ComputeSpeedStatistics(param.pRangeRead.get(), param.pRangeWrite.get(), param.nRangeCount, stats);
    const RANDOM_IO_RESULT& rio = param.randomIoResult;
    if (strError.empty() && !rio.strError.empty())
        strError = rio.strError;
    const SPEED_FIGURES& figures = param.figures;
    const std::vector<CLASS_VERDICT> verdicts = JudgeSpeedClasses(figures);
    const CARD_REGISTERS card = opt.bClasses ? param.card : CARD_REGISTERS();
    const std::vector<std::string> claims = CompareCardClaims(card, &figures);

    if (opt.bJson) {
        std::cout << "{\"drive\":" << JsonString(strDisk) << ",\"mode\":\""
                  << (opt.bDirect ? "direct" : "file") << "\",\"packets\":[";
        for (int i = 0; i < PACKET_COUNT; ++i)
            std::cout << (i ? "," : "") << "{\"bytes\":" << g_packetSizes[i].nBytes
                      << ",\"read\":" << Num(packets.Read(i), 3) << ",\"write\":" << Num(packets.Write(i), 3)
                      << "}";
        std::cout << "],\"range\":";
        if (bHaveRange)
            std::cout << "{\"positions\":" << param.nRangeCount
                      << ",\"read\":{\"min\":" << Num(stats.dMinRead, 3)
                      << ",\"max\":" << Num(stats.dMaxRead, 3) << ",\"mean\":" << Num(stats.dAvgRead, 3)
                      << "},\"write\":{\"min\":" << Num(stats.dMinWrite, 3)
                      << ",\"max\":" << Num(stats.dMaxWrite, 3) << ",\"mean\":" << Num(stats.dAvgWrite, 3)
                      << "},\"per_mib\":{\"read\":" << Series(param.pRangeRead.get(), param.nRangeCount)
                      << ",\"write\":" << Series(param.pRangeWrite.get(), param.nRangeCount)
                      << "},\"slow_regions\":" << SlowRegionsJson(stats.SlowRegions) << "}";
        else
            std::cout << "null";
        if (options.bRandomIo) {
            std::cout << ",\"iops\":{";
            for (int t = 0; t < RIO_TEST_COUNT; ++t) {
                static const char* const kKeys[RIO_TEST_COUNT] = {"read_qd1", "read_qd32", "write_qd1",
                                                                  "write_qd32"};
                std::cout << (t ? "," : "") << "\"" << kKeys[t]
                          << "\":" << (rio.Measured(t) ? Num(rio.dIops[t], 1) : std::string("null"));
            }
            std::cout << "}";
        }
        if (opt.bClasses) {
            std::cout << ",\"sequential_write\":{\"mean\":"
                      << (figures.dSeqWriteMean >= 0 ? Num(figures.dSeqWriteMean, 3) : std::string("null"))
                      << ",\"min_4mib\":"
                      << (figures.dSeqWriteMin >= 0 ? Num(figures.dSeqWriteMin, 3) : std::string("null"))
                      << "},\"classes\":" << ClassVerdictsJson(verdicts)
                      << ",\"class_note\":" << JsonString(kClassEstimateNote)
                      << ",\"card_claims\":" << JsonString(ClaimedClasses(card)) << ",\"card_comparison\":[";
            for (size_t i = 0; i < claims.size(); ++i)
                std::cout << (i ? "," : "") << JsonString(claims[i]);
            std::cout << "]";
        }
        std::cout << ",\"stopped\":" << (bStopped ? "true" : "false") << ",\"code\":" << nCode
                  << ",\"error\":" << JsonString(strError) << "}\n";
    } else {
        std::cout << "Data packet transfer speed (MB = 1000000 bytes)\n";
        std::cout << "  size        read          write\n";
        for (int i = 0; i < PACKET_COUNT; ++i) {
            char sz[128];
            std::snprintf(sz, sizeof sz, "  %-6s %14s %14s\n", g_packetSizes[i].pszChartLabel,
                          FormatSpeed(packets.Read(i)).c_str(), FormatSpeed(packets.Write(i)).c_str());
            std::cout << sz;
        }
        if (bHaveRange) {
            std::cout << "Full range transfer speed over " << param.nRangeCount
                      << " MiB (MB = 1048576 bytes)\n";
            std::cout << "  Max. Speed  read " << FormatSpeed(stats.dMaxRead) << "  write "
                      << FormatSpeed(stats.dMaxWrite) << "\n";
            std::cout << "  Min. Speed  read " << FormatSpeed(stats.dMinRead) << "  write "
                      << FormatSpeed(stats.dMinWrite) << "\n";
            std::cout << "  Avg. Speed  read " << FormatSpeed(stats.dAvgRead) << "  write "
                      << FormatSpeed(stats.dAvgWrite) << "\n";
            if (!stats.SlowRegions.empty())
                std::cout << "Slow regions (below a third of the median)\n";
            for (const SLOW_REGION& r : stats.SlowRegions)
                std::cout << "  " << SlowRegionLine(r) << "\n";
        }
        if (options.bRandomIo) {
            std::cout << "Random 4 KiB transfers (IOPS)\n";
            for (int t = 0; t < RIO_TEST_COUNT; ++t)
                std::cout << "  " << RandomIoTestName(t)
                          << (t == RIO_READ_Q1 || t == RIO_WRITE_Q1 ? "   " : "  ")
                          << (rio.Measured(t) ? Num(rio.dIops[t], 0) : std::string("not measured")) << "\n";
            if (!rio.strNotice.empty())
                std::cout << "  " << rio.strNotice << "\n";
        }
        if (opt.bClasses) {
            std::cout << "Sustained sequential write (MB = 1000000 bytes): "
                      << (figures.dSeqWriteMean >= 0 ? Num(figures.dSeqWriteMean, 2) + " MB/s"
                                                     : "not measured")
                      << ", slowest 4 MiB "
                      << (figures.dSeqWriteMin >= 0 ? Num(figures.dSeqWriteMin, 2) + " MB/s" : "not measured")
                      << "\n";
            std::cout << "Card classes. " << kClassEstimateNote << "\n";
            for (const std::string& strLine : FormatClassVerdicts(verdicts))
                std::cout << "  " << strLine << "\n";
            for (const std::string& strLine : claims)
                std::cout << strLine << "\n";
        }
    }
    if (bStopped)
        std::cerr << "Stopped: the figures cover what was measured until then.\n";
    if (!strError.empty())
        PrintError(strError);

    int nExit = (nCode > 1 || bStopped) ? kExitFailure : kExitOk;
    if (!opt.strHtml.empty()) {
        // The images are drawn off-screen: no display is needed.
        SPEED_STATISTICS reportStats = bHaveRange ? stats : SPEED_STATISTICS{};
        if (!charts.Draw(files, packets, param.pRangeRead.get(), param.pRangeWrite.get(),
                         param.pRangeRead ? param.nRangeCount : 0, nMediumMiB, opt.strHtml))
            PrintError(charts.Error());
        int nErrno = 0;
        if (!WriteSpeedReportFile(opt.strHtml,
                                  BuildSpeedReport(opt.strTitle, files, packets, reportStats,
                                                   opt.bClasses ? &figures : nullptr),
                                  nErrno)) {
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
    auto opt = std::make_shared<SPEED_OPTIONS>();
    sub->add_option("ID", opt->strId, "Disk, partition or disk image")->required();
    sub->add_flag("--direct", opt->bDirect,
                  "Packet test on the raw disk instead of \"TMP.DAT\" on its file system");
    sub->add_flag("--no-range", opt->bNoRange, "Skip the full range test");
    sub->add_option("--html", opt->strHtml, "Write the HTML report (and its two BMP images beside it)");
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
                    double d = 0;
                    return CLI::detail::lexical_cast(s, d) && std::isfinite(d) && d >= 0.01 && d <= 600.0
                               ? std::string()
                               : "not a number of seconds from 0.01 to 600: " + s;
                },
                "SECONDS"));
    sub->add_flag("--json", opt->bJson, "Print the results as JSON");
    sub->add_flag("--yes,-y", opt->bYes, "Unmount the disk's file systems for raw writing without asking");
    sub->callback([opt, pIopsSeconds, &nExitCode] {
        if (pIopsSeconds->count() > 0 && !opt->bIops && !opt->bClasses)
            throw CLI::ValidationError("--iops-seconds",
                                       "only the random-transfer test (--iops or --classes) "
                                       "takes it");
        nExitCode = RunSpeed(*opt);
    });
}
