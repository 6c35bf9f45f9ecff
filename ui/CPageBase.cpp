/*
 * Delivers page notifications through the event loop: each Post call returns at once, and the
 * matching Deliver method later counts it and calls the page's handler. Two helpers set and read
 * the Tab order.
 */
#include "ui/CPageBase.h"

#include <QMetaObject>

CPageBase::CPageBase(CPageHost* pHost, QWidget* pParent) : QWidget(pParent), m_pHost(pHost) {}

void CPageBase::PostDriveChanged() {
    QMetaObject::invokeMethod(this, &CPageBase::DeliverDriveChanged, Qt::QueuedConnection);
}

void CPageBase::PostPageShown() {
    QMetaObject::invokeMethod(this, &CPageBase::DeliverPageShown, Qt::QueuedConnection);
}

void CPageBase::DeliverDriveChanged() {
    ++m_nDriveChangedCount;
    OnDriveChanged();
}

void CPageBase::DeliverPageShown() {
    ++m_nPageShownCount;
    OnPageShown();
}

void SetTabChain(const QList<QWidget*>& widgets) {
    for (qsizetype i = 1; i < widgets.size(); ++i)
        QWidget::setTabOrder(widgets[i - 1], widgets[i]);
}

QList<QWidget*> TabStopsWithin(QWidget* pRoot) {
    QList<QWidget*> stops;
    // The focus chain is a ring through the whole window, so the walk ends back at pRoot and skips
    // widgets outside it.
    for (QWidget* p = pRoot->nextInFocusChain(); p && p != pRoot; p = p->nextInFocusChain())
        if (pRoot->isAncestorOf(p) && (p->focusPolicy() & Qt::TabFocus) && !p->focusProxy() &&
            !stops.contains(p))
            stops << p;
    return stops;
}
