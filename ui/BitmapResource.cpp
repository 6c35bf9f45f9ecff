/*
 * Turns numbered pictures from the resources into images and icons. Both loaders register the
 * program's resources first, since its pictures cannot be found before that. LoadBitmapResource
 * prefers a PNG to an SVG, clears the transparent colour and keeps the result in a static cache
 * without a lock, so calls must not overlap on several threads.
 */
#include "ui/BitmapResource.h"

#include "ui/ResourceIds.h"

#include <QFile>
#include <QHash>
#include <QPainter>
#include <QPair>
#include <QSvgRenderer>

// Defined outside the namespace because Q_INIT_RESOURCE cannot be used inside one.
static void InitVornikResources() {
    // The resources live in a static library; nothing else would pull their registration in.
    Q_INIT_RESOURCE(vornik);
}

namespace {
void EnsureResources() {
    static const bool s_bDone = [] {
        InitVornikResources();
        return true;
    }();
    (void)s_bDone;
}
} // namespace

QImage LoadBitmapResource(int nId, const QColor& clrTransparent) {
    EnsureResources();
    // Buttons load their picture at every paint; rendering the SVG once per picture is enough.
    static QHash<QPair<int, QRgb>, QImage> s_cache;
    // rgb() drops the alpha, so colours that differ only in alpha share one entry.
    const QPair<int, QRgb> key(nId, clrTransparent.rgb());
    if (const auto it = s_cache.constFind(key); it != s_cache.constEnd())
        return *it;
    const QString strBase = QStringLiteral(":/bitmaps/%1").arg(nId);
    QImage img;
    if (QFile::exists(strBase + ".png")) {
        img.load(strBase + ".png");
    } else if (QFile::exists(strBase + ".svg")) {
        QSvgRenderer svg(strBase + ".svg");
        if (svg.isValid()) {
            img = QImage(svg.defaultSize(), QImage::Format_ARGB32);
            img.fill(Qt::transparent);
            QPainter p(&img);
            svg.render(&p);
        }
    }
    // A failed load is not cached; the next call looks for the resource again.
    if (img.isNull())
        return img;
    // The loop below reads each scan line as QRgb values, which needs this 32-bit format.
    img = img.convertToFormat(QImage::Format_ARGB32);
    const QRgb rgbKey = clrTransparent.rgb() & 0x00FFFFFF;
    for (int y = 0; y < img.height(); ++y) {
        auto* pLine = reinterpret_cast<QRgb*>(img.scanLine(y));
        for (int x = 0; x < img.width(); ++x)
            if ((pLine[x] & 0x00FFFFFF) == rgbKey && qAlpha(pLine[x]) == 255)
                pLine[x] = 0;
    }
    s_cache.insert(key, img);
    return img;
}

QIcon LoadAppIcon() {
    EnsureResources();
    QIcon icon;
    QSvgRenderer svg(QStringLiteral(":/bitmaps/%1.svg").arg(IDI_VORNIK));
    for (int n : {16, 24, 32, 48, 64, 128}) {
        QImage img(n, n, QImage::Format_ARGB32);
        img.fill(Qt::transparent);
        QPainter p(&img);
        svg.render(&p);
        p.end();
        icon.addPixmap(QPixmap::fromImage(img));
    }
    return icon;
}
