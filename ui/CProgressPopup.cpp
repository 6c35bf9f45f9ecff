/*
 * Builds a small tool window with a text line, a bar and a Cancel button, and keeps its caption
 * and bar in step with the position the caller sets. The constructor does everything through
 * Create, so the popup is on screen when it returns. m_bWindowExists is the shared gate: Create
 * sets it, DestroyWindow clears it, and the text, position and show calls do nothing without it.
 */
#include "ui/CProgressPopup.h"

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QStyle>

#include <cstdarg>
#include <cstdio>

namespace {
constexpr int kEdge = 2; // the width of a sunken edge, used for the button's padding
}

CProgressPopup::CProgressPopup(QWidget* pParent, const QString& strTitle, bool bSmooth)
    : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    m_strTitle = strTitle;
    Create(pParent, strTitle, bSmooth);
}

CProgressPopup::~CProgressPopup() {
    // After DestroyWindow the flag is false, so the position is not saved a second time here.
    if (m_bWindowExists && m_bSavePosition)
        SavePosition();
}

bool CProgressPopup::Create(QWidget* pParent, const QString& strTitle, bool bSmooth) {
    // The owner is the given parent, else the main window; a tool window stays above its owner.
    QWidget* pOwner = pParent ? pParent->window() : nullptr;
    if (!pOwner)
        pOwner = QApplication::activeWindow();
    if (pOwner && pOwner != this) {
        // The flags are passed again because setParent with a parent alone clears the window
        // flags, which would turn the popup into a child drawn inside its owner.
        setParent(pOwner, windowFlags());
    }
    setAttribute(Qt::WA_ShowWithoutActivating);
    setCursor(Qt::BusyCursor);
    setWindowTitle(strTitle);

    m_pText = new QLabel(this);
    m_pText->setWordWrap(false);
    // Keeps a message that contains markup characters from being read as rich text.
    m_pText->setTextFormat(Qt::PlainText);
    m_pText->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_pBar = new QProgressBar(this);
    m_pBar->setRange(0, 100);
    m_pBar->setValue(0);
    m_pBar->setTextVisible(false);
    (void)bSmooth; // Qt styles draw the bar one way; the flag is kept for the callers' sake
    m_pCancel = new QPushButton(m_strCancelLabel, this);
    connect(m_pCancel, &QPushButton::clicked, this, &CProgressPopup::OnCancel);
    // Must come before ShowPopup below, which does nothing while this is false.
    m_bWindowExists = true;

    // The size has to be fixed before the window is placed, since centring uses width() and
    // height().
    Layout(m_nTextLines, 390);
    if (m_bSavePosition)
        RestorePosition();
    else
        CenterOnScreen();
    ShowPopup();
    return true;
}

// Margins and gaps are 10 pixels. With nWidth 390 the text spans x 10 to 400, the button ends at
// 400 too, and the window is 410 wide. The height is the text plus the button plus three gaps,
// hence the 30.
void CProgressPopup::Layout(int nLines, int nWidth) {
    const QFontMetrics fm(font());
    QStringList lines;
    for (int i = 0; i < nLines; ++i)
        lines << QStringLiteral("M");
    const int nTextHeight =
        fm.boundingRect(QRect(0, 0, nWidth, 1000), Qt::TextDontClip, lines.join('\n')).height();
    const QRect rcText(10, 10, nWidth, nTextHeight);

    const QSize sizeLabel = fm.size(Qt::TextSingleLine, m_strCancelLabel + QStringLiteral("  "));
    // At least as wide as the style draws a button with this label, so no style cuts it.
    const int nButtonWidth = qMax(sizeLabel.width() + 4 * kEdge, m_pCancel->sizeHint().width());
    const int nButtonHeight = qMax(sizeLabel.height() + 3 * kEdge, m_pCancel->minimumSizeHint().height());
    // QRect's right() and bottom() lie one pixel inside the true edge, so 1 is added to get from
    // the last pixel to the edge.
    const QRect rcButton(rcText.right() + 1 - nButtonWidth, rcText.bottom() + 1 + 10, nButtonWidth,
                         nButtonHeight);
    const QRect rcBar(QPoint(rcText.left(), rcButton.top() + kEdge),
                      QPoint(rcButton.left() - 10 - 1, rcButton.bottom() - kEdge));

    setFixedSize(nWidth + 20, rcText.height() + nButtonHeight + 30);
    m_pBar->setGeometry(rcBar);
    m_pCancel->setGeometry(rcButton);
    m_pText->setGeometry(rcText);
}

void CProgressPopup::CenterOnScreen() {
    const QScreen* pScreen = QGuiApplication::primaryScreen();
    if (!pScreen)
        return;
    const QRect rcScreen = pScreen->geometry();
    move(rcScreen.center() - QPoint(width() / 2, height() / 2));
}

void CProgressPopup::CenterOver(const QWidget* pWidget) {
    if (!pWidget || !m_bWindowExists)
        return;
    const QPoint ptCenter = pWidget->mapToGlobal(pWidget->rect().center());
    move(ptCenter - QPoint(width() / 2, height() / 2));
}

void CProgressPopup::RestorePosition() {
    QSettings settings(QStringLiteral("Vornik"), QStringLiteral("Vornik"));
    settings.beginGroup(QStringLiteral("Settings"));
    const int x = settings.value(QStringLiteral("X"), -1).toInt();
    const int y = settings.value(QStringLiteral("Y"), -1).toInt();
    settings.endGroup();
    const QScreen* pScreen = QGuiApplication::primaryScreen();
    const QSize sizeScreen = pScreen ? pScreen->geometry().size() : QSize(0, 0);
    // A missing key reads as -1 and so also leads to the centre. On a primary screen 1920 wide, x
    // 1919 is accepted and 1920 is not.
    if (x < 0 || x >= sizeScreen.width() || y < 0 || y >= sizeScreen.height())
        CenterOnScreen();
    else
        move(x, y);
}

void CProgressPopup::SavePosition() {
    if (!m_bWindowExists)
        return;
    // The frame's corner is saved, not the client area's, because move() places the frame;
    // otherwise the popup would shift by the caption height at each restore.
    const QPoint pt = frameGeometry().topLeft();
    QSettings settings(QStringLiteral("Vornik"), QStringLiteral("Vornik"));
    settings.beginGroup(QStringLiteral("Settings"));
    settings.setValue(QStringLiteral("X"), pt.x());
    settings.setValue(QStringLiteral("Y"), pt.y());
    settings.endGroup();
}

void CProgressPopup::SetMessage(const char* pszFormat, ...) {
    if (!m_bWindowExists)
        return;
    // Longer text is cut by vsnprintf at 511 bytes plus the terminator.
    char szBuffer[512];
    va_list args;
    va_start(args, pszFormat);
    std::vsnprintf(szBuffer, sizeof szBuffer, pszFormat, args);
    va_end(args);
    m_pText->setText(QString::fromLocal8Bit(szBuffer));
}

void CProgressPopup::SetMessage(const QString& strText) {
    if (m_bWindowExists)
        m_pText->setText(strText.left(511));
}

QString CProgressPopup::GetMessageText() const {
    return m_pText ? m_pText->text() : QString();
}

void CProgressPopup::ShowPopup() {
    if (m_bWindowExists && !isVisible()) {
        show();
        // Paints at once, without waiting for the event loop, which a caller busy on this thread
        // may not reach for a while.
        repaint();
    }
}

int CProgressPopup::SetPosition(int nPos) {
    if (!m_bWindowExists)
        return m_nPos;
    ShowPopup();
    m_nPos = nPos;
    int nPercent = 0;
    // Adding 0.5 rounds to the nearest whole percent when the cast truncates. With the range 0 to
    // 100 the percentage equals the position.
    if (m_nUpper > m_nLower)
        nPercent = static_cast<int>((nPos - m_nLower) * 100.0 / (m_nUpper - m_nLower) + 0.5);
    // m_nPercent starts at 0, so a first position of 0 leaves the bare title; position 1 makes it
    // "title [1%]".
    if (nPercent != m_nPercent) {
        m_nPercent = nPercent;
        setWindowTitle(QStringLiteral("%1 [%2%]").arg(m_strTitle).arg(nPercent));
    }
    // Taken from the bar, so the value returned is the clamped one: after a position of 130 the
    // next call returns 100.
    const int nPrevious = m_pBar->value();
    m_pBar->setValue(qBound(0, nPos, 100));
    return nPrevious;
}

void CProgressPopup::HideCancelButton(bool bHide) {
    if (m_pCancel)
        m_pCancel->setVisible(!bHide);
}

void CProgressPopup::OnCancel() {
    if (m_bSavePosition)
        SavePosition();
    // Only a flag for the caller to poll; nothing here stops the work.
    m_bCancelPressed = true;
    if (isVisible())
        hide();
    if (QWidget* pOwner = parentWidget())
        pOwner->activateWindow();
}

// The widget and its children live on until the destructor, so GetMessageText still returns the
// last text. A second call returns false.
bool CProgressPopup::DestroyWindow() {
    if (!m_bWindowExists)
        return false;
    if (m_bSavePosition)
        SavePosition();
    hide();
    m_bWindowExists = false;
    return true;
}
