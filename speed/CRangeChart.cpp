/*
 * Turns per-MiB speed arrays into two line series and draws markers and a value cursor over them.
 * SetCurves is the entry for data: it stores the result of BuildCurves in m_curves, then sets the
 * axis ranges and places the overlays from it. The markers are series in axis units, while the
 * cursor is made of graphics items in pixels, so the cursor has to be placed again whenever the
 * ranges or the chart's size change.
 */
#include "speed/CRangeChart.h"

#include <QChart>
#include <QGraphicsLineItem>
#include <QGraphicsSimpleTextItem>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

CRangeChart::CRangeChart(QWidget* pParent) : QChartView(pParent) {
    auto* pChart = new QChart();
    pChart->setPlotAreaBackgroundBrush(Qt::white);
    pChart->setPlotAreaBackgroundVisible(true);
    pChart->setMargins(QMargins(2, 2, 2, 2));

    m_pRead = new QLineSeries();
    m_pRead->setName("Read");
    m_pRead->setPen(QPen(QColor(0, 0, 255), 1));
    m_pWrite = new QLineSeries();
    m_pWrite->setName("Write");
    m_pWrite->setPen(QPen(QColor(255, 0, 0), 1));
    m_pMarkerX = new QLineSeries();
    m_pMarkerY = new QLineSeries();
    // Series and axes must both belong to the chart before attachAxis can join them below.
    for (QLineSeries* p : {m_pRead, m_pWrite, m_pMarkerX, m_pMarkerY})
        pChart->addSeries(p);
    // Which colour is read and which is write; the marker lines need no entry.
    pChart->legend()->setAlignment(Qt::AlignRight);
    pChart->legend()->show();
    for (QLineSeries* p : {m_pMarkerX, m_pMarkerY})
        for (QLegendMarker* pMarker : pChart->legend()->markers(p))
            pMarker->setVisible(false);

    m_pAxisX = new QValueAxis();
    m_pAxisX->setLabelFormat("%3.0f");
    m_pAxisX->setTitleText("Pos(MB)");
    m_pAxisX->setGridLineVisible(false);
    m_pAxisY = new QValueAxis();
    m_pAxisY->setLabelFormat("%2.1f");
    m_pAxisY->setTitleText("Speed");
    m_pAxisY->setGridLineVisible(true);
    pChart->addAxis(m_pAxisX, Qt::AlignBottom);
    pChart->addAxis(m_pAxisY, Qt::AlignLeft);
    for (QLineSeries* p : {m_pRead, m_pWrite, m_pMarkerX, m_pMarkerY}) {
        p->attachAxis(m_pAxisX);
        p->attachAxis(m_pAxisY);
    }
    setChart(pChart);
    setRenderHint(QPainter::Antialiasing, false);

    // As children of the chart these items use its coordinates, the ones mapToPosition returns;
    // the high Z values keep them above the curves.
    m_pCursorLine = new QGraphicsLineItem(pChart);
    m_pCursorLine->setPen(QPen(Qt::darkGray, 1));
    m_pCursorLine->setZValue(20);
    m_pCursorLine->hide();
    m_pCursorText = new QGraphicsSimpleTextItem(pChart);
    m_pCursorText->setZValue(21);
    m_pCursorText->hide();

    // Starts with flat zero curves on the default 512 by 15 axes.
    SetCurves(nullptr, nullptr, 0, 0);
}

RANGE_CURVES CRangeChart::BuildCurves(const double* pRead, const double* pWrite, uint32_t nCount,
                                      int nMediumMiB) {
    RANGE_CURVES c;
    const int64_t n = nMediumMiB > 0 ? nMediumMiB : 512;
    c.dXMax = static_cast<double>(n);
    // Rounds up, so the point count never exceeds kMaxPoints: 16384 MiB gives 1 MiB per point,
    // 20000 MiB gives 36383 / 16384 = 2.
    const int64_t b = (n + kMaxPoints - 1) / kMaxPoints;
    c.nMiBPerPoint = static_cast<int>(b);
    // Positions not measured count as 0.0, so a bucket that is only partly measured shows 0.
    auto At = [nCount](const double* p, int64_t i) { return p && i < int64_t(nCount) ? p[i] : 0.0; };
    // With 20000 MiB and 2 per point there are 10000 buckets; the loop emits 9999 points, the last
    // at 19996. A medium of 1 MiB yields no points at all, which PlaceCursor has to allow for.
    const int64_t nBuckets = (n + b - 1) / b;
    // The last point is left out, as the page has always shown it.
    for (int64_t j = 0; j + 1 < nBuckets; ++j) {
        double dRead = At(pRead, j * b), dWrite = At(pWrite, j * b);
        for (int64_t i = j * b + 1; i < std::min(n, (j + 1) * b); ++i) {
            dRead = std::min(dRead, At(pRead, i));
            dWrite = std::min(dWrite, At(pWrite, i));
        }
        c.read.append(QPointF(double(j * b), dRead));
        c.write.append(QPointF(double(j * b), dWrite));
    }
    double dFastest = 0.0;
    // Scans the single positions rather than the bucket minima, so the scale also covers peaks the
    // curve does not show.
    for (uint32_t i = 0; i < nCount && int64_t(i) < n; ++i)
        dFastest = std::max({dFastest, At(pRead, i), At(pWrite, i)});
    // Rounds up to the next multiple of 5: 15.2 gives a top of 20, 92.3 gives 95, and exactly 15.0
    // keeps the default.
    if (dFastest > 15.0)
        c.dYMax = std::ceil(dFastest / 5.0) * 5.0;
    return c;
}

void CRangeChart::SetCurves(const double* pRead, const double* pWrite, uint32_t nCount, int nMediumMiB) {
    // Must come first: the ranges, the markers and the cursor below all read m_curves. The cursor
    // goes last because its pixel position depends on the new ranges.
    m_curves = BuildCurves(pRead, pWrite, nCount, nMediumMiB);
    m_pRead->replace(m_curves.read);
    m_pWrite->replace(m_curves.write);
    m_pAxisX->setRange(0.0, m_curves.dXMax);
    m_pAxisY->setRange(0.0, m_curves.dYMax);
    // Fast media put the top in the thousands: whole numbers keep the scale labels short.
    m_pAxisY->setLabelFormat(m_curves.dYMax >= 100.0 ? "%.0f" : "%2.1f");
    PlaceMarkers();
    PlaceCursor();
}

void CRangeChart::SetAxisMarker(Qt::Orientation eAxis, double dValue, QColor colour) {
    QLineSeries* p = eAxis == Qt::Horizontal ? m_pMarkerX : m_pMarkerY;
    (eAxis == Qt::Horizontal ? m_dMarkerX : m_dMarkerY) = dValue;
    p->setPen(QPen(colour, 1, Qt::DashLine));
    PlaceMarkers();
}

void CRangeChart::PlaceMarkers() {
    // Negative means not set. A marker spans the full range of the other axis, so it is redrawn
    // each time the curves change.
    if (m_dMarkerX >= 0.0)
        m_pMarkerX->replace({QPointF(m_dMarkerX, 0.0), QPointF(m_dMarkerX, m_curves.dYMax)});
    if (m_dMarkerY >= 0.0)
        m_pMarkerY->replace({QPointF(0.0, m_dMarkerY), QPointF(m_curves.dXMax, m_dMarkerY)});
}

void CRangeChart::SetMouseInteraction(bool bOn) {
    m_bMouse = bOn;
    // Without tracking, Qt delivers move events only while a button is held.
    setMouseTracking(bOn);
    if (!bOn) {
        m_pCursorLine->hide();
        m_pCursorText->hide();
    }
}

QString CRangeChart::ShowCursorAt(double dX) {
    m_dCursorX = dX;
    PlaceCursor();
    return m_pCursorText->text();
}

void CRangeChart::PlaceCursor() {
    // A negative position means no cursor was ever placed; with no points there is nothing to read
    // out. Either way the old text stays, and ShowCursorAt returns that.
    if (m_dCursorX < 0.0 || m_curves.read.isEmpty())
        return;
    // The division picks the bucket holding the position: at 2 MiB per point, 101.5 gives index
    // 50, read out as 100 MB. The clamp is needed at the right edge, where the axis runs past the
    // last point.
    const int nIndex = std::clamp(static_cast<int>(m_dCursorX / m_curves.nMiBPerPoint), 0,
                                  static_cast<int>(m_curves.read.size()) - 1);
    const QPointF ptRead = m_curves.read[nIndex], ptWrite = m_curves.write[nIndex];
    m_pCursorText->setText(
        QString::asprintf("Pos %3.0f MB  Read %2.1f  Write %2.1f", ptRead.x(), ptRead.y(), ptWrite.y()));
    // The line snaps to the start of the bucket, not to the mouse. Both curves share the axes, so
    // mapping through the read series serves for both.
    const QPointF top = chart()->mapToPosition(QPointF(ptRead.x(), m_curves.dYMax), m_pRead);
    const QPointF bottom = chart()->mapToPosition(QPointF(ptRead.x(), 0.0), m_pRead);
    m_pCursorLine->setLine(QLineF(top, bottom));
    const QRectF plot = chart()->plotArea();
    const double dTextWidth = m_pCursorText->boundingRect().width();
    double x = top.x() + 4;
    // Near the right edge the text moves to the left of the line so it is not cut off.
    if (x + dTextWidth > plot.right())
        x = top.x() - 4 - dTextWidth;
    m_pCursorText->setPos(x, plot.top() + 2);
    m_pCursorLine->show();
    m_pCursorText->show();
}

void CRangeChart::mouseMoveEvent(QMouseEvent* pEvent) {
    if (m_bMouse && chart()->plotArea().contains(pEvent->position())) {
        const QPointF value = chart()->mapToValue(pEvent->position(), m_pRead);
        // Keeps rounding at the left edge from producing a negative value, which would mean no
        // cursor.
        ShowCursorAt(std::max(0.0, value.x()));
    }
    QChartView::mouseMoveEvent(pEvent);
}

// A double click on the chart does nothing.
void CRangeChart::mouseDoubleClickEvent(QMouseEvent* pEvent) {
    // Accepted without calling the base class, so the event does not pass on to the parent widget.
    pEvent->accept();
}

void CRangeChart::resizeEvent(QResizeEvent* pEvent) {
    // The base class resizes the chart first; the cursor is then mapped against the new plot area.
    QChartView::resizeEvent(pEvent);
    PlaceCursor();
}

QImage CRangeChart::RenderImage(QSize size) {
    // A hidden view gets no resize events, so the chart is sized here for the picture.
    const QRectF rc(QPointF(0, 0), QSizeF(size));
    // Resizing the chart moves the plot area, so the cursor is mapped again before drawing. The
    // chart keeps this size afterwards.
    if (chart()->size() != rc.size()) {
        chart()->resize(rc.size());
        scene()->setSceneRect(rc);
        PlaceCursor();
    }
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    // Equal source and target rectangles draw the scene at 1:1, without scaling.
    scene()->render(&painter, rc, rc);
    painter.end();
    return image;
}

bool CRangeChart::SaveAsBitmap(const QString& strPath) {
    // An empty size would give a null image with nothing to save.
    if (width() <= 0 || height() <= 0)
        return false;
    return RenderImage(size()).save(strPath, "BMP");
}
