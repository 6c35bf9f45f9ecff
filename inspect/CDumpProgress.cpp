/*
 * Shows the progress of a long copy in a QProgressDialog that the caller drives step by step. The
 * cancel button merely sets m_bCancelPressed, so the caller has to look at that flag between its
 * chunks. After DestroyWindow the other methods do nothing.
 */
#include "inspect/CDumpProgress.h"

#include <QProgressDialog>

CDumpProgress::CDumpProgress(QWidget* pParent, const QString& strTitle, bool /*bSmooth*/)
    : m_pDialog(new QProgressDialog(pParent, Qt::Tool | Qt::WindowStaysOnTopHint)), m_strTitle(strTitle) {
    m_pDialog->setWindowTitle(strTitle);
    m_pDialog->setRange(0, 100);
    m_pDialog->setMinimumDuration(0);
    // Reaching 100 neither hides nor resets the dialog; it stays until DestroyWindow.
    m_pDialog->setAutoClose(false);
    m_pDialog->setAutoReset(false);
    m_pDialog->setCancelButtonText(QStringLiteral(" Cancel "));
    m_pDialog->setAttribute(Qt::WA_ShowWithoutActivating);
    m_pDialog->setValue(0);
    QObject::connect(m_pDialog, &QProgressDialog::canceled, [this] { m_bCancelPressed = true; });
}

CDumpProgress::~CDumpProgress() { DestroyWindow(); }

void CDumpProgress::CenterOver(const QWidget* pWidget) {
    if (!m_pDialog || !pWidget)
        return;
    m_pDialog->adjustSize();
    QPoint ptCentre = pWidget->mapToGlobal(pWidget->rect().center());
    m_pDialog->move(ptCentre - QPoint(m_pDialog->width() / 2, m_pDialog->height() / 2));
}

void CDumpProgress::SetMessage(const QString& strText) {
    if (m_pDialog)
        m_pDialog->setLabelText(strText);
}

void CDumpProgress::ShowPopup() {
    if (m_pDialog && !m_pDialog->isVisible())
        m_pDialog->show();
}

int CDumpProgress::SetPosition(int nPos) {
    int nOld = m_nPos;
    if (!m_pDialog)
        return nOld;
    ShowPopup();
    m_nPos = nPos;
    m_pDialog->setWindowTitle(QStringLiteral("%1 [%2%]").arg(m_strTitle).arg(nPos));
    // The bar is held within 0 to 100, while the title and m_nPos take the number as given.
    m_pDialog->setValue(qBound(0, nPos, 100));
    return nOld;
}

bool CDumpProgress::DestroyWindow() {
    if (!m_pDialog)
        return false;
    delete m_pDialog;
    // Cleared so that the destructor, or a second call, does not delete the dialog again.
    m_pDialog = nullptr;
    return true;
}
