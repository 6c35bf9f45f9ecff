/*
 * Draws datasets of values as lines and diamond markers over a grid, with titles, axis labels and
 * a legend. The setters store data and style; Layout turns a size and the values into rectangles
 * and a value scale, and Paint draws from that through PointX and ValueY. The widget, RenderImage
 * and TextBoxes all go through the same Paint, so screen, saved picture and measured text boxes
 * follow one layout. Setters of data do not repaint by themselves, so a caller changes what it
 * needs and then calls Redraw.
 */
#include "speed/CBarChartWnd.h"

#include <QFont>
#include <QPainter>
#include <QPolygon>

#include <algorithm>
#include <cmath>

namespace {

// Arial whose character cell (glyphs plus leading) is nHeight pixels tall.
QFont CellFont(int nHeight) {
    QFont font("Arial");
    font.setWeight(QFont::Normal);
    // Four fifths of the cell go to the font size, so a height of 20 gives 16 pixels. The lower
    // bound is there because Qt accepts no pixel size below 1.
    font.setPixelSize(std::max(1, nHeight * 4 / 5));
    return font;
}

// A scale value with at most nDigits significant digits; from 1000 up, below six digits, in
// thousands ("3.6k", "12k").
QString ScaleText(double v, int nDigits) {
    // Six digits is what %g prints by default, so this branch keeps the full form without a "k".
    if (nDigits >= 6)
        return QString::asprintf("%g", v);
    if (std::fabs(v) >= 10000.0)
        return QString::asprintf("%.0fk", v / 1000.0);
    // One digit fewer is asked for than allowed, as the "k" takes a place: 1250 with four digits
    // becomes "1.25k".
    if (std::fabs(v) >= 1000.0)
        return QString::asprintf("%.*gk", std::max(1, nDigits - 1), v / 1000.0);
    // A whole number with more digits than allowed keeps them all: "100", never "1e+02".
    if (std::fabs(v) >= std::pow(10.0, nDigits))
        return QString::asprintf("%.0f", v);
    return QString::asprintf("%.*g", nDigits, v);
}

// The largest font of at most nHeight whose widest text fits nWidth; never below nMin pixels.
QFont FittedFont(int nHeight, int nWidth, const QStringList& texts, int nMin = 7) {
    // Shrinks one pixel at a time until the widest text fits. At nMin it stops even if the text is
    // still too wide, so a caller that cares must measure again. A starting size already at or
    // under nMin is returned as it is.
    QFont font = CellFont(nHeight);
    while (font.pixelSize() > nMin) {
        const QFontMetrics fm(font);
        int nWidest = 0;
        for (const QString& t : texts)
            nWidest = std::max(nWidest, fm.horizontalAdvance(t));
        if (nWidest <= nWidth)
            break;
        font.setPixelSize(font.pixelSize() - 1);
    }
    return font;
}

// Draws one line of text and keeps the box its glyphs take.
void DrawText(QPainter& painter, const QRect& rc, int nFlags, const QString& strText,
              QVector<QRect>* pBoxes) {
    QRect rcDrawn;
    painter.drawText(rc, nFlags, strText, &rcDrawn);
    // The box is mapped through the painter's transform, so the rotated vertical title is recorded
    // where it appears on the picture, not in its turned coordinates.
    if (pBoxes && !strText.isEmpty())
        pBoxes->push_back(painter.transform().mapRect(rcDrawn));
}

} // namespace

CBarChartWnd::CBarChartWnd(QWidget* pParent) : QWidget(pParent) {}

// Like the other setters of a dataset, refuses an invalid dataset number and leaves the repaint to
// the caller.
bool CBarChartWnd::AppendValue(int nDataset, double dValue) {
    if (!ValidDataset(nDataset))
        return false;
    m_datasets[nDataset].values.append(dValue);
    return true;
}

// Replaces an existing value and does not extend the dataset; new points come in through
// AppendValue.
bool CBarChartWnd::SetValue(int nDataset, int nPoint, double dValue) {
    if (!ValidDataset(nDataset) || nPoint < 0 || nPoint >= m_datasets[nDataset].values.size())
        return false;
    m_datasets[nDataset].values[nPoint] = dValue;
    return true;
}

bool CBarChartWnd::SetPointLabel(int nIndex, const QString& strText) {
    if (nIndex < 0)
        return false;
    // Missing labels before nIndex are filled with empty ones: index 3 on an empty list makes
    // four. Paint divides the plot's width by the number of labels, so this also changes where
    // they stand.
    while (m_pointLabels.size() <= nIndex)
        m_pointLabels.append(QString());
    m_pointLabels[nIndex] = strText;
    return true;
}

bool CBarChartWnd::SetDrawingKind(int nDataset, int nKind) {
    if (!ValidDataset(nDataset))
        return false;
    m_datasets[nDataset].nKind = nKind;
    return true;
}

bool CBarChartWnd::SetMarkerShape(int nDataset, int nShape) {
    if (!ValidDataset(nDataset))
        return false;
    m_datasets[nDataset].nMarker = nShape;
    return true;
}

bool CBarChartWnd::SetWidth(int nDataset, int nWidth) {
    if (!ValidDataset(nDataset))
        return false;
    // Kept within 1 to 10. The width sets the line's thickness and also scales the marker, which
    // reaches twice as far from its point.
    m_datasets[nDataset].nWidth = nWidth < 1 ? 1 : (nWidth > 9 ? 10 : nWidth);
    return true;
}

bool CBarChartWnd::SetColour(int nDataset, QColor colour) {
    if (!ValidDataset(nDataset))
        return false;
    m_datasets[nDataset].colour = colour;
    return true;
}

bool CBarChartWnd::SetLegend(int nDataset, const QString& strName) {
    if (!ValidDataset(nDataset))
        return false;
    m_datasets[nDataset].strLegend = strName;
    return true;
}

void CBarChartWnd::SetValueDivisions(int nDivisions) {
    // Kept within 0 to 100. With 0 Paint draws neither horizontal grid lines nor value labels, and
    // so avoids dividing by it.
    m_nValueDivisions = nDivisions > 99 ? 100 : (nDivisions < 1 ? 0 : nDivisions);
}

bool CBarChartWnd::SetScaleUnit(double dUnit) {
    // Written as a negation so that NaN is refused too. Layout divides by the unit, so zero must
    // not get in.
    if (!(dUnit > 0.0))
        return false;
    m_dScaleUnit = dUnit;
    return true;
}

void CBarChartWnd::SetPointLabelStep(int nStep) {
    // Paint's loops advance by this step and would not end with 0.
    m_nPointLabelStep = nStep < 1 ? 1 : nStep;
}
void CBarChartWnd::ShowValueLabels(bool bShow) {
    m_bShowValueLabels = bShow;
}

void CBarChartWnd::SetTitle(const QString& strTitle) {
    m_strTitle = strTitle;
    Redraw();
}

void CBarChartWnd::SetVerticalTitle(const QString& strTitle) {
    m_strVerticalTitle = strTitle;
    Redraw();
}

void CBarChartWnd::SetBackgroundColour(QColor colour) {
    m_background = colour;
    Redraw();
}

void CBarChartWnd::Redraw() {
    update();
}

// Works in whole pixels from the outside in. For 800 by 600 with a title the frame's edges are 10,
// 7, 790 and 593, the title band ends at 59, and the plot runs from x 64 to 790 and from y 59 to
// 539. The value band takes the strip to its left, the label band the one below.
BAR_CHART_LAYOUT CBarChartWnd::Layout(QSize size) const {
    BAR_CHART_LAYOUT l;
    const int W = size.width(), H = size.height();
    // Rectangles as edges (left, top, right, bottom), the right and bottom edges exclusive.
    auto Edges = [](int nLeft, int nTop, int nRight, int nBottom) {
        // QRect built from two points includes its second point, hence the 1 taken off. Code that
        // needs the exclusive edge back adds 1 to right() or bottom().
        return QRect(QPoint(nLeft, nTop), QPoint(nRight - 1, nBottom - 1));
    };
    const int fl = W / 80, ft = H / 80, fr = W - W / 80, fb = H - H / 80;
    l.rcFrame = Edges(fl, ft, fr, fb);
    int ct = ft;
    if (!m_strTitle.isEmpty()) {
        ct = fb / 10;
        l.rcTitle = Edges(fl, ft, fr, ct);
    }
    l.rcChart = Edges(fl, ct, fr, fb);
    const int cw = fr - fl, ch = fb - ct;
    const int pb = ct + ch * 90 / 100, pl = fl + cw * 7 / 100;
    l.rcPlot = Edges(pl, ct, fr, pb);
    l.rcValueBand = Edges(fl, ct, pl, pb);
    l.rcLabelBand = Edges(pl, pb, fr, fb);

    bool bAny = false;
    double dMin = 0.0, dMax = 0.0;
    for (const auto& ds : m_datasets) {
        // The longest dataset sets the number of slots; shorter ones simply end earlier on the
        // same slots.
        l.nPoints = std::max(l.nPoints, static_cast<int>(ds.values.size()));
        for (double v : ds.values) {
            // The first value seeds both bounds. Starting from 0 would pull the scale down to zero
            // even when every value lies well above it.
            dMin = bAny ? std::min(dMin, v) : v;
            dMax = bAny ? std::max(dMax, v) : v;
            bAny = true;
        }
    }
    // Without values there is no scale to work out; Paint stops after title and legend in this
    // case.
    if (l.nPoints == 0)
        return l;
    const double dUnit = m_dScaleUnit;
    const double dWholeMax = std::trunc(dMax);
    if (dUnit >= 1.0) {
        const long long u = static_cast<long long>(dUnit), M = static_cast<long long>(dWholeMax);
        // Takes the next multiple above the whole part of the maximum. With unit 10, a maximum of
        // 47.3 gives (10 + 47) / 10 = 5 and a top of 50; a maximum of exactly 50 gives 60, so
        // there is headroom above it.
        l.dTop = static_cast<double>((u + M) / u) * dUnit;
    } else {
        // A unit below 1 has no whole part to divide by: the next multiple of it is taken instead.
        l.dTop = (std::floor(dWholeMax / dUnit) + 1.0) * dUnit;
    }
    l.dBottom = dMin;
    // Keeps the top above the bottom, as ValueY divides by their difference.
    if (l.dTop <= l.dBottom)
        l.dTop = l.dBottom + dUnit;
    return l;
}

// Puts a point in the middle of its slot: four points on 720 pixels have slots of 180, so index 1
// lies 270 pixels from the left. nPoints must not be 0.
int CBarChartWnd::PointX(const QRect& rcPlot, int nPoints, int nIndex) {
    const double s = static_cast<double>(rcPlot.width()) / nPoints;
    return rcPlot.left() + static_cast<int>(nIndex * s + s / 2);
}

// Pixels count downwards while values grow upwards, so the height is taken off the bottom edge.
// With the plot from 59 to 539 and a scale of 0 to 50, the value 25 lies at 539 - 240 = 299.
// Values are not clipped to the plot.
int CBarChartWnd::ValueY(const BAR_CHART_LAYOUT& l, double dValue) {
    const QRect& p = l.rcPlot;
    const int nBottom = p.bottom() + 1;
    return nBottom - static_cast<int>(p.height() * (dValue - l.dBottom) / (l.dTop - l.dBottom));
}

// The order of the steps decides what covers what: grid below data, axes and text above. When
// pBoxes is given, the box of each text drawn is added to it.
void CBarChartWnd::Paint(QPainter& painter, QSize size, QVector<QRect>* pBoxes) const {
    const BAR_CHART_LAYOUT l = Layout(size);
    const QPen penDefault(Qt::black, 1);
    painter.setRenderHint(QPainter::Antialiasing, false);

    // 1. Background.
    painter.setPen(penDefault);
    painter.setBrush(m_background);
    // An outline one pixel wide reaches one pixel further than the rectangle's size, so 1 is taken
    // off to keep the right and bottom edges in the picture.
    painter.drawRect(QRect(0, 0, size.width() - 1, size.height() - 1));
    painter.setBrush(Qt::NoBrush);

    // 2. Title, centred, and clear of the legend at the band's right end; drawn last with the
    // legend (9), so the legend's extent is known.
    auto PaintTitleAndLegend = [&] {
        // The legend goes first because its left end limits the room for the title.
        const int nLegendLeft = PaintLegend(painter, l, pBoxes);
        if (!m_strTitle.isEmpty() && l.rcTitle.height() > 0) {
            QRect rc = l.rcTitle;
            painter.setFont(CellFont(l.rcTitle.height()));
            painter.setPen(Qt::black);
            const int nWidth = QFontMetrics(painter.font()).horizontalAdvance(m_strTitle);
            // The title is measured at full size, centred in the whole band. If it would come
            // within 4 pixels of the legend, the band is cut short before it, and the title is
            // then centred and shrunk to fit what remains.
            if (rc.center().x() + nWidth / 2 + 4 > nLegendLeft)
                rc.setRight(nLegendLeft - 5);
            painter.setFont(FittedFont(l.rcTitle.height(), rc.width(), {m_strTitle}));
            // The opaque background blanks out what lies behind the title's letters. It is
            // switched back afterwards so that other text is not affected.
            painter.setBackgroundMode(Qt::OpaqueMode);
            painter.setBackground(m_background);
            DrawText(painter, rc, Qt::AlignCenter | Qt::TextSingleLine, m_strTitle, pBoxes);
            painter.setBackgroundMode(Qt::TransparentMode);
        }
    };
    if (l.nPoints == 0) {
        PaintTitleAndLegend();
        return;
    }

    const QRect& p = l.rcPlot;
    const int nPlotLeft = p.left(), nPlotRight = p.right() + 1, nPlotTop = p.top(),
              nPlotBottom = p.bottom() + 1;
    const int n = l.nPoints;
    const int d = m_nValueDivisions;

    // 3. Grid.
    painter.setPen(QPen(Qt::black, 1, Qt::SolidLine));
    for (int i = 0; i < n; i += m_nPointLabelStep) {
        // The same slot middles as in PointX, so each vertical line passes through the points of
        // its index.
        int x = nPlotLeft + static_cast<int>((i + 0.5) * p.width() / n);
        painter.drawLine(x, nPlotTop, x, nPlotBottom);
    }
    painter.drawLine(nPlotRight, nPlotTop, nPlotRight, nPlotBottom);
    if (d != 0) {
        for (int k = 0; k <= d; ++k) {
            // The divisions share out the scale evenly, both ends included: 5 divisions of 0 to 50
            // give six lines, 10 apart.
            int y = ValueY(l, l.dBottom + k * (l.dTop - l.dBottom) / d);
            painter.drawLine(nPlotLeft, y, nPlotRight, y);
        }
    }

    // 4. Zero line.
    if (l.dBottom <= 0.0) {
        int y = ValueY(l, 0.0);
        painter.drawLine(nPlotLeft, y, nPlotRight, y);
    }

    // 5. Datasets, the first one last so it lies on top.
    for (int nSet = kDatasets - 1; nSet >= 0; --nSet) {
        const DATASET& ds = m_datasets[nSet];
        if (ds.values.isEmpty())
            continue;
        QPolygon pts;
        // Slots are counted by n, the longest dataset, so equal indexes line up across datasets of
        // different lengths.
        for (int i = 0; i < ds.values.size(); ++i)
            pts << QPoint(PointX(p, n, i), ValueY(l, ds.values[i]));
        if (ds.nKind == KindLine) {
            painter.setPen(QPen(ds.colour, ds.nWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter.drawPolyline(pts);
        }
        if (ds.nMarker == MarkerDiamond) {
            // The diamond's corners lie twice the line width from the point, so width 3 gives 6
            // pixels each way.
            const int r = 2 * ds.nWidth;
            painter.setPen(QPen(ds.colour, 1));
            painter.setBrush(ds.colour);
            for (const QPoint& pt : pts)
                painter.drawPolygon(QPolygon({QPoint(pt.x(), pt.y() - r), QPoint(pt.x() + r, pt.y()),
                                              QPoint(pt.x(), pt.y() + r), QPoint(pt.x() - r, pt.y())}));
            painter.setBrush(Qt::NoBrush);
        }
    }

    // 6. Axes.
    painter.setPen(penDefault);
    painter.drawLine(nPlotLeft, nPlotBottom, nPlotLeft, nPlotTop);
    painter.drawLine(nPlotLeft, nPlotBottom, nPlotRight, nPlotBottom);

    // 7. Value labels and the vertical title. The title takes a column at the band's left, the
    // labels the rest. Labels shrink to fit (down to a legible size), then lose digits and count
    // in thousands; when even that does not fit, the title gives its column up. Only every s-th
    // label is drawn when their lines would touch.
    if (m_bShowValueLabels && d != 0) {
        const QRect& band = l.rcValueBand;
        const int h = std::max(1, band.width() / 2);
        painter.setPen(Qt::black);
        QFont titleFont;
        int nTitleColumn = 0;
        if (!m_strVerticalTitle.isEmpty()) {
            // The title is turned upright, so its length has to fit the band's height, while its
            // line height plus a gap of 2 is what it takes from the band's width.
            titleFont = FittedFont(std::min(h, 18), band.height(), {m_strVerticalTitle});
            nTitleColumn = QFontMetrics(titleFont).height() + 2;
        }
        // Measures by the drawn bounds plus one pixel, whereas FittedFont goes by the advance
        // width. Fit checks its result with this, as FittedFont may also stop at its smallest size
        // without fitting.
        auto Widest = [](const QFont& font, const QStringList& texts) {
            const QFontMetrics fm(font);
            int n = 0;
            for (const QString& t : texts)
                n = std::max(n, fm.boundingRect(t).width() + 1);
            return n;
        };
        QStringList labels;
        QFont font;
        // Fewer digits at a readable size beat all of them in a tiny one: 10 pixels with the
        // title, then without it, then down to 7.
        const int nReadable = std::min(CellFont(h).pixelSize(), 10);
        // Tries the most digits first and stops at the first set that fits. Labels and font are
        // left from the last attempt even on failure, so there is something to draw either way.
        auto Fit = [&](int nWidth, int nMin) {
            for (int nDigits : {6, 4, 3, 2}) {
                labels.clear();
                for (int k = 0; k <= d; ++k)
                    labels << ScaleText(l.dBottom + k * (l.dTop - l.dBottom) / d, nDigits);
                font = FittedFont(h, nWidth, labels, nMin);
                if (Widest(font, labels) <= nWidth)
                    return true;
            }
            return false;
        };
        // Four attempts in falling order of preference: title kept at a readable size, title
        // dropped at that size, title kept down to 7 pixels, title dropped down to 7. Each call
        // overwrites labels and font, so the last one made is what gets drawn.
        if (!Fit(band.width() - nTitleColumn - 3, nReadable)) {
            if (nTitleColumn > 0 && Fit(band.width() - 3, nReadable))
                nTitleColumn = 0;
            else if (!Fit(band.width() - nTitleColumn - 3, 7) && nTitleColumn > 0) {
                nTitleColumn = 0;
                // The result is not asked for: there is nothing left to give up, and two digits at
                // the smallest size are drawn as they come.
                Fit(band.width() - 3, 7);
            }
        }
        if (nTitleColumn > 0) {
            painter.setFont(titleFont);
            // The shift and turn are undone by the restore below; without it the value labels
            // would be drawn turned as well.
            painter.save();
            // Reads upwards, centred along the band's height, at its left edge.
            painter.translate(band.left(), band.bottom() + 1);
            // After this x runs up the band and y runs to the right, so the rectangle is as wide
            // as the band is high.
            painter.rotate(-90);
            DrawText(painter, QRect(0, 0, band.height(), nTitleColumn - 2),
                     Qt::AlignCenter | Qt::TextSingleLine, m_strVerticalTitle, pBoxes);
            painter.restore();
        }
        painter.setFont(font);
        const int nLine = QFontMetrics(font).height();
        const double dSpacing = double(p.height()) / d;
        // Lines need their height plus 2 pixels. With labels 12 pixels apart and 14 high, 16 / 12
        // rounds up to 2 and every second one is drawn. The lower bound of 1 on the spacing avoids
        // dividing by zero in a very flat plot.
        const int nStep = std::max(1, static_cast<int>(std::ceil((nLine + 2) / std::max(dSpacing, 1.0))));
        for (int k = 0; k <= d; k += nStep) {
            const int y = ValueY(l, l.dBottom + k * (l.dTop - l.dBottom) / d);
            // The slot is centred on the grid line of its value and ends 2 pixels before the plot.
            QRect slot(band.left() + nTitleColumn, y - nLine / 2, band.width() - nTitleColumn - 2, nLine);
            DrawText(painter, slot, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, labels[k],
                     pBoxes);
        }
    }

    // 8. Point labels.
    const int m = static_cast<int>(m_pointLabels.size());
    // Skipping an empty list also keeps the divisions by m below valid.
    if (m > 0) {
        const QRect& band = l.rcLabelBand;
        // One font serves all labels, fitted to the widest of them, including those the step
        // leaves out.
        painter.setFont(FittedFont(band.height(), p.width() / m - 3, m_pointLabels));
        painter.setPen(Qt::black);
        for (int c = 0; c < m; c += m_nPointLabelStep) {
            // Multiplying before dividing makes the end of each slot the start of the next, so
            // rounding does not add up. Slots are counted by labels, so labels stand under their
            // points when there are as many of them as points.
            int x0 = nPlotLeft + c * p.width() / m, x1 = nPlotLeft + (c + 1) * p.width() / m;
            DrawText(painter, QRect(x0, band.top(), x1 - x0, band.height()),
                     Qt::AlignCenter | Qt::TextSingleLine, m_pointLabels[c], pBoxes);
        }
    }

    // 9. Legend, and the title beside it.
    PaintTitleAndLegend();
}

// Runs the full painting on a throwaway image and keeps the text boxes alone. The image is not
// filled first, as its pixels are not used.
QVector<QRect> CBarChartWnd::TextBoxes(QSize size) const {
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QVector<QRect> boxes;
    Paint(painter, size, &boxes);
    return boxes;
}

// Works leftwards from the right edge and returns the left tip of the leftmost marker, which the
// title must stay clear of.
int CBarChartWnd::PaintLegend(QPainter& painter, const BAR_CHART_LAYOUT& l, QVector<QRect>* pBoxes) const {
    // Right-aligned in the title band, or in the top of the plot when there is no title; each
    // entry is the dataset's marker and its name in its colour, the first dataset leftmost.
    const int nBand = l.rcTitle.height() > 0 ? l.rcTitle.height() : std::max(12, l.rcPlot.height() / 10);
    const QRect band =
        l.rcTitle.height() > 0 ? l.rcTitle : QRect(l.rcPlot.left(), l.rcPlot.top(), l.rcPlot.width(), nBand);
    const QFont font = CellFont(std::min(nBand, 18));
    const QFontMetrics fm(font);
    const int r = std::max(3, fm.ascent() / 3);
    painter.setFont(font);
    int x = band.right() - r;
    // Filling from the right in reverse order is what leaves the first dataset leftmost. Datasets
    // without a name or without values take no room.
    for (int nSet = kDatasets - 1; nSet >= 0; --nSet) {
        const DATASET& ds = m_datasets[nSet];
        if (ds.strLegend.isEmpty() || ds.values.isEmpty())
            continue;
        const int w = fm.horizontalAdvance(ds.strLegend);
        x -= w;
        painter.setPen(ds.colour);
        DrawText(painter, QRect(x, band.top(), w, band.height()), Qt::AlignLeft | Qt::AlignVCenter,
                 ds.strLegend, pBoxes);
        // The marker's centre leaves 4 pixels between its right tip and the name.
        const QPoint c(x - r - 4, band.center().y());
        painter.setBrush(ds.colour);
        painter.drawPolygon(QPolygon({QPoint(c.x(), c.y() - r), QPoint(c.x() + r, c.y()),
                                      QPoint(c.x(), c.y() + r), QPoint(c.x() - r, c.y())}));
        painter.setBrush(Qt::NoBrush);
        // Leaves a gap of three radii before the next entry. With r = 5 and a centre at 735, the
        // left tip is at 730 and x becomes 715.
        x = c.x() - r - 3 * r;
    }
    // Adds back the last gap, giving 730 in that example. With no entry drawn the result lies
    // right of the band, so an ordinary title keeps its full width.
    return x + 3 * r;
}

void CBarChartWnd::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    Paint(painter, size());
}

QImage CBarChartWnd::RenderImage(QSize size) const {
    QImage image(size, QImage::Format_RGB32);
    image.fill(m_background);
    QPainter painter(&image);
    Paint(painter, size);
    // Ends painting before the image is handed out, as the painter must no longer be active on it.
    painter.end();
    return image;
}

bool CBarChartWnd::SaveAsBitmap(const QString& strPath) const {
    // A widget without area has no picture to render; the saved bitmap has the widget's present
    // size.
    if (width() <= 0 || height() <= 0)
        return false;
    return RenderImage(size()).save(strPath, "BMP");
}
