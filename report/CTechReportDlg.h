#pragma once

#include "ui/CPageBase.h"

#include <QPlainTextEdit>
#include <QPushButton>

// The Report page: the technical report of the selected drive, rebuilt on every drive change
// (also while hidden; showing the page does not rebuild it), read-only, "Copy All" to the
// clipboard with the report's CR LF line ends, "Save certificate..." for what this run of the
// program measured on the selected card (check/Certificate.h).
class CTechReportDlg : public CPageBase {
    Q_OBJECT
  public:
    CTechReportDlg(CPageHost* pHost, QWidget* pParent = nullptr);

    void OnCopyAll();
    // Asks where, then SaveCertificate there.
    void OnSaveCertificate();
    // The certificate of the selected card as a PDF at strPdfPath and an HTML page beside it (the
    // same name ending in .html); says in a box and the log what was written, or why nothing was.
    bool SaveCertificate(const QString& strPdfPath);
    // The text as built (CR LF line ends); the box shows it with plain line ends.
    const QString& GetReportText() const { return m_strReport; }

    QPlainTextEdit m_editReport;
    QPushButton m_btnCopyAll;
    QPushButton m_btnSaveCertificate;

  protected:
    void OnDriveChanged() override;

  private:
    void SetReport(const QString& strText);

    QString m_strReport;
};
