#pragma once

// The report charts of `vornik-cli speed --html` as a module of their own (a shared object the
// command line opens only when it writes a report), so that its other commands start without
// loading Qt Widgets, Qt Charts and the graphics stack behind them. The window links the charts
// directly and never opens the module.

#include "speed/PacketResults.h"

#include <cstdint>

// The module's file name. The build puts it beside the programs; an install puts it in a private
// library folder whose path relative to the programs' folder the build passes to the loader.
inline constexpr char kSpeedChartModuleName[] = "vornik-speed-charts.so";

// Changed whenever SPEED_CHART_JOB or the entry's meaning changes, so that a module of another
// build is refused instead of misreading the job.
inline constexpr uint32_t kSpeedChartAbi = 2;

// What the module draws: the two images of SaveSpeedReportImages (SpeedCharts.h), as plain data.
struct SPEED_CHART_JOB {
    uint32_t nAbi = kSpeedChartAbi;
    const char* pszPacketImage = nullptr; // BMP file of the packet chart
    const char* pszRangeImage = nullptr;  // BMP file of the range chart
    const PACKET_RESULTS* pPackets = nullptr;
    const double* pRead = nullptr; // nCount MB/s per MiB position, either may be null
    const double* pWrite = nullptr;
    uint32_t nCount = 0;
    int nMediumMiB = 0;
};

enum : int {
    SPEED_CHARTS_SAVED = 0,
    SPEED_CHARTS_NOT_SAVED = 1, // an image could not be written
    SPEED_CHARTS_WRONG_ABI = 2, // the job comes from another build
};

// The module's only exported symbol, looked up by this name. Draws both charts off-screen (no
// display needed: without QT_QPA_PLATFORM it sets "offscreen") inside an application object of
// its own, which is gone when it returns. Returns one of the codes above.
inline constexpr char kSpeedChartEntryName[] = "VornikDrawSpeedReportCharts";
extern "C" {
using SpeedChartEntry = int(const SPEED_CHART_JOB* pJob);
}
