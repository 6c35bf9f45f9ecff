#include "ui/CWorkerAsker.h"

#include "ui/CBoxAsker.h"

#include <QMetaObject>
#include <QWidget>

bool CWorkerAsker::Ask(const ASK_MESSAGE& message) {
    bool bYes = false;
    QMetaObject::invokeMethod(
        m_pParent, [&] { bYes = CBoxAsker(m_pParent).Ask(message); }, Qt::BlockingQueuedConnection);
    return bYes;
}

void CWorkerAsker::Tell(const ASK_MESSAGE& message) {
    QMetaObject::invokeMethod(
        m_pParent, [&] { CBoxAsker(m_pParent).Tell(message); }, Qt::BlockingQueuedConnection);
}
