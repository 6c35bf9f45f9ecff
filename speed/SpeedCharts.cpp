/*
 * Gives the packet and range charts their fixed look and renders both to image files.
 * SetupPacketChart appends the points that UpdatePacketChart later overwrites, so it has to run
 * first on a new chart. SaveSpeedReportImages follows that order on chart objects of its own,
 * which are gone when it returns.
 */
#include "speed/SpeedCharts.h"

#include "speed/CBarChartWnd.h"
#include "speed/CRangeChart.h"
#include "speed/SpeedTest.h"

void SetupPacketChart(CBarChartWnd& chart) {
    // Dataset 0 is read and dataset 1 write here, in the colours, the legends and
    // UpdatePacketChart alike.
    for (int i = 0; i < PACKET_COUNT; ++i) {
        chart.AppendValue(0, 0.0);
        chart.AppendValue(1, 0.0);
        chart.SetPointLabel(i, g_packetSizes[i].pszChartLabel);
    }
    const QColor colours[] = {QColor(0, 0, 255), QColor(255, 0, 0)};
    for (int d = 0; d < 2; ++d) {
        chart.SetDrawingKind(d, CBarChartWnd::KindLine);
        chart.SetMarkerShape(d, CBarChartWnd::MarkerDiamond);
        chart.SetColour(d, colours[d]);
        chart.SetWidth(d, 2);
    }
    chart.SetLegend(0, "Read");
    chart.SetLegend(1, "Write");
    chart.SetValueDivisions(10);
    chart.SetScaleUnit(20.0);
    chart.SetTitle("Read/Write Speed Test");
    chart.SetPointLabelStep(1);
    chart.SetVerticalTitle("Speed (MB/s)");
    chart.ShowValueLabels(true);
    chart.SetBackgroundColour(QColor(255, 255, 255));
}

void UpdatePacketChart(CBarChartWnd& chart, const PACKET_RESULTS& packets) {
    for (int i = 0; i < PACKET_COUNT; ++i) {
        chart.SetValue(0, i, packets.Read(i));
        chart.SetValue(1, i, packets.Write(i));
    }
    chart.Redraw();
}

void SetupRangeChart(CRangeChart& chart, int nMediumMiB) {
    chart.SetAxisMarker(Qt::Vertical, 8.0, QColor(0, 0, 255));
    // The halving is in whole MiB, so 15 gives a line at 7. A size of 0 or less means unknown and
    // sets no line.
    if (nMediumMiB > 0)
        chart.SetAxisMarker(Qt::Horizontal, nMediumMiB / 2, QColor(255, 0, 0));
}

bool SaveSpeedReportImages(const SPEED_REPORT_FILES& files, const PACKET_RESULTS& packets,
                           const double* pRead, const double* pWrite, uint32_t nCount, int nMediumMiB) {
    CBarChartWnd packet;
    packet.resize(kPacketChartSize);
    SetupPacketChart(packet);
    UpdatePacketChart(packet, packets);
    bool bPacket = packet.SaveAsBitmap(QString::fromStdString(files.strPacketImage));

    CRangeChart range;
    range.resize(kRangeChartSize);
    SetupRangeChart(range, nMediumMiB);
    range.SetCurves(pRead, pWrite, nCount, nMediumMiB);
    bool bRange = range.SaveAsBitmap(QString::fromStdString(files.strRangeImage));
    // Both saves have been tried by now, so a failure of the packet image does not keep the range
    // image from being written.
    return bPacket && bRange;
}
