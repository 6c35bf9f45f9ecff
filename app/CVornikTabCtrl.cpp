#include "app/CVornikTabCtrl.h"

#include "app/CPlaceholderPage.h"
#include "app/CVornikApp.h"
#include "diagnose/CCardDiagDialog.h"
#include "inspect/CInspectDialog.h"
#include "recover/CRecoverDlg.h"
#include "report/CTechReportDlg.h"
#include "speed/CCardSpeedDlg.h"
#include "ui/CPageBase.h"
#include "ui/MessageBox.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>

CVornikTabCtrl::CVornikTabCtrl(QWidget* pParent) : QTabWidget(pParent) {
    tabBar()->installEventFilter(this);
}

void CVornikTabCtrl::CreatePages(CPageHost* pHost) {
    // Each page is constructed with (CPageHost*, parent); a page not built yet is a placeholder.
    m_pPages[0] = new CCardDiagDialog(pHost, this);
    m_pPages[1] = new CCardSpeedDlg(pHost, this);
    m_pPages[2] = new CInspectDialog(pHost, this);
    m_pPages[3] = new CTechReportDlg(pHost, this);
    m_pPages[4] = new CRecoverDlg(pHost, this);
    for (int i = 0; i < kPageCount; ++i) {
        QWidget* pPage = m_pPages[i];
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
        pPage->show();
        const QSize sizeNeeded = pPage->minimumSizeHint();
        pArea->setMinimumSize(sizeNeeded.width() + pArea->verticalScrollBar()->sizeHint().width(),
                              std::min(sizeNeeded.height(), kPageAreaMinHeight));
        pArea->hide();
        m_pAreas[i] = pArea;
    }
}

QWidget* CVornikTabCtrl::GetPageArea(int nIndex) const {
    if (nIndex < 0 || nIndex >= m_nPageCount)
        return nullptr;
    return m_pAreas[nIndex];
}

QWidget* CVornikTabCtrl::GetPage(int nIndex) const {
    if (nIndex < 0 || nIndex >= m_nPageCount)
        return nullptr;
    return m_pPages[nIndex];
}

void CVornikTabCtrl::ShowCurrentPage() {
    if (!m_bConnected) {
        // From now on a tab change shows its page; the tabs inserted before did not.
        connect(this, &QTabWidget::currentChanged, this, &CVornikTabCtrl::OnSelchange);
        m_bConnected = true;
    }
    const int s = currentIndex();
    if (QWidget* pPage = GetPage(s)) {
        setCurrentWidget(m_pAreas[s]);
        PostToPage(pPage, false);
    }
}

void CVornikTabCtrl::NotifyDriveChanged() {
    for (QWidget* pPage : m_pPages)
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
    if (pPage->metaObject()->indexOfMethod(pszSlot) >= 0)
        QMetaObject::invokeMethod(pPage, bDriveChanged ? "OnDriveChanged" : "OnPageShown",
                                  Qt::QueuedConnection);
}

bool CVornikTabCtrl::IsBusy() const {
    if (theApp.m_bOperationInProgress != 0)
        return true;
    for (int i = 0; i < m_nPageCount; ++i)
        if (auto* pPage = qobject_cast<CPageBase*>(GetPage(i)); pPage && pPage->IsWorkerRunning())
            return true;
    return false;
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
    ShowCurrentPage();
}

bool CVornikTabCtrl::eventFilter(QObject* pObject, QEvent* pEvent) {
    if (pObject == tabBar()) {
        switch (pEvent->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick: {
            auto* pMouse = static_cast<QMouseEvent*>(pEvent);
            const int nTab = tabBar()->tabAt(pMouse->position().toPoint());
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
        pEvent->accept();
        return;
    }
    QTabWidget::keyPressEvent(pEvent);
}
