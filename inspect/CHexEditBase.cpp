/*
 * Shows a byte buffer as rows of address, hexadecimal and character columns, and lets the user
 * select, overtype, copy, paste and dump it. Changes of data, options, size or font mark the
 * layout dirty; EnsureLayout recomputes it before use, and hit test, caret and painting share the
 * resulting numbers. The caret is a byte index plus a nibble flag; the selection is an inclusive
 * pair of indices grown from an anchor, with kNone for no selection. Keyboard and mouse handlers
 * change this state and request a repaint. Typing and pasting overwrite bytes in place and never
 * change the length.
 */
#include "inspect/CHexEditBase.h"

#include "inspect/HexListing.h"
#include "inspect/RawWindow.h"
#include "ui/CPopupWork.h"
#include "ui/MessageBox.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QScrollBar>
#include <QTimer>
#include <QtMath>

#include <algorithm>
#include <cstring>

// Clipboard format shared by OnCopy and OnPaste: a byte count in four bytes, lowest first, then
// the raw bytes.
const char* const CHexEditBase::kBinaryDataFormat = "BinaryData";

namespace {

constexpr int kInset = 5;
constexpr int kColumnGap = 5;
// One tick of the auto-scroll timer. A row is scrolled every 1 to 7 ticks, so every 5 to 35 ms at
// the nominal rate.
constexpr int kAutoScrollMs = 5;

const char kHexDigits[] = "0123456789ABCDEF";

int HexValue(QChar c) {
    ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

QFont StockFixedFont() {
    return QFontDatabase::systemFont(QFontDatabase::FixedFont);
}

// Font databases do not always flag a monospaced face as such: equal advances decide.
bool IsFixedPitch(const QFont& font) {
    if (QFontInfo(font).fixedPitch())
        return true;
    const QFontMetricsF fm(font);
    const qreal f0 = fm.horizontalAdvance(QLatin1Char('0'));
    // 'i' and 'W' are typically among the narrowest and widest letters, so a face that gives both
    // the advance of '0' is taken as monospaced.
    return qFuzzyCompare(f0, fm.horizontalAdvance(QLatin1Char('i'))) &&
           qFuzzyCompare(f0, fm.horizontalAdvance(QLatin1Char('W')));
}

} // namespace

CHexEditBase::CHexEditBase(QWidget* pParent) : QAbstractScrollArea(pParent), m_pAutoScroll(new QTimer(this)) {
    // setFont sends a FontChange event before it returns; the flag makes changeEvent ignore it.
    m_bSettingFont = true;
    setFont(StockFixedFont());
    m_bSettingFont = false;
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    // paintEvent fills the whole viewport itself.
    viewport()->setAutoFillBackground(false);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    const QPalette pal = palette();
    m_clrSelFocusBack = pal.color(QPalette::Active, QPalette::Highlight);
    m_clrSelFocusText = pal.color(QPalette::Active, QPalette::HighlightedText);
    m_clrSelBack = pal.color(QPalette::Active, QPalette::Button);
    m_clrSelText = pal.color(QPalette::Active, QPalette::WindowText);
    m_pAutoScroll->setInterval(kAutoScrollMs);
    connect(m_pAutoScroll, &QTimer::timeout, this, &CHexEditBase::OnAutoScrollTimer);
}

CHexEditBase::~CHexEditBase() = default;

// ---- data and options ----------------------------------------------------------------------

void CHexEditBase::SetData(const uint8_t* pData, uint32_t nLength, bool bRedraw) {
    // Selection indices refer to the old bytes and could lie beyond the end of the new ones.
    m_nSelStart = m_nSelEnd = m_nSelAnchor = kNone;
    // Swapping with an empty vector frees the old buffer before the new one is allocated, so two
    // large buffers are not held together. It also means pData must not point into the data held
    // here.
    std::vector<uint8_t>().swap(m_data);
    if (pData && nLength > 0)
        m_data.assign(pData, pData + nLength);
    m_bLayoutDirty = true;
    m_nCaret = 0;
    m_bHighNibble = true;
    EnsureLayout();
    // New data starts at its first byte, where the caret is; the old scroll offset would leave
    // both off screen.
    horizontalScrollBar()->setValue(0);
    // A changed bar value comes back through scrollContentsBy, which updates m_nTopRow and
    // m_nHScroll.
    verticalScrollBar()->setValue(0);
    if (bRedraw)
        viewport()->update();
}

// Returns the full length even when less was copied, so a call with a null pDest asks for the
// size. With 512 bytes held and a capacity of 16, it copies 16 and returns 512.
uint32_t CHexEditBase::GetData(uint8_t* pDest, uint32_t nCapacity) const {
    if (m_data.empty())
        return 0;
    if (pDest)
        std::memcpy(pDest, m_data.data(), std::min<size_t>(nCapacity, m_data.size()));
    return GetDataLength();
}

void CHexEditBase::SetShowAddress(bool bShow, bool bRedraw) {
    if (m_bShowAddress == bShow)
        return;
    m_bShowAddress = bShow;
    m_bLayoutDirty = true;
    EnsureLayout();
    if (bRedraw)
        viewport()->update();
}

void CHexEditBase::SetShowAscii(bool bShow, bool bRedraw) {
    if (m_bShowAscii == bShow)
        return;
    m_bShowAscii = bShow;
    m_bLayoutDirty = true;
    EnsureLayout();
    if (bRedraw)
        viewport()->update();
}

// The layout stays dirty until the next EnsureLayout, at the latest the one in paintEvent when
// there is data. With bMultiLine off, RecalcLayout puts all bytes into one row and the scroll bars
// get an empty range.
void CHexEditBase::SetMultiLine(bool bMultiLine) {
    m_bMultiLine = bMultiLine;
    m_bLayoutDirty = true;
    viewport()->update();
}

// nEnd is the last selected byte, so the count is nEnd - nStart + 1. Without a selection both
// outputs are left untouched.
bool CHexEditBase::GetSelection(uint32_t& nStart, uint32_t& nEnd) const {
    if (m_nSelStart == kNone)
        return false;
    nStart = m_nSelStart;
    nEnd = m_nSelEnd;
    return true;
}

// Takes the ends in either order and cuts them to the data: (20, 5) on 16 bytes selects 5 to 15.
// kNone at either end clears the selection. Caret and anchor stay where they were.
void CHexEditBase::SetSelection(uint32_t nStart, uint32_t nEnd) {
    if (m_data.empty() || nStart == kNone || nEnd == kNone) {
        m_nSelStart = m_nSelEnd = kNone;
    } else {
        const uint32_t nLast = GetDataLength() - 1;
        m_nSelStart = std::min({nStart, nEnd, nLast});
        m_nSelEnd = std::min(std::max(nStart, nEnd), nLast);
    }
    viewport()->update();
}

// ---- layout --------------------------------------------------------------------------------

QRect CHexEditBase::TextArea() const {
    QRect rc = viewport()->rect();
    if (m_bMultiLine) {
        // Half the size caps the inset, so a tiny viewport gives an empty rectangle, not an
        // inverted one: a width of 6 loses 3 on each side.
        int nDx = std::min(kInset, rc.width() / 2), nDy = std::min(kInset, rc.height() / 2);
        rc.adjust(nDx, nDy, -nDx, -nDy);
    }
    return rc;
}

void CHexEditBase::EnsureLayout() {
    if (m_bLayoutDirty)
        RecalcLayout();
}

void CHexEditBase::RecalcLayout() {
    // Cleared first, so that an EnsureLayout reached from the work below does not start the same
    // pass over.
    m_bLayoutDirty = false;
    const QFontMetrics fm(font());
    // Columns are laid out in whole pixels; a font whose advance has a fraction gets the rest
    // as letter spacing, so a row drawn as one string keeps to its cells.
    const qreal fAdvance = QFontMetricsF(font()).horizontalAdvance(QLatin1Char('0'));
    // The tolerance keeps rounding noise from widening the cells: an advance of 7.0004 stays 7
    // pixels, while 7.2 becomes 8 with 0.8 of letter spacing.
    m_nCharWidth = std::max(1, qCeil(fAdvance - 0.001));
    m_fontPaint = font();
    if (m_nCharWidth - fAdvance > 0.001)
        m_fontPaint.setLetterSpacing(QFont::AbsoluteSpacing, m_nCharWidth - fAdvance);
    m_nLineHeight = std::max(1, fm.height());
    const int cw = m_nCharWidth;
    const QRect rcArea = TextArea();
    // Visible rows are whole rows; drawn rows include one cut off at the bottom. A height of 105
    // with 20-pixel lines gives 5 visible rows, 5 pixels left over and 6 drawn rows.
    m_nVisibleRows = rcArea.height() / m_nLineHeight;
    m_nPartialRowHeight = rcArea.height() % m_nLineHeight;
    m_nDrawnRows = m_nVisibleRows + (m_nPartialRowHeight > 0 ? 1 : 0);
    m_nAddressWidth = m_bShowAddress ? int(m_nAddressDigits) * cw + kColumnGap : 0;

    uint32_t nPerRow = m_nBytesPerRowSetting;
    if (!m_bMultiLine) {
        nPerRow = GetDataLength();
    } else if (m_bAutoBytesPerRow) {
        const int w = rcArea.width() - m_nAddressWidth;
        if (m_bShowAscii) {
            // With characters shown a byte takes four cells: two digits, a blank and its
            // character. The last byte needs no blank, so a remainder of three cells holds one
            // more. With 8-pixel cells and 508 pixels left after the gap, 508 / 32 is 15 with 28
            // over, and 28 >= 24 makes it 16.
            int n = std::max(0, w - kColumnGap) / (4 * cw);
            nPerRow = uint32_t(n + ((std::max(0, w - kColumnGap) % (4 * cw)) >= 3 * cw ? 1 : 0));
        } else {
            // Without characters a byte takes three cells, and the last one two: 376 pixels at 8
            // per cell give 15 with 16 over, hence 16 bytes.
            int n = std::max(0, w) / (3 * cw);
            nPerRow = uint32_t(n + ((std::max(0, w) % (3 * cw)) >= 2 * cw ? 1 : 0));
        }
    }
    // A narrow viewport, or empty data on a single line, yields 0 here; the row length is a
    // divisor below and in the caret and paint code.
    m_nBytesPerRow = std::max<uint32_t>(1, nPerRow);

    m_nHexLeft = m_nAddressWidth;
    // The last byte has no blank after it, so 16 bytes take 47 cells, not 48.
    m_nHexWidth = cw * (3 * int(m_nBytesPerRow) - 1) + kColumnGap;
    m_nAsciiLeft = m_nHexLeft + m_nHexWidth;
    m_nAsciiWidth = m_bShowAscii ? cw * int(m_nBytesPerRow) + kColumnGap : 0;
    m_nTotalWidth = m_nAsciiLeft + m_nAsciiWidth;

    // Rounded up, in 64 bits so that the sum cannot wrap: 100 bytes at 16 per row are 7 rows, and
    // with 5 visible the top row goes no further than 2.
    const uint64_t nRows = (uint64_t(m_data.size()) + m_nBytesPerRow - 1) / m_nBytesPerRow;
    m_nMaxTopRow = nRows > uint64_t(m_nVisibleRows) ? uint32_t(nRows - uint64_t(m_nVisibleRows)) : 0;
    m_nMaxHScroll = std::max(0, m_nTotalWidth - viewport()->width());
    // Less data or a larger view may have put the old offsets out of range.
    m_nTopRow = std::min(m_nTopRow, m_nMaxTopRow);
    m_nHScroll = std::clamp(m_nHScroll, 0, m_nMaxHScroll);
    // Showing or hiding a scroll bar resizes the viewport and re-enters the layout; a queued pass
    // settles the bars once that is over.
    UpdateScrollBars();
    QMetaObject::invokeMethod(this, &CHexEditBase::UpdateScrollBars, Qt::QueuedConnection);
}

void CHexEditBase::UpdateScrollBars() {
    // The numbers are stale; the pending RecalcLayout calls this again.
    if (m_bLayoutDirty)
        return;
    QScrollBar* pV = verticalScrollBar();
    QScrollBar* pH = horizontalScrollBar();
    // Copies, because setRange can clamp a bar's value, and scrollContentsBy would then overwrite
    // both members before the values are put back below.
    const uint32_t nTop = m_nTopRow;
    const int nH = m_nHScroll;
    // On a single line the bars offer no movement; EnsureCaretVisible scrolls by setting
    // m_nHScroll itself.
    if (!m_bMultiLine) {
        pV->setRange(0, 0);
        pH->setRange(0, 0);
        return;
    }
    pV->setRange(0, int(m_nMaxTopRow));
    pV->setPageStep(std::max(1, m_nVisibleRows));
    pV->setSingleStep(1);
    pH->setRange(0, m_nMaxHScroll);
    pH->setPageStep(std::max(1, viewport()->width()));
    pH->setSingleStep(m_nCharWidth);
    pV->setValue(int(nTop));
    pH->setValue(nH);
}

void CHexEditBase::resizeEvent(QResizeEvent* pEvent) {
    QAbstractScrollArea::resizeEvent(pEvent);
    m_bLayoutDirty = true;
    EnsureLayout();
}

void CHexEditBase::changeEvent(QEvent* pEvent) {
    QAbstractScrollArea::changeEvent(pEvent);
    // The second test ends the recursion that the setFont call below would otherwise start.
    if (pEvent->type() != QEvent::FontChange || m_bSettingFont)
        return;
    // Columns line up only in a fixed-pitch font.
    if (!IsFixedPitch(font())) {
        m_bSettingFont = true;
        setFont(StockFixedFont());
        m_bSettingFont = false;
    }
    m_bLayoutDirty = true;
    viewport()->update();
}

// Reached when a bar's value changes, whether by the user or by a setValue in this class. It takes
// over the new offset and repaints everything instead of shifting pixels.
void CHexEditBase::scrollContentsBy(int dx, int dy) {
    // Only the bar that moved: the other may not have been given its new value yet.
    if (dy != 0)
        m_nTopRow = uint32_t(std::max(0, verticalScrollBar()->value()));
    if (dx != 0)
        m_nHScroll = std::max(0, horizontalScrollBar()->value());
    viewport()->update();
}

// Signed and 64 bits wide, so callers may pass a row before the first or after the last: -1
// becomes 0.
void CHexEditBase::SetTopRow(int64_t nRow) {
    EnsureLayout();
    m_nTopRow = uint32_t(std::clamp<int64_t>(nRow, 0, m_nMaxTopRow));
    verticalScrollBar()->setValue(int(m_nTopRow));
    viewport()->update();
}

// This getter and the ones after it may recompute the layout first, which is why they are not
// const.
int CHexEditBase::GetCharWidth() {
    EnsureLayout();
    return m_nCharWidth;
}
int CHexEditBase::GetLineHeight() {
    EnsureLayout();
    return m_nLineHeight;
}
uint32_t CHexEditBase::GetBytesPerRow() {
    EnsureLayout();
    return m_nBytesPerRow;
}
int CHexEditBase::GetVisibleRows() {
    EnsureLayout();
    return m_nVisibleRows;
}
int CHexEditBase::GetDrawnRows() {
    EnsureLayout();
    return m_nDrawnRows;
}
int CHexEditBase::GetHexColumnLeft() {
    EnsureLayout();
    // In viewport coordinates; negative once the view is scrolled right beyond the column's start.
    return TextArea().left() + m_nHexLeft - m_nHScroll;
}

// ---- hit test and caret --------------------------------------------------------------------

bool CHexEditBase::HitTest(QPoint pt, uint32_t& nIndex, bool& bHighNibble) {
    if (IsEmpty())
        return false;
    EnsureLayout();
    const QRect rcArea = TextArea();
    const int cw = m_nCharWidth;
    // From viewport to unscrolled layout coordinates, the reverse of what CaretRect does.
    int x = pt.x() + m_nHScroll - (m_bMultiLine ? kInset : 0);
    // Points over the address or character column are pulled to the nearest hexadecimal cell of
    // the row, so a click on any character gives the row's last byte.
    x = std::clamp(x, m_nHexLeft, m_nHexLeft + cw * (3 * int(m_nBytesPerRow) - 1) - 1);
    int y = std::clamp(pt.y() - rcArea.top(), 0, std::max(0, m_nDrawnRows * m_nLineHeight - 1));
    // Three cells per byte: high digit, low digit, blank. Cell 4 of row 2 at 16 bytes per row is
    // byte 1 + 32 = 33, and 4 % 3 = 1 makes it the low nibble.
    const int nCell = (x - m_nHexLeft) / cw;
    const uint64_t nRow = uint64_t(y / m_nLineHeight) + m_nTopRow;
    const uint64_t nByte = uint64_t(nCell / 3) + nRow * m_nBytesPerRow;
    // Below or to the right of the last byte, the hit is that byte's low nibble.
    if (nByte >= m_data.size()) {
        nIndex = GetDataLength() - 1;
        bHighNibble = false;
    } else {
        nIndex = uint32_t(nByte);
        bHighNibble = nCell % 3 == 0;
    }
    return true;
}

// Viewport rectangle of the nibble under the caret, or an empty one when there is nothing to draw:
// no data, no focus, or a caret scrolled out of view.
QRect CHexEditBase::CaretRect() {
    if (IsEmpty() || !hasFocus())
        return {};
    EnsureLayout();
    const QRect rcArea = TextArea();
    // Signed, since the caret's row may lie above the top row.
    const int64_t nRow = int64_t(m_nCaret / m_nBytesPerRow) - int64_t(m_nTopRow);
    if (nRow < 0 || nRow >= m_nDrawnRows)
        return {};
    const int nCol = int(m_nCaret % m_nBytesPerRow);
    const int x =
        rcArea.left() + m_nHexLeft - m_nHScroll + m_nCharWidth * (3 * nCol + (m_bHighNibble ? 0 : 1));
    if (x < rcArea.left() || x >= rcArea.right())
        return {};
    // The row cut off at the bottom gets a caret cut to the same height.
    const bool bPartial = nRow == m_nVisibleRows && m_nPartialRowHeight > 0;
    const int h = (bPartial ? m_nPartialRowHeight : m_nLineHeight) - 1;
    const int w = std::min(m_nCharWidth, rcArea.right() + 1 - x);
    const int y = int(nRow) * m_nLineHeight + rcArea.top() + 1;
    if (h <= 0 || w <= 0)
        return {};
    return QRect(x, y, w, h);
}

// Scrolls by the smallest amount that brings the caret into the whole rows and the text width.
// With 5 visible rows from row 0, a caret in row 7 makes row 3 the top.
void CHexEditBase::EnsureCaretVisible() {
    EnsureLayout();
    const uint32_t nRow = m_nCaret / m_nBytesPerRow;
    const uint32_t nVisible = uint32_t(std::max(1, m_nVisibleRows));
    uint32_t nTop = m_nTopRow;
    if (nRow < nTop)
        nTop = nRow;
    else if (nRow >= nTop + nVisible)
        nTop = nRow - nVisible + 1;
    const int nAreaWidth = TextArea().width();
    // Unscrolled position, comparable with m_nHScroll.
    const int nCaretX =
        m_nHexLeft + m_nCharWidth * (3 * int(m_nCaret % m_nBytesPerRow) + (m_bHighNibble ? 0 : 1));
    int nH = m_nHScroll;
    if (nCaretX < nH)
        nH = nCaretX;
    else if (nCaretX + m_nCharWidth > nH + nAreaWidth)
        nH = nCaretX + m_nCharWidth - nAreaWidth;
    nTop = std::min(nTop, m_nMaxTopRow);
    nH = std::clamp(nH, 0, m_nMaxHScroll);
    // Set here as well as through the bars, because on a single line the bars have an empty range
    // and would not carry the offset.
    m_nTopRow = nTop;
    m_nHScroll = nH;
    verticalScrollBar()->setValue(int(nTop));
    horizontalScrollBar()->setValue(nH);
}

// Common end of the caret keys and of mouse clicks. The index is signed so that a step may
// overshoot: Up from byte 5 with 16 per row asks for -11 and lands on 0.
void CHexEditBase::MoveCaret(int64_t nIndex, bool bHighNibble, bool bExtend) {
    if (IsEmpty())
        return;
    const int64_t nLast = int64_t(m_data.size()) - 1;
    nIndex = std::clamp<int64_t>(nIndex, 0, nLast);
    if (bExtend) {
        // The first extending move anchors at the old caret, so this must come before m_nCaret
        // changes. Both ends are included: Shift+Right within byte 3 selects byte 3.
        if (m_nSelAnchor == kNone)
            m_nSelAnchor = m_nCaret;
        m_nSelStart = std::min<uint32_t>(m_nSelAnchor, uint32_t(nIndex));
        m_nSelEnd = std::max<uint32_t>(m_nSelAnchor, uint32_t(nIndex));
    } else {
        m_nSelStart = m_nSelEnd = m_nSelAnchor = kNone;
    }
    m_nCaret = uint32_t(nIndex);
    m_bHighNibble = bHighNibble;
    EnsureCaretVisible();
    viewport()->update();
}

// ---- keyboard ------------------------------------------------------------------------------

bool CHexEditBase::event(QEvent* pEvent) {
    // The control wants every key it can act on, before any shortcut of the window sees it.
    if (pEvent->type() == QEvent::ShortcutOverride) {
        auto* pKey = static_cast<QKeyEvent*>(pEvent);
        if (pKey->matches(QKeySequence::Copy) || pKey->matches(QKeySequence::Paste) ||
            pKey->matches(QKeySequence::SelectAll)) {
            // Accepting the override makes Qt deliver the key to keyPressEvent instead of
            // triggering a shortcut.
            pEvent->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(pEvent);
}

void CHexEditBase::keyPressEvent(QKeyEvent* pEvent) {
    // Accepted even when nothing comes of it, so keys are not passed on to the parent widget.
    pEvent->accept();
    if (IsEmpty())
        return;
    if (pEvent->matches(QKeySequence::SelectAll))
        return OnSelectAll();
    if (pEvent->matches(QKeySequence::Copy))
        return OnCopy();
    if (pEvent->matches(QKeySequence::Paste))
        return OnPaste();

    EnsureLayout();
    const bool bShift = pEvent->modifiers() & Qt::ShiftModifier;
    const int64_t nCaret = m_nCaret;
    const int64_t nLast = int64_t(m_data.size()) - 1;
    const int64_t nPerRow = m_nBytesPerRow;
    // A page keeps one row of the previous view in sight (at least one row moves).
    const int64_t nPage = std::max(1, m_nDrawnRows - 1) * nPerRow;
    switch (pEvent->key()) {
    case Qt::Key_Left:
        // Left and Right move by nibbles, two presses per byte: from a low nibble to the high one
        // of the same byte, from there to the low nibble of the byte before.
        if (!m_bHighNibble)
            MoveCaret(nCaret, true, bShift);
        else if (nCaret > 0)
            MoveCaret(nCaret - 1, false, bShift);
        else
            MoveCaret(0, true, bShift);
        return;
    case Qt::Key_Right:
        if (m_bHighNibble)
            MoveCaret(nCaret, false, bShift);
        else if (nCaret < nLast)
            MoveCaret(nCaret + 1, true, bShift);
        else
            MoveCaret(nLast, false, bShift);
        return;
    case Qt::Key_Up:
        MoveCaret(nCaret - nPerRow, m_bHighNibble, bShift);
        return;
    case Qt::Key_Down:
        MoveCaret(nCaret + nPerRow, m_bHighNibble, bShift);
        return;
    case Qt::Key_PageUp:
        MoveCaret(nCaret - nPage, m_bHighNibble, bShift);
        return;
    case Qt::Key_PageDown:
        MoveCaret(nCaret + nPage, m_bHighNibble, bShift);
        return;
    case Qt::Key_Home:
        MoveCaret(0, true, bShift);
        return;
    case Qt::Key_End:
        MoveCaret(nLast, false, bShift);
        return;
    default:
        break;
    }
    // Combinations with these modifiers are commands, not digits. Shift is let through, so capital
    // A to F can be typed.
    if (pEvent->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return;
    const QString strText = pEvent->text();
    if (strText.size() == 1) {
        int nValue = HexValue(strText.at(0));
        if (nValue >= 0)
            TypeNibble(nValue);
    }
}

// Overwrites one nibble (nValue 0 to 15) and advances. Typing A then 5 on 0x3C gives 0xAC with the
// caret on the low nibble, then 0xA5 with the caret on the next byte.
void CHexEditBase::TypeNibble(int nValue) {
    if (m_bReadOnly || IsEmpty())
        return;
    uint8_t& b = m_data[m_nCaret];
    if (m_bHighNibble) {
        b = uint8_t((b & 0x0F) | (nValue << 4));
        m_bHighNibble = false;
    } else {
        b = uint8_t((b & 0xF0) | nValue);
        // The last nibble of the data keeps the caret; there is no byte after it.
        if (m_nCaret + 1 < GetDataLength()) {
            ++m_nCaret;
            m_bHighNibble = true;
        }
    }
    EnsureCaretVisible();
    viewport()->update();
    // Sent after caret and data are both updated, so a receiver sees the finished state.
    emit Changed();
}

// ---- mouse ---------------------------------------------------------------------------------

void CHexEditBase::mousePressEvent(QMouseEvent* pEvent) {
    if (pEvent->button() != Qt::LeftButton || IsEmpty()) {
        // An ignored event goes on to the parent widget.
        pEvent->ignore();
        return;
    }
    setFocus(Qt::MouseFocusReason);
    uint32_t nIndex = 0;
    bool bHigh = true;
    HitTest(pEvent->position().toPoint(), nIndex, bHigh);
    MoveCaret(nIndex, bHigh, false);
    // After MoveCaret, which clears the anchor. A plain click thus selects nothing, yet a drag or
    // a Shift+arrow extends from the pressed byte.
    m_nSelAnchor = nIndex;
    m_bTracking = true;
    m_bDragSelecting = false;
    m_ptPress = m_ptLastMouse = pEvent->position().toPoint();
}

void CHexEditBase::mouseMoveEvent(QMouseEvent* pEvent) {
    if (!m_bTracking || IsEmpty())
        return;
    const QPoint pt = pEvent->position().toPoint();
    m_ptLastMouse = pt;
    if (!m_bDragSelecting) {
        const int nDrag = QApplication::startDragDistance();
        // A click with a slightly moving hand selects nothing. Once either axis exceeds the
        // distance, the drag stays on, even when the pointer comes back.
        if (std::abs(pt.x() - m_ptPress.x()) <= nDrag && std::abs(pt.y() - m_ptPress.y()) <= nDrag)
            return;
        m_bDragSelecting = true;
    }
    ExtendMouseSelection(pt);
    const QRect rcArea = TextArea();
    if (m_bMultiLine && (pt.y() < rcArea.top() || pt.y() > rcArea.bottom())) {
        // Further moves outside must not restart a running timer, or constant motion could hold
        // off the scrolling.
        if (!m_pAutoScroll->isActive()) {
            m_nAutoScrollTicks = 0;
            m_pAutoScroll->start();
        }
    } else {
        m_pAutoScroll->stop();
    }
}

void CHexEditBase::ExtendMouseSelection(QPoint pt) {
    uint32_t nIndex = 0;
    bool bHigh = true;
    // HitTest clamps, so a pointer outside the text still selects up to the nearest drawn row.
    if (!HitTest(pt, nIndex, bHigh))
        return;
    if (m_nSelAnchor == kNone)
        m_nSelAnchor = m_nCaret;
    m_nSelStart = std::min(m_nSelAnchor, nIndex);
    m_nSelEnd = std::max(m_nSelAnchor, nIndex);
    m_nCaret = nIndex;
    m_bHighNibble = bHigh;
    // Nothing scrolls here; during a drag that is left to OnAutoScrollTimer.
    viewport()->update();
}

void CHexEditBase::OnAutoScrollTimer() {
    if (!m_bTracking || IsEmpty()) {
        m_pAutoScroll->stop();
        return;
    }
    const QRect rcArea = TextArea();
    const int y = m_ptLastMouse.y();
    // Pixels above or below the text area, or -1 when the pointer is back inside.
    const int nDistance = y < rcArea.top()      ? rcArea.top() - y
                          : y > rcArea.bottom() ? y - rcArea.bottom()
                                                : -1;
    if (nDistance < 0) {
        m_pAutoScroll->stop();
        return;
    }
    // The farther the pointer from the text, the fewer ticks between steps.
    const int nWait = 7 - std::min(6, (nDistance + 1) / 5);
    if (++m_nAutoScrollTicks < nWait)
        return;
    m_nAutoScrollTicks = 0;
    SetTopRow(int64_t(m_nTopRow) + (y < rcArea.top() ? -1 : 1));
    // After the scroll, the same pointer position lies over another row, which is what makes the
    // selection grow.
    ExtendMouseSelection(m_ptLastMouse);
}

void CHexEditBase::mouseReleaseEvent(QMouseEvent* pEvent) {
    if (pEvent->button() != Qt::LeftButton)
        return;
    // Selection and anchor are kept, so Shift+arrow can go on from them.
    m_bTracking = false;
    m_bDragSelecting = false;
    m_pAutoScroll->stop();
}

void CHexEditBase::mouseDoubleClickEvent(QMouseEvent* pEvent) {
    if (pEvent->button() != Qt::LeftButton || IsEmpty())
        return;
    uint32_t nIndex = 0;
    bool bHigh = true;
    HitTest(pEvent->position().toPoint(), nIndex, bHigh);
    m_nCaret = nIndex;
    m_bHighNibble = bHigh;
    // The byte under the pointer becomes a selection of one, and the anchor for later extension.
    // Tracking is not switched on, so moving on with the button held does not extend it.
    m_nSelAnchor = m_nSelStart = m_nSelEnd = nIndex;
    viewport()->update();
}

void CHexEditBase::wheelEvent(QWheelEvent* pEvent) {
    pEvent->accept();
    if (IsEmpty())
        return;
    // Fine-grained devices send less than a full step of 120, so the rest is carried over: three
    // deltas of 50 scroll up one row at the third and leave 30.
    m_nWheelRemainder += pEvent->angleDelta().y();
    const int nRows = -m_nWheelRemainder / 120;
    m_nWheelRemainder %= 120;
    if (nRows != 0)
        SetTopRow(int64_t(m_nTopRow) + nRows);
}

void CHexEditBase::focusInEvent(QFocusEvent* pEvent) {
    QAbstractScrollArea::focusInEvent(pEvent);
    // The caret and the selection colours depend on the focus.
    viewport()->update();
}

void CHexEditBase::focusOutEvent(QFocusEvent* pEvent) {
    QAbstractScrollArea::focusOutEvent(pEvent);
    viewport()->update();
}

// ---- context menu and clipboard ------------------------------------------------------------

QMenu* CHexEditBase::CreateContextMenu(QWidget* pParent) {
    auto* pMenu = new QMenu(pParent);
    const bool bSelection = m_nSelStart != kNone;
    const QMimeData* pMime = QGuiApplication::clipboard()->mimeData();
    // Tests just for the format's presence; OnPaste checks the content.
    const bool bCanPaste = !m_bReadOnly && pMime && pMime->hasFormat(QLatin1String(kBinaryDataFormat));
    pMenu->addAction(QStringLiteral("Copy"), this, &CHexEditBase::OnCopy)->setEnabled(bSelection);
    pMenu->addAction(QStringLiteral("Paste"), this, &CHexEditBase::OnPaste)->setEnabled(bCanPaste);
    pMenu->addAction(QStringLiteral("Copy To File..."), this, &CHexEditBase::OnCopyToFile)
        ->setEnabled(bSelection);
    pMenu->addAction(QStringLiteral("Select All"), this, &CHexEditBase::OnSelectAll);
    return pMenu;
}

void CHexEditBase::contextMenuEvent(QContextMenuEvent* pEvent) {
    QPoint pt = pEvent->pos();
    // The menu key has no pointer position, so the menu opens near the corner and the selection is
    // left alone.
    if (pEvent->reason() == QContextMenuEvent::Keyboard) {
        pt = QPoint(5, 5);
    } else if (!IsEmpty()) {
        uint32_t nIndex = 0;
        bool bHigh = true;
        HitTest(pt, nIndex, bHigh);
        // A click inside the selection keeps it, so that Copy acts on it; one outside moves the
        // caret there and drops it.
        if (m_nSelStart == kNone || nIndex < m_nSelStart || nIndex > m_nSelEnd)
            MoveCaret(nIndex, bHigh, false);
    }
    QMenu* pMenu = CreateContextMenu(this);
    // popup returns while the menu is still open, so the menu has to delete itself.
    pMenu->setAttribute(Qt::WA_DeleteOnClose);
    pMenu->popup(viewport()->mapToGlobal(pt));
}

QString CHexEditBase::SelectionText() const {
    if (m_nSelStart == kNone || m_data.empty())
        return {};
    const uint32_t nFirst = m_nSelStart, nLast = m_nSelEnd;
    // A const method cannot bring the layout up to date, so this is the row length of the last
    // layout, at least 1 for the division below.
    const uint32_t nPerRow = std::max<uint32_t>(1, m_nBytesPerRow);
    // A selection longer than a row follows the rows of the view; a short one starts at column 0.
    uint32_t nCol = nLast - nFirst > nPerRow ? nFirst % nPerRow : 0;
    std::string str;
    str.reserve(size_t(nLast - nFirst + 1) * 3 + 3 * nCol + 2 * ((nLast - nFirst) / nPerRow + 2));
    // With 16 bytes per row, selecting 20 to 40 starts at column 4: 12 blanks, then 12 bytes on
    // the first line and 9 on the second.
    str.append(size_t(nCol) * 3, ' ');
    for (uint32_t i = nFirst; i <= nLast; ++i) {
        const uint8_t b = m_data[i];
        str += kHexDigits[b >> 4];
        str += kHexDigits[b & 0xF];
        if (++nCol == nPerRow || i == nLast) {
            str += "\r\n";
            nCol = 0;
        } else {
            str += ' ';
        }
    }
    return QString::fromLatin1(str.data(), qsizetype(str.size()));
}

void CHexEditBase::OnCopy() {
    if (m_nSelStart == kNone || IsEmpty())
        return;
    const uint32_t nCount = m_nSelEnd - m_nSelStart + 1;
    // For 300 bytes the header is 2C 01 00 00, built by shifts so that it does not depend on the
    // machine's byte order.
    QByteArray binary(qsizetype(4 + nCount), Qt::Uninitialized);
    for (int i = 0; i < 4; ++i)
        binary[i] = char((nCount >> (8 * i)) & 0xFF);
    std::memcpy(binary.data() + 4, m_data.data() + m_nSelStart, nCount);
    auto* pMime = new QMimeData;
    // Both forms go into one object: the bytes for OnPaste, the text for programs that know only
    // text.
    pMime->setData(QLatin1String(kBinaryDataFormat), binary);
    pMime->setText(SelectionText());
    // The clipboard takes ownership of pMime.
    QGuiApplication::clipboard()->setMimeData(pMime);
}

// Overwrites from the selection's start, or from the caret when there is none. The length of the
// selection does not limit what is written.
void CHexEditBase::OnPaste() {
    if (m_bReadOnly || IsEmpty())
        return;
    const QMimeData* pMime = QGuiApplication::clipboard()->mimeData();
    if (!pMime || !pMime->hasFormat(QLatin1String(kBinaryDataFormat)))
        return;
    const QByteArray binary = pMime->data(QLatin1String(kBinaryDataFormat));
    if (binary.size() < 4)
        return;
    uint32_t nCount = 0;
    // The cast to uint8_t keeps bytes of 0x80 and above from being sign-extended into the higher
    // bits.
    for (int i = 0; i < 4; ++i)
        nCount |= uint32_t(uint8_t(binary[i])) << (8 * i);
    // Another program may claim more bytes than it put there.
    nCount = uint32_t(std::min<uint64_t>(nCount, uint64_t(binary.size() - 4)));
    const uint32_t nStart = m_nSelStart != kNone ? m_nSelStart : m_nCaret;
    // Cut at the end of the data: 10 bytes pasted at offset 508 of 512 write 4.
    nCount = std::min(nCount, GetDataLength() - nStart);
    if (nCount == 0)
        return;
    std::memcpy(m_data.data() + nStart, binary.constData() + 4, nCount);
    // The pasted range becomes the selection, with the caret on its last byte.
    m_nSelAnchor = m_nSelStart = nStart;
    m_nSelEnd = nStart + nCount - 1;
    m_nCaret = m_nSelEnd;
    m_bHighNibble = true;
    EnsureCaretVisible();
    viewport()->update();
    emit Changed();
}

void CHexEditBase::OnSelectAll() {
    if (IsEmpty() || (m_nSelStart == 0 && m_nSelEnd == GetDataLength() - 1))
        return;
    // The caret stays put, so the view does not scroll.
    m_nSelStart = 0;
    m_nSelEnd = GetDataLength() - 1;
    viewport()->update();
}

void CHexEditBase::OnCopyToFile() {
    if (m_nSelStart == kNone || IsEmpty())
        return;
    QFileDialog dlg(this, QString(), QString(), QStringLiteral("Binary File(*.bin);;All Files(*.*)"));
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    // Added by the dialog when the typed name has no suffix.
    dlg.setDefaultSuffix(QStringLiteral("bin"));
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return;
    DumpSelectionToFile(dlg.selectedFiles().first());
}

bool CHexEditBase::IsDumping() const {
    return m_pDump && !m_pDump->IsIdle();
}

bool CHexEditBase::DumpSelectionToFile(const QString& strPath) {
    // One dump at a time; false also when nothing is selected.
    if (m_nSelStart == kNone || IsEmpty() || IsDumping())
        return false;
    // Made at the first dump and used again for later ones.
    if (!m_pDump)
        m_pDump = std::make_unique<CPopupWork>(this, QStringLiteral("Dumping"));
    // A copy: the view may be edited while the file is written, and goes on holding its bytes.
    auto pBytes =
        std::make_shared<std::vector<uint8_t>>(m_data.begin() + m_nSelStart, m_data.begin() + m_nSelEnd + 1);
    // The job captures the shared pointer by value, which keeps the copied bytes alive after this
    // method returns. It writes the file and returns a second function that reports the outcome.
    return m_pDump->Start([this, strPath, pBytes](CPopupWork::CJob& job) -> CPageRun::Closing {
        job.Begin(QStringLiteral("Dumping selection to file, please wait..."));
        int nErr = 0;
        const bool bOk = DumpBytesToFile(
            strPath.toStdString(), pBytes->data(), pBytes->size(),
            [&job](int nPercent) { job.SetPercent(nPercent); }, nErr);
        // Result and error number are captured by value, since the job's locals are gone once it
        // has returned.
        return [this, strPath, bOk, nErr] {
            if (!bOk)
                ShowMessageBox(this,
                               QStringLiteral("Cannot write %1:\n%2")
                                   .arg(strPath, QString::fromLocal8Bit(std::strerror(nErr))),
                               QStringLiteral("Copy To File"), QMessageBox::Warning);
            // Sent after success and failure alike.
            emit DumpEnded(bOk);
        };
    });
}

// ---- painting ------------------------------------------------------------------------------

void CHexEditBase::paintEvent(QPaintEvent*) {
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), m_clrBackground);
    if (IsEmpty())
        return;
    EnsureLayout();
    const QRect rcArea = TextArea();
    p.setClipRect(rcArea.adjusted(-2, 0, 2, 0));
    // The font with the letter spacing from RecalcLayout; with the plain one a long row could
    // drift out of its cells.
    p.setFont(m_fontPaint);
    const QFontMetrics fm(m_fontPaint);
    const int cw = m_nCharWidth, lh = m_nLineHeight;
    const int x0 = rcArea.left() - m_nHScroll;
    const int nAscent = fm.ascent();
    const uint64_t nLength = m_data.size();
    const uint64_t nRows = (nLength + m_nBytesPerRow - 1) / m_nBytesPerRow;
    // The inner minimum keeps the unsigned subtraction from wrapping when the top row lies past
    // the end. With 7 rows, top row 5 and 6 drawn rows, 2 are painted.
    const int nRowsHere =
        int(std::min<uint64_t>(uint64_t(m_nDrawnRows), nRows - std::min<uint64_t>(nRows, m_nTopRow)));
    const int nColumnsBottom = rcArea.top() + nRowsHere * lh;

    if (m_bShowAddress)
        p.fillRect(QRect(x0, rcArea.top(), m_nAddressWidth, nColumnsBottom - rcArea.top()), m_clrAddressBack);
    p.fillRect(QRect(x0 + m_nHexLeft, rcArea.top(), m_nHexWidth, nColumnsBottom - rcArea.top()),
               m_clrHexBack);
    if (m_bShowAscii)
        p.fillRect(QRect(x0 + m_nAsciiLeft, rcArea.top(), m_nAsciiWidth, nColumnsBottom - rcArea.top()),
                   m_clrAsciiBack);

    // On a single line the selection is hidden without the focus; with several lines it stays
    // visible in the other pair of colours.
    const bool bSelShown = m_nSelStart != kNone && (hasFocus() || m_bMultiLine);
    const QColor clrSelBack = hasFocus() ? m_clrSelFocusBack : m_clrSelBack;
    const QColor clrSelText = hasFocus() ? m_clrSelFocusText : m_clrSelText;
    std::string strHex, strChars;
    char szAddress[24];
    for (int r = 0; r < nRowsHere; ++r) {
        const uint64_t nRow = uint64_t(m_nTopRow) + uint64_t(r);
        const uint64_t nFirst = nRow * m_nBytesPerRow;
        // The last row may be short: of 100 bytes at 16 per row, row 6 starts at 96 and has 4.
        const uint32_t nCount = uint32_t(std::min<uint64_t>(m_nBytesPerRow, nLength - nFirst));
        const int y = rcArea.top() + r * lh;
        const int nBaseline = y + nAscent;
        if (m_bShowAddress) {
            // The digit count is a minimum width; a longer address is not cut.
            std::snprintf(szAddress, sizeof szAddress, "%0*llX", int(m_nAddressDigits),
                          static_cast<unsigned long long>(nFirst));
            p.setPen(m_clrAddressText);
            p.drawText(QPoint(x0, nBaseline), QString::fromLatin1(szAddress));
        }
        strHex.clear();
        strChars.clear();
        for (uint32_t i = 0; i < nCount; ++i) {
            const uint8_t b = m_data[nFirst + i];
            if (i > 0)
                strHex += ' ';
            strHex += kHexDigits[b >> 4];
            strHex += kHexDigits[b & 0xF];
            strChars += HexListingChar(b);
        }
        const QString strHexRow = QString::fromLatin1(strHex.data(), qsizetype(strHex.size()));
        p.setPen(m_clrHexText);
        p.drawText(QPoint(x0 + m_nHexLeft, nBaseline), strHexRow);
        // Cuts the selection to this row. For bytes 16 to 31 and a selection of 20 to 40, a is 4
        // and b is 15: the bar starts 12 cells in and is 3 * 11 + 2 = 35 wide, without the blank
        // after the last byte.
        if (bSelShown && m_nSelEnd >= nFirst && m_nSelStart < nFirst + nCount) {
            const int a = int(std::max<uint64_t>(m_nSelStart, nFirst) - nFirst);
            const int b = int(std::min<uint64_t>(m_nSelEnd, nFirst + nCount - 1) - nFirst);
            const QRect rcSel(x0 + m_nHexLeft + 3 * a * cw, y, (3 * (b - a) + 2) * cw, lh);
            p.fillRect(rcSel, clrSelBack);
            p.setPen(clrSelText);
            // The same characters again over the bar, in the selection's text colour; one
            // character per cell keeps them in place.
            p.drawText(QPoint(rcSel.left(), nBaseline), strHexRow.mid(3 * a, 3 * (b - a) + 2));
        }
        if (m_bShowAscii) {
            p.setPen(m_clrAsciiText);
            p.drawText(QPoint(x0 + m_nAsciiLeft, nBaseline),
                       QString::fromLatin1(strChars.data(), qsizetype(strChars.size())));
        }
    }
    const QRect rcCaret = CaretRect();
    if (!rcCaret.isEmpty()) {
        // Inverts the pixels already there, whatever the fill colour, so it must come after text
        // and selection to stay visible on both.
        p.setCompositionMode(QPainter::RasterOp_NotDestination);
        p.fillRect(rcCaret, Qt::black);
    }
}
