#pragma once

#include <QColor>
#include <QPushButton>

// A push button with a small picture at its left and the caption centred in the rest of the face.
// Pages call SetBitmap with an id of ui/ResourceIds.h; magenta pixels of the picture are left out
// so the button face shows through. Pressed, picture and caption move 1 pixel right and down;
// disabled, the picture is embossed and the caption etched. While the button has the focus a focus
// frame runs inside its edge, so a keyboard user sees which button Space presses; no default
// frame is drawn.
class CGradientButton : public QPushButton {
    Q_OBJECT
  public:
    explicit CGradientButton(QWidget* pParent = nullptr);
    explicit CGradientButton(const QString& strText, QWidget* pParent = nullptr);

    // Sets the face picture (0: none) and its transparent colour, and repaints.
    void SetBitmap(int nBitmapId, const QColor& clrTransparent = QColor(255, 0, 255));
    int GetBitmap() const { return m_nBitmapId; }

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* pEvent) override;

  private:
    int m_nBitmapId = 0;
    QColor m_clrTransparent{255, 0, 255};
    QColor m_clrText;
};
