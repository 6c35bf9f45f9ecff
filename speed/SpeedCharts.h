#pragma once

#include "speed/SpeedReport.h"

#include <QSize>

#include <cstdint>

class CBarChartWnd;
class CRangeChart;

// The charts of the Speed page as the page, the export and the command line set them up.
constexpr QSize kPacketChartSize(624, 168);
constexpr QSize kRangeChartSize(624, 172);

// Ten points of 0.0 for read (blue) and write (red), labels "8k".."4M", scale unit 20.
void SetupPacketChart(CBarChartWnd& chart);
// Copies the packet speeds into the chart (read dataset 0, write 1) and repaints it.
void UpdatePacketChart(CBarChartWnd& chart, const PACKET_RESULTS& packets);
// Marker lines: 8.0 MB/s (blue) and, with a known size, half the medium (red).
void SetupRangeChart(CRangeChart& chart, int nMediumMiB);

// Draws both charts off-screen and writes them as the report's two BMP files (no display
// needed). False when either could not be written.
bool SaveSpeedReportImages(const SPEED_REPORT_FILES& files, const PACKET_RESULTS& packets,
                           const double* pRead, const double* pWrite, uint32_t nCount, int nMediumMiB);
