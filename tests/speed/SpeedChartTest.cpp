/*
 * Checks the packet bar chart and the range chart by three routes: the geometry and curve data
 * they compute, the pixels of images they render, and the bitmap files they save. QtTest runs each
 * private slot as a test of its own, and a slot ending in _data supplies the rows for the slot it
 * is named after. The tests share no state: each builds its own chart, fills it with figures whose
 * extremes are known, and then compares. Pixel checks look for exact pure blue and pure red, the
 * colours of the read and write data, so they depend on those colours being drawn unblended
 * somewhere. Two environment variables let some tests also leave their images in a folder.
 */
#include "speed/CBarChartWnd.h"
#include "speed/CRangeChart.h"
#include "speed/SpeedCharts.h"
#include "speed/SpeedTest.h"
#include "tests/support/TestUtil.h"

#include <QFile>
#include <QGraphicsSimpleTextItem>
#include <QGraphicsTextItem>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QValueAxis>
#include <QtTest>

#include <cstring>
#include <vector>

namespace {

// Reads a little-endian field of a BMP header.
uint32_t Le(const QByteArray& data, int nOffset, int nBytes) {
    // Goes from the last byte to the first, because the last one is the most significant: D4 01 00
    // 00 gives 0, 0, 1 and then 0x1D4 = 468. The cast to uint8_t matters where char is signed, as
    // D4 would otherwise widen to 0xFFFFFFD4 and overwrite the bytes already gathered. The field
    // must lie within the data and be at most four bytes long.
    uint32_t v = 0;
    for (int i = nBytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(data[nOffset + i]);
    return v;
}

// The mask drops the alpha byte, so only red, green and blue are compared. The match is exact: a
// pixel blended at a smoothed edge is not counted, which is why callers ask for a minimum number
// and not an exact one when a colour should be present.
int CountPixels(const QImage& image, QRgb rgb) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            n += (image.pixel(x, y) & 0xFFFFFF) == (rgb & 0xFFFFFF);
    return n;
}

} // namespace

class SpeedChartTest : public QObject {
    Q_OBJECT
  private slots:
    // The expected tops are multiples of 20 that lie strictly above the maximum: 19.99 still fits
    // under 20, but 20.0 itself moves the top to 40. A chart of zeros keeps a top of 20, so the
    // scale has a height even then.
    void ScaleTopAndBottom_data() {
        QTest::addColumn<double>("dMax");
        QTest::addColumn<double>("dMin");
        QTest::addColumn<double>("dTop");
        QTest::newRow("12.3") << 12.3 << 1.5 << 20.0;
        QTest::newRow("19.99") << 19.99 << 0.0 << 20.0;
        QTest::newRow("20.0") << 20.0 << 3.0 << 40.0;
        QTest::newRow("all zero") << 0.0 << 0.0 << 20.0;
    }
    void ScaleTopAndBottom() {
        QFETCH(double, dMax);
        QFETCH(double, dMin);
        QFETCH(double, dTop);
        CBarChartWnd chart;
        SetupPacketChart(chart);
        // Dataset 0 climbs from dMin to dMax while dataset 1 falls from dMax to dMin, so both hold
        // both extremes, at opposite ends. SetValue only replaces points that exist; the ten
        // points come from SetupPacketChart.
        for (int i = 0; i < 10; ++i) {
            chart.SetValue(0, i, dMin + (dMax - dMin) * i / 9.0);
            chart.SetValue(1, i, dMin + (dMax - dMin) * (9 - i) / 9.0);
        }
        BAR_CHART_LAYOUT l = chart.Layout(QSize(600, 200));
        QCOMPARE(l.nPoints, 10);
        QCOMPARE(l.dTop, dTop);
        QCOMPARE(l.dBottom, dMin);
        // QRect::bottom() is the last row inside the rectangle, so the edge below the plot is one
        // more. The check is limited to a minimum of zero because the scale otherwise starts at
        // dMin.
        if (dMin == 0.0) // the zero line lies on the plot's bottom
            QCOMPARE(CBarChartWnd::ValueY(l, 0.0), l.rcPlot.bottom() + 1);
    }

    void PointsOnA300PixelPlot() {
        // Ten points share 300 pixels, so each has a slot of 30 and sits in its middle: 15, 45, up
        // to 285 from the plot's left edge. The plot starts at 40 to show that PointX adds that
        // offset.
        QRect plot(40, 10, 300, 100);
        for (int i = 0; i < 10; ++i)
            QCOMPARE(CBarChartWnd::PointX(plot, 10, i) - plot.left(), 15 + 30 * i);
    }

    void LayoutProportions() {
        CBarChartWnd chart;
        chart.SetTitle("T");
        BAR_CHART_LAYOUT l = chart.Layout(QSize(800, 400));
        // The corners are inclusive, which makes the frame 780 by 390 pixels.
        QCOMPARE(l.rcFrame, QRect(QPoint(10, 5), QPoint(789, 394)));
        QCOMPARE(l.rcTitle.bottom() + 1, 39); // frame bottom / 10
        // Whole-number division after the multiplication: 780 * 7 / 100 is 54, so the plot starts
        // at 64. In the next check 356 is the height left under the title band, 395 - 39, and 90
        // percent of it is 320, which puts the plot's lower edge at 359.
        QCOMPARE(l.rcPlot.left(), 10 + 780 * 7 / 100);
        QCOMPARE(l.rcPlot.bottom() + 1, 39 + 356 * 90 / 100);
        QCOMPARE(l.nPoints, 0);
    }

    void SettersClampAndRefuse() {
        CBarChartWnd chart;
        // A width outside 1 to 10 is pulled to the nearer limit and the call still succeeds; only
        // a bad dataset index makes a setter return false.
        struct {
            int nIn, nOut;
        } widths[] = {{0, 1}, {-4, 1}, {1, 1}, {9, 9}, {10, 10}, {15, 10}};
        for (auto w : widths) {
            QVERIFY(chart.SetWidth(3, w.nIn));
            QCOMPARE(chart.Width(3), w.nOut);
        }
        // Valid dataset indexes run from 0 to 5, so 6 and -1 are the first ones refused on either
        // side.
        QVERIFY(!chart.SetWidth(6, 2));
        QVERIFY(!chart.AppendValue(-1, 1.0));
        QVERIFY(chart.AppendValue(5, 1.0));
        // Dataset 5 holds one value at this point. Index 1 is therefore past its end, and SetValue
        // refuses it instead of growing the dataset.
        QVERIFY(!chart.SetValue(5, 1, 2.0));
        QVERIFY(chart.SetValue(5, 0, 2.0));
        QCOMPARE(chart.Values(5).at(0), 2.0);
        chart.SetValueDivisions(150);
        QCOMPARE(chart.ValueDivisions(), 100);
        chart.SetValueDivisions(0);
        QCOMPARE(chart.ValueDivisions(), 0);
        chart.SetPointLabelStep(0);
        QCOMPARE(chart.PointLabelStep(), 1);
        QVERIFY(!chart.SetScaleUnit(0.0));
        QVERIFY(!chart.SetScaleUnit(-2.0));
        // Neither refused unit may have replaced the one the chart started with.
        QCOMPARE(chart.ScaleUnit(), 10.0);
        // Setting label 3 on an empty list extends it to reach that index, hence four entries.
        QVERIFY(chart.SetPointLabel(3, "x"));
        QCOMPARE(chart.PointLabels().size(), 4);
    }

    // Dataset 0 is drawn last: with equal values only its colour shows.
    void FirstDatasetLiesOnTop() {
        CBarChartWnd chart;
        SetupPacketChart(chart);
        for (int i = 0; i < 10; ++i) {
            chart.SetValue(0, i, 3.0 + i);
            chart.SetValue(1, i, 3.0 + i);
        }
        QImage image = chart.RenderImage(QSize(500, 160));
        if (qEnvironmentVariableIsSet("VORNIK_KEEP_IMAGES"))
            image.save(qEnvironmentVariable("VORNIK_KEEP_IMAGES") + "/packet.png");
        // Within the chart below the title band: the legend above names both colours.
        const QRect rcChart = chart.Layout(QSize(500, 160)).rcChart;
        QVERIFY(CountPixels(image.copy(rcChart), qRgb(0, 0, 255)) > 100);
        QCOMPARE(CountPixels(image.copy(rcChart), qRgb(255, 0, 0)), 0);
        // Point 4 held 7.0 in both datasets. At 15.0 the red one reaches above the blue one, and
        // that uncovered part is what the next check finds.
        chart.SetValue(1, 4, 15.0);
        QVERIFY(CountPixels(chart.RenderImage(QSize(500, 160)).copy(rcChart), qRgb(255, 0, 0)) > 10);
    }

    // The range chart's legend lists the two curves in their colours, not the marker lines.
    void RangeLegendListsReadAndWrite() {
        CRangeChart chart;
        QLegend* pLegend = chart.chart()->legend();
        QVERIFY(pLegend->isVisible());
        QStringList shown;
        // The legend also holds markers for the dashed marker lines, so visibility decides what
        // counts as listed. Joining label and colour into one string checks the pairing and the
        // order together.
        for (QLegendMarker* pMarker : pLegend->markers())
            if (pMarker->isVisible())
                shown << pMarker->label() + "=" + pMarker->brush().color().name();
        QCOMPARE(shown, (QStringList{"Read=#0000ff", "Write=#ff0000"}));
    }

    // The legend says which colour is which: "Read" in blue and "Write" in red, at the right of
    // the title band, clear of the title; a chart without names has none.
    void LegendNamesTheColours() {
        CBarChartWnd chart;
        SetupPacketChart(chart);
        const QSize size(624, 168);
        const BAR_CHART_LAYOUT l = chart.Layout(size);
        const QImage image = chart.RenderImage(size);
        // Covers about the right-hand quarter of the title band: it starts a quarter of the width
        // past the centre and runs to the right edge.
        const QRect rcRight(l.rcTitle.center().x() + l.rcTitle.width() / 4, l.rcTitle.top(),
                            l.rcTitle.right() - l.rcTitle.center().x() - l.rcTitle.width() / 4,
                            l.rcTitle.height());
        QVERIFY(CountPixels(image.copy(rcRight), qRgb(0, 0, 255)) > 10);
        QVERIFY(CountPixels(image.copy(rcRight), qRgb(255, 0, 0)) > 10);
        // Blue (Read) comes first, left of red (Write).
        auto FirstX = [&](QRgb rgb) {
            // Searches column by column, so the first hit is the leftmost one whatever its row.
            for (int x = rcRight.left(); x <= rcRight.right(); ++x)
                for (int y = rcRight.top(); y <= rcRight.bottom(); ++y)
                    if ((image.pixel(x, y) & 0xFFFFFF) == (rgb & 0xFFFFFF))
                        return x;
            return -1;
        };
        // A missing blue would give -1 and pass this comparison, so the two pixel counts above
        // have to come first.
        QVERIFY(FirstX(qRgb(0, 0, 255)) < FirstX(qRgb(255, 0, 0)));
        if (qEnvironmentVariableIsSet("VORNIK_KEEP_IMAGES"))
            image.save(qEnvironmentVariable("VORNIK_KEEP_IMAGES") + "/packet-legend.png");

        chart.SetLegend(0, QString());
        chart.SetLegend(1, QString());
        QCOMPARE(CountPixels(chart.RenderImage(size).copy(l.rcTitle), qRgb(255, 0, 0)), 0);
        QVERIFY(!chart.SetLegend(6, "x"));
    }

    // From a card that barely moves to one faster than any bus it sits on, at the exported size
    // and at a small and a large window: no text the chart draws touches another.
    void LabelsStayApartFromOneTo4000_data() {
        QTest::addColumn<double>("dMax");
        QTest::addColumn<QSize>("size");
        for (double dMax : {1.0, 4000.0, 3999.5})
            for (QSize size : {kPacketChartSize, QSize(400, 120), QSize(1200, 420)})
                QTest::addRow("%g MB/s at %dx%d", dMax, size.width(), size.height()) << dMax << size;
    }
    void LabelsStayApartFromOneTo4000() {
        QFETCH(double, dMax);
        QFETCH(QSize, size);
        CBarChartWnd chart;
        SetupPacketChart(chart);
        PACKET_RESULTS packets;
        // The reads rise in equal steps to dMax and the writes are half of them: for 4000 that is
        // 400 to 4000 and 200 to 2000.
        for (int i = 0; i < PACKET_COUNT; ++i) {
            packets.dRead[i] = dMax * (i + 1) / PACKET_COUNT;
            packets.dWrite[i] = dMax * (i + 1) / PACKET_COUNT / 2;
        }
        UpdatePacketChart(chart, packets);
        const QVector<QRect> boxes = chart.TextBoxes(size);
        // Title, legend (2), vertical title, the value labels left after thinning, ten sizes.
        QVERIFY2(boxes.size() >= 4 + 3 + PACKET_COUNT, qPrintable(QString::number(boxes.size())));
        const QRect image(QPoint(0, 0), size);
        for (int i = 0; i < boxes.size(); ++i) {
            QVERIFY2(image.contains(boxes[i]), qPrintable(QStringLiteral("box %1 leaves the image").arg(i)));
            // Starting at i + 1 compares each pair once and no box with itself. Boxes that merely
            // lie side by side do not intersect, since QRect works in whole pixels.
            for (int j = i + 1; j < boxes.size(); ++j)
                QVERIFY2(!boxes[i].intersects(boxes[j]),
                         qPrintable(QStringLiteral("boxes %1 (%2,%3 %4x%5) and %6 (%7,%8 %9x%10) overlap")
                                        .arg(i)
                                        .arg(boxes[i].x())
                                        .arg(boxes[i].y())
                                        .arg(boxes[i].width())
                                        .arg(boxes[i].height())
                                        .arg(j)
                                        .arg(boxes[j].x())
                                        .arg(boxes[j].y())
                                        .arg(boxes[j].width())
                                        .arg(boxes[j].height())));
        }
        // The file name carries only dMax, so saving is limited to one size; otherwise the sizes
        // would overwrite each other's image.
        if (!qEnvironmentVariableIsEmpty("VORNIK_CHART_PNG_DIR") && size == kPacketChartSize)
            chart.RenderImage(size).save(qEnvironmentVariable("VORNIK_CHART_PNG_DIR") +
                                         QStringLiteral("/packet-%1.png").arg(dMax));
    }

    void SavedBitmapHeader() {
        CBarChartWnd chart;
        SetupPacketChart(chart);
        chart.resize(468, 137);
        CTempDir dir;
        const QString strPath = QString::fromStdString(dir.File("chart.bmp"));
        QVERIFY(chart.SaveAsBitmap(strPath));
        QFile file(strPath);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray data = file.readAll();
        QCOMPARE(data.left(2), QByteArray("BM"));
        QCOMPARE(Le(data, 2, 4), uint32_t(data.size()));
        QCOMPARE(Le(data, 6, 4), 0u);
        const uint32_t nBits = Le(data, 28, 2);
        // A palette exists only up to 8 bits per pixel, with four bytes for each of its 2^nBits
        // colours. At 24 or 32 bits it is empty and the pixels start at byte 54.
        const uint32_t nPalette = nBits <= 8 ? (4u << nBits) : 0u;
        QCOMPARE(Le(data, 10, 4), 14 + 40 + nPalette);
        QCOMPARE(Le(data, 14, 4), 40u);
        QCOMPARE(Le(data, 18, 4), 468u);
        QCOMPARE(Le(data, 22, 4), 137u);
        QCOMPARE(Le(data, 26, 2), 1u);
        QVERIFY(nBits == 24 || nBits == 32);
        QCOMPARE(Le(data, 30, 4), 0u); // no compression
        // Each row is rounded up to whole groups of 32 bits. At 24 bits that is 351 groups or 1404
        // bytes, times 137 rows plus 54, 192402 bytes in all; at 32 bits it is 256518.
        QCOMPARE(uint32_t(data.size()), 14 + 40 + nPalette + ((nBits * 468 + 31) / 32) * 4 * 137);
        // A missing folder is not created: the save must report failure.
        QVERIFY(!chart.SaveAsBitmap(QString::fromStdString(dir.File("no/such/folder.bmp"))));
    }

    void RangeCurvePoints() {
        // 2048 MiB: the X axis runs to 2048 and points 0 to 2046 are shown.
        std::vector<double> read(2048, 5.0), write(2048, 4.0);
        RANGE_CURVES c = CRangeChart::BuildCurves(read.data(), write.data(), 2048, 2048);
        QCOMPARE(c.read.size(), 2047);
        QCOMPARE(c.read.last().x(), 2046.0);
        QCOMPARE(c.dXMax, 2048.0);
        QCOMPARE(c.dYMax, 15.0);
        QCOMPARE(c.nMiBPerPoint, 1);
        // No size known: 0 to 512 with 511 points of 0.0.
        c = CRangeChart::BuildCurves(nullptr, nullptr, 0, 0);
        QCOMPARE(c.dXMax, 512.0);
        QCOMPARE(c.read.size(), 511);
        QCOMPARE(c.write[300].y(), 0.0);
    }

    // Beyond 16384 MiB each point covers several MiB and shows the slowest of them; the speed axis
    // grows to the fastest position.
    void LargeMediumKeepsSlowSpotsAndFastTop() {
        const uint32_t n = 40000;
        std::vector<double> read(n, 30.0), write(n, 20.0);
        read[20001] = 1.5;
        write[39997] = 0.5;
        // This peak does not show in the curve: its bucket covers 123 to 125, whose slowest figure
        // is 30.0. The speed axis must still reach above it.
        read[123] = 41.2;
        RANGE_CURVES c = CRangeChart::BuildCurves(read.data(), write.data(), n, int(n));
        // 40000 positions over at most 16384 points is about 2.4, rounded up to 3 MiB per point.
        QCOMPARE(c.nMiBPerPoint, 3);
        QVERIFY(c.read.size() <= CRangeChart::kMaxPoints);
        QCOMPARE(c.read[20001 / 3].y(), 1.5);
        // A point stands at the first position of its bucket. 20001 / 3 is 6667, and 6667 * 3 is
        // 20001 again; the neighbour at 6668 must not pick up the slow figure.
        QCOMPARE(c.read[20001 / 3].x(), double(20001 / 3 * 3));
        QCOMPARE(c.read[20001 / 3 + 1].y(), 30.0);
        QCOMPARE(c.dYMax, 45.0);
        QCOMPARE(c.dXMax, 40000.0);
        // The bucket of 39997 is the second to last and still shown.
        QCOMPARE(c.write[39997 / 3].y(), 0.5);
    }

    void RangeChartDrawsCurvesMarkersAndCursor() {
        CRangeChart chart;
        chart.resize(624, 172);
        std::vector<double> read(256), write(256);
        for (int i = 0; i < 256; ++i) {
            read[i] = 10.0 + (i % 7);
            write[i] = 4.0 + (i % 3);
        }
        chart.SetCurves(read.data(), write.data(), 256, 256);
        // The orientation names the axis the value belongs to, not the direction of the line:
        // Vertical is a speed of 8.0, Horizontal a position of 128, as the x of that marker's
        // first point confirms below.
        chart.SetAxisMarker(Qt::Vertical, 8.0, QColor(0, 0, 255));
        chart.SetAxisMarker(Qt::Horizontal, 128.0, QColor(255, 0, 0));
        QCOMPARE(chart.ReadSeries()->name(), QString("Read"));
        QCOMPARE(chart.WriteSeries()->name(), QString("Write"));
        QCOMPARE(chart.AxisX()->titleText(), QString("Pos(MB)"));
        QCOMPARE(chart.AxisY()->labelFormat(), QString("%2.1f"));
        QCOMPARE(chart.AxisX()->max(), 256.0);
        QCOMPARE(chart.MarkerSeries(Qt::Horizontal)->at(0).x(), 128.0);
        QCOMPARE(chart.MarkerSeries(Qt::Vertical)->pen().style(), Qt::DashLine);
        chart.SetMouseInteraction(true);
        // The cursor lands on position 20, where 10 + 20 % 7 gives 16.0 and 4 + 20 % 3 gives 6.0.
        QCOMPARE(chart.ShowCursorAt(20.4), QString("Pos  20 MB  Read 16.0  Write 6.0"));

        CTempDir dir;
        const QString strPath = QString::fromStdString(dir.File("range.bmp"));
        QVERIFY(chart.SaveAsBitmap(strPath));
        QImage image(strPath);
        if (qEnvironmentVariableIsSet("VORNIK_KEEP_IMAGES"))
            image.save(qEnvironmentVariable("VORNIK_KEEP_IMAGES") + "/range.png");
        QCOMPARE(image.size(), QSize(624, 172));
        QVERIFY(CountPixels(image, qRgb(0, 0, 255)) > 50);
        QVERIFY(CountPixels(image, qRgb(255, 0, 0)) > 50);
    }

    // The range chart's axis labels, titles and legend stay apart from a card that barely moves
    // to one at 4000 MB/s, at the exported size and a larger window.
    void RangeLabelsStayApartFromOneTo4000_data() {
        QTest::addColumn<double>("dMax");
        QTest::addColumn<QSize>("size");
        for (double dMax : {1.0, 4000.0})
            for (QSize size : {kRangeChartSize, QSize(1200, 420)})
                QTest::addRow("%g MB/s at %dx%d", dMax, size.width(), size.height()) << dMax << size;
    }
    void RangeLabelsStayApartFromOneTo4000() {
        QFETCH(double, dMax);
        QFETCH(QSize, size);
        CRangeChart chart;
        std::vector<double> read(4096), write(4096);
        for (size_t i = 0; i < read.size(); ++i) {
            read[i] = dMax * double(i + 1) / double(read.size());
            write[i] = read[i] / 2;
        }
        chart.SetCurves(read.data(), write.data(), uint32_t(read.size()), int(read.size()));
        // Rendering comes before the scene is read, because the boxes gathered below are measured
        // against this size.
        const QImage image = chart.RenderImage(size);
        QVector<QRectF> boxes;
        QStringList texts;
        // Texts in the scene can be of two item classes that do not derive from each other, so
        // both casts are tried. Any other item leaves strText empty and is passed over.
        for (QGraphicsItem* pItem : chart.scene()->items()) {
            QString strText;
            if (auto* pText = dynamic_cast<QGraphicsTextItem*>(pItem))
                strText = pText->toPlainText();
            else if (auto* pSimple = dynamic_cast<QGraphicsSimpleTextItem*>(pItem))
                strText = pSimple->text();
            if (pItem->isVisible() && !strText.isEmpty()) {
                // Each item's rectangle is in its own coordinates. Mapping to the scene makes them
                // comparable and turns a rotated title into the upright box it occupies.
                boxes << pItem->mapRectToScene(pItem->boundingRect());
                texts << strText;
            }
        }
        // Two axis titles, the legend's two names and at least two labels on each axis.
        QVERIFY2(boxes.size() >= 8, qPrintable(QString::number(boxes.size())));
        // Qt Charts pads each label's box a little: boxes whose corners touch by a pixel or less
        // do not overlap on screen.
        for (int i = 0; i < boxes.size(); ++i) {
            QVERIFY(QRectF(QPointF(0, 0), size).contains(boxes[i]));
            for (int j = i + 1; j < boxes.size(); ++j) {
                // Boxes that do not meet give an empty rectangle and pass. A real overlap has to
                // exceed one pixel in both directions.
                const QRectF common = boxes[i].intersected(boxes[j]);
                QVERIFY2(common.width() <= 1 || common.height() <= 1,
                         qPrintable(QStringLiteral("\"%1\" and \"%2\" overlap").arg(texts[i], texts[j])));
            }
        }
        if (!qEnvironmentVariableIsEmpty("VORNIK_CHART_PNG_DIR") && size == kRangeChartSize)
            image.save(qEnvironmentVariable("VORNIK_CHART_PNG_DIR") +
                       QStringLiteral("/range-%1.png").arg(dMax));
    }
};

// Supplies main() with the Qt application object that the charts, being widgets, need. The moc
// output is included after the class because the class is defined in this source file and not in a
// header.
QTEST_MAIN(SpeedChartTest)
#include "SpeedChartTest.moc"
