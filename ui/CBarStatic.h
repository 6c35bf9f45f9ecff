#pragma once

#include <QString>
#include <QWidget>

// A bar in two colours with a line of text over it: the used share in red, the free share in
// blue, framed in black, from 10 pixels below the top to the bottom (the top 10 pixels stay free
// for a label above it). Both shares are rounded down on their own, so the bar may end a pixel
// short of the right edge. The text sits at the top of the bar, grey on blue.
// Setters do not repaint; call Redraw after changing the values.
class CBarStatic : public QWidget {
    Q_OBJECT
  public:
    explicit CBarStatic(QWidget* pParent = nullptr);

    // Used share in percent; values of 0 or less are stored as 0, there is no upper limit.
    int SetPercent(int nPercent);
    void SetText(const QString& strText);
    void Redraw();

    int GetPercent() const { return m_nPercent; }
    const QString& GetText() const { return m_strText; }

  protected:
    void paintEvent(QPaintEvent* pEvent) override;

  private:
    int m_nPercent = 0;
    QString m_strText;
};
