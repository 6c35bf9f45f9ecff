/*
 * Forwards its pages' reports to the window together with this card, so the window knows whose
 * they are.
 */
#include "app/CCardPages.h"

#include "app/CVornikDlg.h"

void CCardPages::AddLogLine(const QString& strText, int nIcon) {
    m_dlg.AddCardLogLine(*this, strText, nIcon);
}

int CCardPages::SetOperationState(bool bRunning) {
    m_bBusy = bRunning;
    if (bRunning)
        m_bHasRun = true;
    // The window reads m_bBusy during this call, so it is set first.
    m_dlg.OnCardBusyChanged(*this);
    return 0;
}

bool CCardPages::IsOperationInProgress() const {
    return m_bBusy || m_dlg.IsHeld();
}

void CCardPages::NotifyDiskChanged() {
    m_dlg.OnCardDiskChanged(*this);
}

void CCardPages::ReportVerdict(const VERDICT& verdict) {
    m_dlg.OnCardVerdict(*this, verdict);
}
