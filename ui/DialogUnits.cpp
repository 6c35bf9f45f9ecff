/*
 * Scales dialog units to pixels with fractional font metrics, rounding only the results.
 */
#include "ui/DialogUnits.h"

#include <QFontMetricsF>
#include <QWidget>

QRect DialogUnitRect(const QWidget* pWidget, int x, int y, int w, int h) {
    QFontMetricsF fm(pWidget->font());
    const double dX =
        fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz")) / 52.0 /
        4.0;
    // A line height of 16 gives 2, so h 14 becomes 28.
    const double dY = fm.height() / 8.0;
    return QRect(qRound(x * dX), qRound(y * dY), qRound(w * dX), qRound(h * dY));
}
