#pragma once

#include "ui/CPageBase.h"

#include <QPlainTextEdit>
#include <QPushButton>

// The Report page: the technical report of the selected drive, rebuilt on every drive change
// (also while hidden; showing the page does not rebuild it), read-only, "Copy All" to the
// clipboard with the report's CR LF line ends.
class CTechReportDlg : public CPageBase {
    Q_OBJECT
  public:
    CTechReportDlg(CPageHost* pHost, QWidget* pParent = nullptr);

    void OnCopyAll();
    // The text as built (CR LF line ends); the box shows it with plain line ends.
    const QString& GetReportText() const { return m_strReport; }

    QPlainTextEdit m_editReport;
    QPushButton m_btnCopyAll;

  protected:
    void OnDriveChanged() override;

  private:
    void SetReport(const QString& strText);

    QString m_strReport;
};
