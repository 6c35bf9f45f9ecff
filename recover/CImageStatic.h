#pragma once

#include <QImage>
#include <QString>
#include <QWidget>

// The preview area of the Recover page: an image file drawn scaled to fit and centred, or a
// crossed box with "No Preview". A click opens the file last given with the desktop's viewer.
// The file is decoded into memory and never held open, so it can be rewritten at any time.
class CImageStatic : public QWidget {
    Q_OBJECT
  public:
    explicit CImageStatic(QWidget* pParent = nullptr);

    void SetImage(const QString& strPath);
    void ClearImage();

    // Where the image is drawn in a W x H area: scaled by min(W / w, H / h), truncated, centred.
    static QRect FitRect(QSize image, QSize area);
    // True while a decoded image with a size is shown.
    bool IsShowingImage() const { return m_bHasImage && m_image.width() > 0 && m_image.height() > 0; }
    const QString& Path() const { return m_strPath; }

  signals:
    // Emitted when a click opens the stored path.
    void OpenRequested(const QString& strPath);

  protected:
    void paintEvent(QPaintEvent* pEvent) override;
    void mousePressEvent(QMouseEvent* pEvent) override;
    void mouseReleaseEvent(QMouseEvent* pEvent) override;

  private:
    void UpdateState();

    QImage m_image;
    bool m_bHasImage = false; // SetImage was called since the last ClearImage, even if decoding failed
    bool m_bPressed = false;
    QString m_strPath;
};
