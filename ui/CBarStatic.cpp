/*
 * Paints a percentage as a two-coloured bar with text over it. The setters only store values,
 * which paintEvent turns into pixel widths at each paint, so a resize needs no recalculation.
 */
#include "ui/CBarStatic.h"

#include <QPainter>

CBarStatic::CBarStatic(QWidget* pParent) : QWidget(pParent) {
    setAutoFillBackground(true);
}

int CBarStatic::SetPercent(int nPercent) {
    m_nPercent = nPercent <= 0 ? 0 : nPercent;
    return 0;
}

void CBarStatic::SetText(const QString& strText) {
    m_strText = strText;
}

void CBarStatic::Redraw() {
    update();
    // Paints before returning, so the new value shows even if the caller keeps the event loop
    // waiting.
    repaint();
}

void CBarStatic::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const int nWidth = width();
    const int nHeight = height();
    const int nTop = 10;
    if (nHeight <= nTop)
        return;
    // Integer division rounds down: 33 % of 50 pixels gives 16 used and 33 free, 49 together.
    const int nUsed = m_nPercent * nWidth / 100;
    // Above 100 % the free share would be negative: nothing of it is drawn.
    const int nFree = qMax(0, (100 - m_nPercent) * nWidth / 100);

    const QRect rcUsed(0, nTop, nUsed, nHeight - nTop);
    const QRect rcFree(nUsed, nTop, nFree, nHeight - nTop);
    const QRect rcBar(0, nTop, nUsed + nFree, nHeight - nTop);
    if (nUsed > 0)
        p.fillRect(rcUsed, QColor(255, 0, 0));
    if (nFree > 0)
        p.fillRect(rcFree, QColor(0, 0, 255));
    if (rcBar.width() > 0) {
        p.setPen(QColor(0, 0, 0));
        p.setBrush(Qt::NoBrush);
        // A one-pixel outline extends one pixel past the rectangle's width and height, hence the
        // -1.
        p.drawRect(rcBar.adjusted(0, 0, -1, -1));
    }

    if (!m_strText.isEmpty()) {
        p.setBackgroundMode(Qt::OpaqueMode);
        p.setBackground(QColor(0, 0, 255));
        p.setPen(QColor(180, 180, 180));
        p.drawText(rcBar.width() > 0 ? rcBar : QRect(0, nTop, nWidth, nHeight - nTop),
                   Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine, m_strText);
    }
}
