/*
 * Builds sets of five pages, each set bound to one CPageHost, and shows one set at a time as the
 * tabs of a QTabWidget. CreatePages prepares a hidden set, ShowPages swaps it into the tabs, and
 * DestroyPages frees it once another set is shown. Page notifications go through PostToPage. The
 * tab bar's event filter and the key handler ask whether the shown set is busy before they let the
 * user change tabs; swapping whole sets skips that question, so a run can go on in a hidden set.
 */
#include "app/CVornikTabCtrl.h"

#include "app/CPlaceholderPage.h"
#include "app/CVornikApp.h"
#include "diagnose/CCardDiagDialog.h"
#include "inspect/CInspectDialog.h"
#include "recover/CRecoverDlg.h"
#include "report/CTechReportDlg.h"
#include "speed/CCardSpeedDlg.h"
#include "ui/CPageBase.h"
#include "ui/CPageHost.h"
#include "ui/MessageBox.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>

namespace {
// Indexed like PAGE_SET::pPages, so the order must match the one in CreatePages, with kPageCount
// entries.
const char* const kTabNames[] = {"Diagnose", "Speed", "Inspect", "Report", "Recover"};
} // namespace

CVornikTabCtrl::CVornikTabCtrl(QWidget* pParent) : QTabWidget(pParent) {
    // The tab bar is a child widget that handles its own mouse, key and wheel events, so only a
    // filter can stop them before the tab changes.
    tabBar()->installEventFilter(this);
}

CVornikTabCtrl::~CVornikTabCtrl() {
    DestroyAllPages();
}

CVornikTabCtrl::PAGE_SET* CVornikTabCtrl::CreatePages(CPageHost* pHost) {
    auto pSet = std::make_unique<PAGE_SET>();
    pSet->pHost = pHost;
    // With no tabs yet currentIndex() is -1, which is no usable start tab, hence the 0 for the
    // first set.
    pSet->nCurrent = m_pShown ? currentIndex() : 0;
    // Each page is constructed with (CPageHost*, parent); a page not built yet is a placeholder.
    pSet->pPages[0] = new CCardDiagDialog(pHost, this);
    pSet->pPages[1] = new CCardSpeedDlg(pHost, this);
    pSet->pPages[2] = new CInspectDialog(pHost, this);
    pSet->pPages[3] = new CTechReportDlg(pHost, this);
    pSet->pPages[4] = new CRecoverDlg(pHost, this);
    for (int i = 0; i < kPageCount; ++i) {
        QWidget* pPage = pSet->pPages[i];
        // Each page sits in a scroll area, so the window can be made smaller than its tallest
        // page: that page then scrolls instead of being squeezed until its texts are cut. It
        // never scrolls sideways; every page is given its full width.
        auto* pArea = new QScrollArea(this);
        pArea->setFrameShape(QFrame::NoFrame);
        pArea->setWidgetResizable(true);
        pArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        pArea->setFocusPolicy(Qt::NoFocus); // a frame, not a Tab stop: the page's controls are
        pArea->setWidget(pPage);
        pArea->viewport()->setAutoFillBackground(false);
        pPage->setAutoFillBackground(false);
        // Marks the page itself as shown, so it appears whenever its area does.
        pPage->show();
        const QSize sizeNeeded = pPage->minimumSizeHint();
        // The scroll bar's width is added so that a vertical bar covers none of the page. A page
        // needing 600 x 500 with a bar 15 wide gets a minimum of 615 x 340; one needing only 200
        // in height keeps 200.
        pArea->setMinimumSize(sizeNeeded.width() + pArea->verticalScrollBar()->sizeHint().width(),
                              std::min(sizeNeeded.height(), kPageAreaMinHeight));
        // Until ShowPages puts it in a tab, the area is a plain child of this control and would
        // otherwise be drawn over it.
        pArea->hide();
        pSet->pAreas[i] = pArea;
    }
    m_sets.push_back(std::move(pSet));
    // The set is held by unique_ptr, so this pointer stays valid when m_sets grows, until the set
    // is destroyed.
    return m_sets.back().get();
}

void CVornikTabCtrl::ShowPages(PAGE_SET* pSet) {
    if (!pSet || pSet == m_pShown)
        return;
    // Swapping the tabs raises tab changes that are no user's: none of them shows a page.
    m_bSwapping = true;
    // Must be read before the tabs are removed, since each removal can change the current index.
    if (m_pShown)
        m_pShown->nCurrent = currentIndex();
    // removeTab takes the area out without deleting it, so the old set stays complete.
    while (count() > 0)
        removeTab(0);
    if (m_pShown)
        for (QWidget* pArea : m_pShown->pAreas)
            pArea->hide();
    for (int i = 0; i < kPageCount; ++i)
        addTab(pSet->pAreas[i], QString::fromLatin1(kTabNames[i]));
    setCurrentIndex(pSet->nCurrent);
    // Set before ShowCurrentPage, which finds its page through m_pShown.
    m_pShown = pSet;
    m_bSwapping = false;
    ShowCurrentPage();
}

void CVornikTabCtrl::DestroyPages(PAGE_SET* pSet) {
    // Deleting the shown set would leave the tabs and m_pShown pointing at freed memory.
    if (!pSet || pSet == m_pShown)
        return;
    for (auto it = m_sets.begin(); it != m_sets.end(); ++it)
        if (it->get() == pSet) {
            // Each area owns its page, so the page goes with it. After the erase the caller's pSet
            // is dangling.
            for (QWidget* pArea : pSet->pAreas)
                delete pArea;
            m_sets.erase(it);
            return;
        }
}

void CVornikTabCtrl::DestroyAllPages() {
    // Removing tabs raises currentChanged; the flag keeps OnSelchange from notifying pages about
    // to be deleted.
    m_bSwapping = true;
    while (count() > 0)
        removeTab(0);
    m_pShown = nullptr;
    for (auto& pSet : m_sets)
        for (QWidget* pArea : pSet->pAreas)
            delete pArea;
    m_sets.clear();
    m_bSwapping = false;
}

QWidget* CVornikTabCtrl::GetPageArea(int nIndex) const {
    if (!m_pShown || nIndex < 0 || nIndex >= m_nPageCount)
        return nullptr;
    return m_pShown->pAreas[nIndex];
}

QWidget* CVornikTabCtrl::GetPage(int nIndex) const {
    if (!m_pShown || nIndex < 0 || nIndex >= m_nPageCount)
        return nullptr;
    return m_pShown->pPages[nIndex];
}

void CVornikTabCtrl::ShowCurrentPage() {
    if (!m_bConnected) {
        // From now on a tab change shows its page; the tabs inserted before did not.
        connect(this, &QTabWidget::currentChanged, this, &CVornikTabCtrl::OnSelchange);
        m_bConnected = true;
    }
    // This is -1 when there are no tabs; GetPage then returns null and nothing is posted.
    const int s = currentIndex();
    if (QWidget* pPage = GetPage(s)) {
        setCurrentWidget(m_pShown->pAreas[s]);
        PostToPage(pPage, false);
    }
}

void CVornikTabCtrl::NotifyDriveChanged(const PAGE_SET* pSet) {
    if (!pSet)
        pSet = m_pShown;
    if (!pSet)
        return;
    for (QWidget* pPage : pSet->pPages)
        if (pPage)
            PostToPage(pPage, true);
}

void CVornikTabCtrl::PostToPage(QWidget* pPage, bool bDriveChanged) {
    if (auto* pBase = qobject_cast<CPageBase*>(pPage)) {
        if (bDriveChanged)
            pBase->PostDriveChanged();
        else
            pBase->PostPageShown();
        return;
    }
    // A page of its own kind may still take the notifications as slots of the same names.
    const char* pszSlot = bDriveChanged ? "OnDriveChanged()" : "OnPageShown()";
    // indexOfMethod needs the full signature with parentheses, while invokeMethod takes the bare
    // name. The queued call runs from the event loop, after the current tab change is done.
    if (pPage->metaObject()->indexOfMethod(pszSlot) >= 0)
        QMetaObject::invokeMethod(pPage, bDriveChanged ? "OnDriveChanged" : "OnPageShown",
                                  Qt::QueuedConnection);
}

bool CVornikTabCtrl::IsBusy(const PAGE_SET* pSet) const {
    // With no set to ask, the application-wide flag decides.
    if (!pSet)
        return theApp.m_bOperationInProgress != 0;
    if (pSet->pHost && pSet->pHost->IsOperationInProgress())
        return true;
    for (QWidget* pPage : pSet->pPages)
        if (auto* pBase = qobject_cast<CPageBase*>(pPage); pBase && pBase->IsWorkerRunning())
            return true;
    return false;
}

bool CVornikTabCtrl::IsAnyBusy() const {
    // The flag alone doesn't settle it when clear: a worker may outlive its operation, so every
    // set is asked as well.
    if (theApp.m_bOperationInProgress != 0)
        return true;
    for (const auto& pSet : m_sets)
        if (IsBusy(pSet.get()))
            return true;
    return false;
}

CVornikTabCtrl::PAGE_SET* CVornikTabCtrl::SetOfWidget(const QWidget* pWidget) const {
    // Climbs from the widget through its parents until it meets a set's area; this finds hidden
    // sets too.
    for (const QWidget* w = pWidget; w; w = w->parentWidget())
        for (const auto& pSet : m_sets)
            for (QWidget* pArea : pSet->pAreas)
                if (w == pArea)
                    return pSet.get();
    return nullptr;
}

bool CVornikTabCtrl::OnSelchanging() {
    if (IsBusy()) {
        ShowMessageBox(window(), QStringLiteral("Operation in progress, please wait till finished."),
                       QStringLiteral("Operation In Progress"), QMessageBox::Warning);
        return false;
    }
    return true;
}

void CVornikTabCtrl::OnSelchange(int) {
    if (!m_bSwapping)
        ShowCurrentPage();
}

bool CVornikTabCtrl::eventFilter(QObject* pObject, QEvent* pEvent) {
    if (pObject == tabBar()) {
        switch (pEvent->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* pMouse = static_cast<QMouseEvent*>(pEvent);
            const int nTab = tabBar()->tabAt(pMouse->position().toPoint());
            // Only a left press on another tab raises the question; clicking the current tab or
            // the empty part of the bar passes through without a message. Returning true swallows
            // the press, so the tab stays.
            if (pMouse->button() == Qt::LeftButton && nTab >= 0 && nTab != currentIndex() && !OnSelchanging())
                return true;
            break;
        }
        case QEvent::KeyPress: {
            const int nKey = static_cast<QKeyEvent*>(pEvent)->key();
            if ((nKey == Qt::Key_Left || nKey == Qt::Key_Right || nKey == Qt::Key_Up ||
                 nKey == Qt::Key_Down || nKey == Qt::Key_Home || nKey == Qt::Key_End) &&
                !OnSelchanging())
                return true;
            break;
        }
        case QEvent::Wheel:
            // Scrolling over the tabs would flip pages; while busy it is simply ignored.
            if (IsBusy())
                return true;
            break;
        default:
            break;
        }
    }
    return QTabWidget::eventFilter(pObject, pEvent);
}

void CVornikTabCtrl::keyPressEvent(QKeyEvent* pEvent) {
    const bool bSwitch = (pEvent->modifiers() & Qt::ControlModifier) &&
                         (pEvent->key() == Qt::Key_Tab || pEvent->key() == Qt::Key_Backtab ||
                          pEvent->key() == Qt::Key_PageUp || pEvent->key() == Qt::Key_PageDown);
    if (bSwitch && !OnSelchanging()) {
        // Accepting the event keeps the refused key from travelling on to the parent widget.
        pEvent->accept();
        return;
    }
    QTabWidget::keyPressEvent(pEvent);
}
