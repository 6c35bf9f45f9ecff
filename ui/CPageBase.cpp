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
