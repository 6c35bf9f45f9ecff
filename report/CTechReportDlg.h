#pragma once

#include "ui/CPageBase.h"
#include "ui/CPageRun.h"

#include <QPlainTextEdit>
#include <QPushButton>

// The Report page: the technical report of the selected drive, rebuilt on every drive change
// (also while hidden; showing the page does not rebuild it), read-only, "Copy All" to the
// clipboard with the report's CR LF line ends, "Save certificate..." for what this run of the
// program measured on the selected card (check/Certificate.h). The report reads the disk, so it is
// gathered on a worker (one run, ui/CPageRun.h, under the wait cursor); a drive change during a
// gather gathers again for the drive then selected once the first has ended.
class CTechReportDlg : public CPageBase {
    Q_OBJECT
  public:
    CTechReportDlg(CPageHost* pHost, QWidget* pParent = nullptr);
    ~CTechReportDlg() override;

    void OnCopyAll();
    // Asks where, then SaveCertificate there.
    void OnSaveCertificate();
    // The certificate of the selected card as a PDF at strPdfPath and an HTML page beside it (the
    // same name ending in .html); says in a box and the log what was written, or why nothing was.
    bool SaveCertificate(const QString& strPdfPath);
    // The text as built (CR LF line ends); the box shows it with plain line ends.
    const QString& GetReportText() const { return m_strReport; }
    // Idle once the last gather's worker is joined and its report shown.
    bool IsIdle() const { return m_run.IsIdle(); }
    // The gather only reads and ends by itself: it is no operation that holds the tabs or the
    // window (every drive change starts one), so IsWorkerRunning stays false and the destructor
    // joins a gather still under way.
    bool IsGathering() const { return m_run.IsWorkerAlive(); }

    QPlainTextEdit m_editReport;
    QPushButton m_btnCopyAll;
    QPushButton m_btnSaveCertificate;

  protected:
    void OnDriveChanged() override;

  private:
    void SetReport(const QString& strText);
    void OnRunState(ERunState eState);

    QString m_strReport;
    bool m_bGatherAgain = false; // the drive changed while a report was gathered
    CPageRun m_run;              // last: its worker's closing words use the page
};
