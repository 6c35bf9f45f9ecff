#pragma once

#include <QAbstractScrollArea>
#include <QColor>
#include <QFont>
#include <QPoint>
#include <QRect>

#include <cstdint>
#include <memory>
#include <vector>

class CPopupWork;
class QMenu;
class QTimer;

// Hex view/edit control: rows of an address column, a hexadecimal column and an optional
// character column over a private copy of a byte buffer. The caret sits on one nibble; typing
// overwrites nibbles, paste overwrites bytes, and nothing ever changes the length of the data.
// Only the rows in view are painted, so the cost of a repaint does not grow with the buffer.
class CHexEditBase : public QAbstractScrollArea {
    Q_OBJECT
  public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;
    // Clipboard format of the bytes: a 32-bit little-endian count followed by the bytes.
    static const char* const kBinaryDataFormat;

    explicit CHexEditBase(QWidget* pParent = nullptr);
    ~CHexEditBase() override;

    // Replaces the data with a copy of nLength bytes (empty when pData is null); clears the
    // selection, puts the caret on byte 0, high nibble.
    void SetData(const uint8_t* pData, uint32_t nLength, bool bRedraw = true);
    // Copies min(nCapacity, length) bytes to pDest; returns the data length (0 when empty).
    uint32_t GetData(uint8_t* pDest, uint32_t nCapacity) const;
    uint32_t GetDataLength() const { return static_cast<uint32_t>(m_data.size()); }
    void SetShowAddress(bool bShow, bool bRedraw = true);
    void SetShowAscii(bool bShow, bool bRedraw = true);
    bool GetShowAddress() const { return m_bShowAddress; }
    bool GetShowAscii() const { return m_bShowAscii; }
    void SetReadOnly(bool bReadOnly) { m_bReadOnly = bReadOnly; }
    bool IsReadOnly() const { return m_bReadOnly; }
    // Single-line style puts the whole buffer in one row, without the 5-pixel inset.
    void SetMultiLine(bool bMultiLine);

    uint32_t GetCaretIndex() const { return m_nCaret; }
    bool IsCaretOnHighNibble() const { return m_bHighNibble; }
    // Moves the caret (clamped to the data) and clears the selection.
    void SetCaret(uint32_t nIndex, bool bHighNibble) { MoveCaret(nIndex, bHighNibble, false); }
    // False when nothing is selected.
    bool GetSelection(uint32_t& nStart, uint32_t& nEnd) const;
    void SetSelection(uint32_t nStart, uint32_t nEnd);
    // Viewport point → byte and nibble; false when there is no data.
    bool HitTest(QPoint pt, uint32_t& nIndex, bool& bHighNibble);
    // Where the caret is drawn in the viewport; empty when it is not shown.
    QRect CaretRect();

    // Layout figures (recomputed when needed).
    int GetCharWidth();
    int GetLineHeight();
    uint32_t GetBytesPerRow();
    int GetVisibleRows();
    int GetDrawnRows();
    int GetHexColumnLeft(); // in the viewport, with the current horizontal scroll
    uint32_t GetTopRow() const { return m_nTopRow; }
    void SetTopRow(int64_t nRow);

    // The selected bytes as text rows aligned to the view's columns ("\r\n" line ends).
    QString SelectionText() const;
    // The context menu with its items enabled or greyed for the current state.
    QMenu* CreateContextMenu(QWidget* pParent);
    // Starts writing the selection, as it is now, to a file in 512 KiB chunks on a worker under
    // a progress popup; false, and nothing started, when nothing is selected or a dump runs.
    // DumpEnded follows once the worker has returned; a file that cannot be written is told in
    // a box first.
    bool DumpSelectionToFile(const QString& strPath);
    bool IsDumping() const;

  public slots:
    void OnCopy();
    void OnPaste();
    void OnCopyToFile();
    void OnSelectAll();

  signals:
    // After every typed nibble and after a paste of at least one byte.
    void Changed();
    void DumpEnded(bool bOk);

  protected:
    void paintEvent(QPaintEvent* pEvent) override;
    void resizeEvent(QResizeEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void mousePressEvent(QMouseEvent* pEvent) override;
    void mouseMoveEvent(QMouseEvent* pEvent) override;
    void mouseReleaseEvent(QMouseEvent* pEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* pEvent) override;
    void wheelEvent(QWheelEvent* pEvent) override;
    void contextMenuEvent(QContextMenuEvent* pEvent) override;
    void focusInEvent(QFocusEvent* pEvent) override;
    void focusOutEvent(QFocusEvent* pEvent) override;
    void changeEvent(QEvent* pEvent) override;
    bool event(QEvent* pEvent) override;
    void scrollContentsBy(int dx, int dy) override;

  private:
    void EnsureLayout();
    void RecalcLayout();
    void UpdateScrollBars();
    QRect TextArea() const;
    void MoveCaret(int64_t nIndex, bool bHighNibble, bool bExtend);
    void EnsureCaretVisible();
    void TypeNibble(int nValue);
    void OnAutoScrollTimer();
    void ExtendMouseSelection(QPoint pt);
    bool IsEmpty() const { return m_data.empty(); }

    std::vector<uint8_t> m_data;
    uint32_t m_nBytesPerRowSetting = 16;
    uint32_t m_nAddressDigits = 8;
    bool m_bShowAddress = false;
    bool m_bShowAscii = false;
    bool m_bAutoBytesPerRow = false;
    bool m_bReadOnly = false;
    bool m_bMultiLine = true;
    uint32_t m_nCaret = 0;
    bool m_bHighNibble = true;
    uint32_t m_nSelStart = kNone;
    uint32_t m_nSelEnd = kNone;
    uint32_t m_nSelAnchor = kNone;
    uint32_t m_nTopRow = 0;
    int m_nHScroll = 0;
    bool m_bLayoutDirty = true;

    // Layout, valid while !m_bLayoutDirty.
    int m_nCharWidth = 8;
    int m_nLineHeight = 16;
    int m_nVisibleRows = 0;
    int m_nDrawnRows = 0;
    int m_nPartialRowHeight = 0;
    uint32_t m_nBytesPerRow = 16;
    int m_nAddressWidth = 0;
    int m_nHexLeft = 0;
    int m_nHexWidth = 0;
    int m_nAsciiLeft = 0;
    int m_nAsciiWidth = 0;
    // Last: its worker is joined before anything else goes.
    std::unique_ptr<CPopupWork> m_pDump;
    int m_nTotalWidth = 0;
    uint32_t m_nMaxTopRow = 0;
    int m_nMaxHScroll = 0;

    // Mouse tracking.
    bool m_bTracking = false;
    bool m_bDragSelecting = false;
    QPoint m_ptPress;
    QPoint m_ptLastMouse;
    QTimer* m_pAutoScroll = nullptr;
    int m_nAutoScrollTicks = 0;
    int m_nWheelRemainder = 0;
    bool m_bSettingFont = false;
    QFont m_fontPaint;

    QColor m_clrBackground{210, 210, 210};
    QColor m_clrAddressBack{90, 0, 0};
    QColor m_clrAddressText{255, 0, 0};
    QColor m_clrHexBack{180, 210, 190};
    QColor m_clrHexText{0, 0, 255};
    QColor m_clrAsciiBack{0, 20, 0};
    QColor m_clrAsciiText{0, 255, 0};
    QColor m_clrSelFocusBack;
    QColor m_clrSelFocusText;
    QColor m_clrSelBack;
    QColor m_clrSelText;
};
