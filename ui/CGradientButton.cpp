/*
 * Draws a push button's face by hand: the style supplies the bevel and focus frame, then picture
 * and caption are painted over them. The picture is fetched by its id at each paint, and its right
 * edge decides where the caption's area begins. The size hint reserves extra width while an id is
 * set.
 */
#include "ui/CGradientButton.h"

#include "ui/BitmapResource.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

CGradientButton::CGradientButton(QWidget* pParent) : CGradientButton(QString(), pParent) {}

CGradientButton::CGradientButton(const QString& strText, QWidget* pParent) : QPushButton(strText, pParent) {
    // Taken once here, so a later palette change does not alter the enabled caption's colour.
    m_clrText = palette().color(QPalette::Active, QPalette::ButtonText);
}

void CGradientButton::SetBitmap(int nBitmapId, const QColor& clrTransparent) {
    m_nBitmapId = nBitmapId;
    m_clrTransparent = clrTransparent;
    update();
}

QSize CGradientButton::sizeHint() const {
    QSize size = QPushButton::sizeHint();
    // Room for a picture 16 pixels wide plus the 5-pixel left margin used in paintEvent; a wider
    // picture takes space from the caption.
    if (m_nBitmapId != 0)
        size.rwidth() += 16 + 5;
    return size;
}

namespace {
// The picture as a one-colour stencil: the colour where the picture has ink (neither transparent
// nor white), nothing elsewhere.
QImage Stencil(const QImage& img, const QColor& clr) {
    QImage out(img.size(), QImage::Format_ARGB32);
    out.fill(Qt::transparent);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QRgb px = img.pixel(x, y);
            // Mostly transparent pixels and near-white ones, with all three channels above 250,
            // count as empty.
            if (qAlpha(px) < 128 || (qRed(px) > 250 && qGreen(px) > 250 && qBlue(px) > 250))
                continue;
            out.setPixelColor(x, y, clr);
        }
    return out;
}
} // namespace

void CGradientButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const bool bSelected = isDown();
    const bool bDisabled = !isEnabled();
    const QRect rcClient = rect();

    QStyleOptionButton opt;
    opt.initFrom(this);
    opt.state |= bSelected ? QStyle::State_Sunken : QStyle::State_Raised;
    opt.features = QStyleOptionButton::None;
    // Only the bevel is drawn by the style; the caption would appear twice if the whole button
    // were.
    style()->drawControl(QStyle::CE_PushButtonBevel, &opt, &p, this);
    if (hasFocus()) {
        // Inside the bevel, around picture and caption, as a plain push button marks its focus.
        QStyleOptionFocusRect focus;
        focus.initFrom(this);
        focus.rect = rcClient.adjusted(3, 3, -3, -3);
        focus.backgroundColor = palette().color(QPalette::Button);
        style()->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, &p, this);
    }

    int nCaptionLeft = 0;
    const QImage img = m_nBitmapId != 0 ? LoadBitmapResource(m_nBitmapId, m_clrTransparent) : QImage();
    if (!img.isNull()) {
        int x = rcClient.left() + 5;
        int y = (rcClient.height() - img.height()) / 2;
        if (bSelected) {
            ++x;
            ++y;
        }
        if (bDisabled) {
            p.fillRect(QRect(x, y, img.width(), img.height()), palette().color(QPalette::Button));
            // The light copy goes first, one pixel down and right, so the dark copy covers it
            // except along the lower right edges.
            p.drawImage(x + 1, y + 1, Stencil(img, palette().color(QPalette::Light)));
            p.drawImage(x, y, Stencil(img, palette().color(QPalette::Dark)));
        } else {
            p.drawImage(x, y, img);
        }
        // Stays 0 without a picture, which centres the caption over the whole face.
        nCaptionLeft = x + img.width();
    }

    const QString strText = text();
    if (strText.isEmpty())
        return;
    const QFontMetrics fm = fontMetrics();
    // QRect::right() is one less than left plus width, hence the + 1. On a button 100 wide with a
    // 16-pixel picture at 5, the caption area starts at 21 and is 79 wide.
    QRect rcText(nCaptionLeft, 0, rcClient.right() + 1 - nCaptionLeft, rcClient.height());
    const QString strShown = fm.elidedText(strText, Qt::ElideRight, qMax(0, rcText.width()));
    const int nTextWidth = fm.horizontalAdvance(strShown);
    if (nTextWidth < rcText.width()) {
        // Halving rounds down, so the area never gets narrower than the text: 79 for a text of 40
        // leaves 19 each side and 41 between.
        const int nSpare = (rcText.width() - nTextWidth) / 2;
        rcText.adjust(nSpare, 0, -nSpare, 0);
    }
    if (bSelected)
        rcText.translate(1, 1);
    const int nFlags = Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine;
    if (bDisabled) {
        p.setPen(palette().color(QPalette::Light));
        p.drawText(rcText.translated(1, 1), nFlags, strShown);
        p.setPen(palette().color(QPalette::Disabled, QPalette::WindowText));
        p.drawText(rcText, nFlags, strShown);
    } else {
        p.setPen(m_clrText);
        p.drawText(rcText, nFlags, strShown);
    }
}
