#pragma once

#include <QString>

class QProgressDialog;
class QWidget;

// Progress for Copy To File... with the calling sequence of the shared progress popup
// (construct, CenterOver, SetMessage, ShowPopup, SetPosition between chunks, DestroyWindow).
// It stands in until that popup is part of the UI library; CHexEditBase names the type in one
// alias, so switching to the popup is a one-line change there.
class CDumpProgress {
public:
    CDumpProgress(QWidget* pParent, const QString& strTitle, bool bSmooth = false);
    ~CDumpProgress();
    CDumpProgress(const CDumpProgress&) = delete;
    CDumpProgress& operator=(const CDumpProgress&) = delete;

    void CenterOver(const QWidget* pWidget);
    void SetMessage(const QString& strText);
    void ShowPopup();
    int SetPosition(int nPos);
    bool DestroyWindow();

    bool m_bCancelPressed = false;

private:
    QProgressDialog* m_pDialog = nullptr;
    QString m_strTitle;
    int m_nPos = 0;
};
