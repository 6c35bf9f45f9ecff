/*
 * A preview widget that draws a picture scaled to fit, or a crossed frame with a text when there
 * is none to show, and opens the picture's file on a click. SetImage and ClearImage change the
 * state, then call UpdateState for tooltip and cursor and repaint at once; painting and
 * UpdateState both go by IsShowingImage.
 */
#include "recover/CImageStatic.h"

#include "ui/MessageBox.h"

#include <QDesktopServices>
#include <QImageReader>
#include <QMouseEvent>
#include <QPainter>
#include <QUrl>

#include <algorithm>

CImageStatic::CImageStatic(QWidget* pParent) : QWidget(pParent) {
    UpdateState();
}

void CImageStatic::SetImage(const QString& strPath) {
    m_strPath = strPath;
    QImageReader reader(strPath);
    // Applies the orientation stored in the file, so a photo taken sideways appears upright.
    reader.setAutoTransform(true);
    // A file that does not decode leaves a null image: drawn like no image, but still opened
    // on a click.
    m_image = reader.read();
    m_bHasImage = true;
    UpdateState();
    repaint();
}

void CImageStatic::ClearImage() {
    m_image = QImage();
    m_bHasImage = false;
    UpdateState();
    repaint();
}

void CImageStatic::UpdateState() {
    if (IsShowingImage()) {
        setToolTip("Click here to enlarge image");
        setCursor(Qt::PointingHandCursor);
    } else {
        setToolTip("Double click found file to preview image.");
        setCursor(Qt::ArrowCursor);
    }
}

// Takes the smaller of the two ratios so the whole image fits with its proportions kept, and
// centres it: 400x200 in an area of 100x100 scales by 0.25 to 100x50 at (0, 25). Small images are
// enlarged the same way. An image without width or height gives an empty rectangle, which avoids a
// division by zero.
QRect CImageStatic::FitRect(QSize image, QSize area) {
    if (image.width() <= 0 || image.height() <= 0)
        return {};
    double dScale = std::min(double(area.width()) / image.width(), double(area.height()) / image.height());
    int w = static_cast<int>(image.width() * dScale);
    int h = static_cast<int>(image.height() * dScale);
    return QRect(area.width() / 2 - w / 2, area.height() / 2 - h / 2, w, h);
}

void CImageStatic::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    int W = width(), H = height();
    if (IsShowingImage()) {
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(FitRect(m_image.size(), size()), m_image);
        return;
    }
    painter.setPen(palette().color(QPalette::WindowText));
    // The last visible pixel is at W - 1 and H - 1; the fifth point repeats the first to close the
    // frame.
    const QPoint frame[] = {{0, 0}, {W - 1, 0}, {W - 1, H - 1}, {0, H - 1}, {0, 0}};
    painter.drawPolyline(frame, 5);
    painter.drawLine(0, 0, W - 1, H - 1);
    painter.drawLine(W - 1, 0, 0, H - 1);
    QRect text(QPoint((W - 1) / 2 - 40, (H - 1) / 2 - 10), QPoint((W - 1) / 2 + 40, (H - 1) / 2 + 10));
    painter.drawText(text, Qt::AlignLeft | Qt::AlignTop, "No Preview");
}

void CImageStatic::mousePressEvent(QMouseEvent* pEvent) {
    // Remembers whether the press was with the left button; the release handler needs this to tell
    // a click from a release alone.
    m_bPressed = pEvent->button() == Qt::LeftButton;
    QWidget::mousePressEvent(pEvent);
}

void CImageStatic::mouseReleaseEvent(QMouseEvent* pEvent) {
    // The widget that got the press also receives the release when the pointer has left it, so the
    // position is tested: dragging off before letting go cancels the click.
    bool bClick =
        m_bPressed && pEvent->button() == Qt::LeftButton && rect().contains(pEvent->position().toPoint());
    m_bPressed = false;
    if (bClick && !m_strPath.isEmpty()) {
        emit OpenRequested(m_strPath);
        // Without a desktop launcher the click would do nothing at all: say so.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(m_strPath)))
            ShowMessageBox(
                this,
                QStringLiteral("No program to show %1 was found. Open it in an image viewer.").arg(m_strPath),
                QStringLiteral("Vornik"), QMessageBox::Information);
    }
    QWidget::mouseReleaseEvent(pEvent);
}
