#pragma once

#include <QChartView>
#include <QColor>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QString>

#include <cstdint>

class QLineSeries;
class QValueAxis;
class QGraphicsLineItem;
class QGraphicsSimpleTextItem;

// The points the lower chart shows for a run. Media beyond the chart's capacity get several MiB
// per point, each point the slowest position of its bucket so no weak spot disappears.
struct RANGE_CURVES {
    QList<QPointF> read;
    QList<QPointF> write;
    int nMiBPerPoint = 1;
    double dXMax = 512.0; // the medium in MiB (512 when its size is not known)
    double dYMax = 15.0;  // 0..15 MB/s, raised to hold the fastest position measured
};

// The lower chart of the Speed page: "Read" and "Write" speed over the position in MiB, with a
// dashed marker line on each axis and a vertical value cursor that follows the mouse.
class CRangeChart : public QChartView {
    Q_OBJECT
  public:
    static constexpr int kMaxPoints = 16384;

    explicit CRangeChart(QWidget* pParent = nullptr);

    // nCount positions of pRead/pWrite (either may be null: all 0.0) on a medium of nMediumMiB.
    static RANGE_CURVES BuildCurves(const double* pRead, const double* pWrite, uint32_t nCount,
                                    int nMediumMiB);
    void SetCurves(const double* pRead, const double* pWrite, uint32_t nCount, int nMediumMiB);
    // A dashed line across the plot at that value of the X (Qt::Horizontal) or Y axis.
    void SetAxisMarker(Qt::Orientation eAxis, double dValue, QColor colour);
    void SetMouseInteraction(bool bOn);
    // Puts the value cursor on position dX and returns its read-out.
    QString ShowCursorAt(double dX);

    QImage RenderImage(QSize size);
    bool SaveAsBitmap(const QString& strPath);

    const RANGE_CURVES& Curves() const { return m_curves; }
    QValueAxis* AxisX() const { return m_pAxisX; }
    QValueAxis* AxisY() const { return m_pAxisY; }
    QLineSeries* ReadSeries() const { return m_pRead; }
    QLineSeries* WriteSeries() const { return m_pWrite; }
    QLineSeries* MarkerSeries(Qt::Orientation eAxis) const {
        return eAxis == Qt::Horizontal ? m_pMarkerX : m_pMarkerY;
    }

  protected:
    void mouseMoveEvent(QMouseEvent* pEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* pEvent) override;
    void resizeEvent(QResizeEvent* pEvent) override;

  private:
    void PlaceMarkers();
    void PlaceCursor();

    RANGE_CURVES m_curves;
    QLineSeries* m_pRead = nullptr;
    QLineSeries* m_pWrite = nullptr;
    QLineSeries* m_pMarkerX = nullptr;
    QLineSeries* m_pMarkerY = nullptr;
    QValueAxis* m_pAxisX = nullptr;
    QValueAxis* m_pAxisY = nullptr;
    QGraphicsLineItem* m_pCursorLine = nullptr;
    QGraphicsSimpleTextItem* m_pCursorText = nullptr;
    double m_dMarkerX = -1.0;
    double m_dMarkerY = -1.0;
    double m_dCursorX = -1.0;
    bool m_bMouse = false;
};
