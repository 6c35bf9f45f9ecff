#pragma once

#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QWidget>

class QPainter;

// Where everything goes for one window size, and the value scale.
struct BAR_CHART_LAYOUT {
    QRect rcFrame;
    QRect rcTitle; // empty without a title
    QRect rcChart;
    QRect rcPlot;
    QRect rcValueBand; // value labels and the vertical title, left of the plot
    QRect rcLabelBand; // point labels, below the plot
    int nPoints = 0;   // largest value count over the datasets
    double dBottom = 0.0;
    double dTop = 0.0;
};

// Up to six datasets of values over a row of numbered points, drawn as lines with markers over
// a grid with a title, value labels and point labels; the picture can be saved as a BMP file.
// Operations that name a dataset accept 0..5 and refuse anything else with false.
class CBarChartWnd : public QWidget {
    Q_OBJECT
  public:
    static constexpr int kDatasets = 6;
    enum { KindLine = 1 };
    enum { MarkerNone = 0, MarkerDiamond = 8 };

    explicit CBarChartWnd(QWidget* pParent = nullptr);

    bool AppendValue(int nDataset, double dValue);
    // Refused for a point at or beyond the dataset's value count. Does not repaint.
    bool SetValue(int nDataset, int nPoint, double dValue);
    bool SetPointLabel(int nIndex, const QString& strText);
    bool SetDrawingKind(int nDataset, int nKind);
    bool SetMarkerShape(int nDataset, int nShape);
    // Clamped to 1..10; markers reach twice the width from their point.
    bool SetWidth(int nDataset, int nWidth);
    bool SetColour(int nDataset, QColor colour);
    // The dataset's name in the legend at the top right; datasets without a name are not listed.
    bool SetLegend(int nDataset, const QString& strName);
    // 0..100: values above 99 give 100, below 1 give 0.
    void SetValueDivisions(int nDivisions);
    // The top of the scale is the next multiple of the unit above the largest value; <= 0 is refused.
    bool SetScaleUnit(double dUnit);
    void SetPointLabelStep(int nStep);
    void ShowValueLabels(bool bShow);
    void SetTitle(const QString& strTitle);
    void SetVerticalTitle(const QString& strTitle);
    void SetBackgroundColour(QColor colour);
    void Redraw();

    // Draws the chart into an image of the given size, no display needed.
    QImage RenderImage(QSize size) const;
    // The chart at the window's size as a Windows BMP file; false when it cannot be written.
    bool SaveAsBitmap(const QString& strPath) const;

    BAR_CHART_LAYOUT Layout(QSize size) const;
    // Every text the chart draws at that size, as the boxes its glyphs take. Value labels are
    // thinned, shrunk and shortened ("4.4k") and point labels shrunk as the size requires, so
    // none of these boxes overlap another.
    QVector<QRect> TextBoxes(QSize size) const;
    // x of point i of n on a plot: centred in its slot.
    static int PointX(const QRect& rcPlot, int nPoints, int nIndex);
    static int ValueY(const BAR_CHART_LAYOUT& layout, double dValue);

    const QVector<double>& Values(int nDataset) const {
        return m_datasets[ValidDataset(nDataset) ? nDataset : 0].values;
    }
    int Width(int nDataset) const { return m_datasets[ValidDataset(nDataset) ? nDataset : 0].nWidth; }
    int ValueDivisions() const { return m_nValueDivisions; }
    int PointLabelStep() const { return m_nPointLabelStep; }
    double ScaleUnit() const { return m_dScaleUnit; }
    const QStringList& PointLabels() const { return m_pointLabels; }

  protected:
    void paintEvent(QPaintEvent* pEvent) override;

  private:
    struct DATASET {
        QVector<double> values;
        QColor colour = QColor(0, 0, 0);
        int nKind = KindLine;
        int nMarker = MarkerNone;
        int nWidth = 2;
        QString strLegend;
    };
    static bool ValidDataset(int n) { return n >= 0 && n < kDatasets; }
    void Paint(QPainter& painter, QSize size, QVector<QRect>* pBoxes = nullptr) const;
    // Returns the left edge of what it drew (the band's right edge when nothing).
    int PaintLegend(QPainter& painter, const BAR_CHART_LAYOUT& layout, QVector<QRect>* pBoxes) const;

    DATASET m_datasets[kDatasets];
    QString m_strTitle;
    QString m_strVerticalTitle;
    QStringList m_pointLabels;
    int m_nPointLabelStep = 1;
    int m_nValueDivisions = 0;
    double m_dScaleUnit = 10.0;
    bool m_bShowValueLabels = true;
    QColor m_background = QColor(200, 255, 255);
};
