/*
 * Shows the technical report of the selected drive and saves a certificate of its measurements.
 * OnDriveChanged starts a run whose worker gathers and builds the text, and the closing it returns
 * puts the text into the page. OnRunState follows that run: it sets and restores the wait cursor
 * and, once idle, starts another gather if the drive changed meanwhile. Saving a certificate is
 * separate from this and uses the results measured in this session, not the report text.
 */
#include "report/CTechReportDlg.h"

#include "check/Certificate.h"
#include "check/CertificatePdf.h"
#include "report/TechReport.h"
#include "ui/CPageHost.h"
#include "ui/MessageBox.h"

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QSaveFile>
#include <QVBoxLayout>

CTechReportDlg::CTechReportDlg(CPageHost* pHost, QWidget* pParent) : CPageBase(pHost, pParent), m_run(this) {
    // A verdict is one long line: it wraps at the box's edge instead of running off to the right
    // (the copied text keeps its own lines).
    m_editReport.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_editReport.setReadOnly(true);
    m_editReport.setTabChangesFocus(true);
    m_btnCopyAll.setText(QStringLiteral("Copy All"));
    m_btnCopyAll.setAutoDefault(false);
    connect(&m_btnCopyAll, &QPushButton::clicked, this, &CTechReportDlg::OnCopyAll);
    m_btnSaveCertificate.setText(QStringLiteral("Save certificate..."));
    m_btnSaveCertificate.setToolTip(QStringLiteral(
        "Save a certificate (PDF and HTML) of what was measured on this card since Vornik started"));
    m_btnSaveCertificate.setAutoDefault(false);
    connect(&m_btnSaveCertificate, &QPushButton::clicked, this, &CTechReportDlg::OnSaveCertificate);

    auto* pButtons = new QHBoxLayout;
    pButtons->addStretch(1);
    pButtons->addWidget(&m_btnSaveCertificate);
    pButtons->addWidget(&m_btnCopyAll);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(&m_editReport, 1);
    pLayout->addLayout(pButtons);
    // The run reports its states through this callback, so it is set before a first gather can
    // start.
    m_run.m_fnStateChanged = [this](ERunState eState) { OnRunState(eState); };
}

CTechReportDlg::~CTechReportDlg() {
    // Noted before Abandon, which ends the run whose state is asked for here. Override cursors are
    // stacked by Qt, so the one set at Starting needs exactly one restore, here or at Finished.
    const bool bGathering = !m_run.IsIdle();
    m_run.Abandon();
    // An abandoned run never reaches Finished, where the wait cursor goes.
    if (bGathering)
        QApplication::restoreOverrideCursor();
}

// Keeps two forms of the text: m_strReport with its CR LF ends for the clipboard, and a copy with
// plain line ends for the box.
void CTechReportDlg::SetReport(const QString& strText) {
    m_strReport = strText;
    QString strShown = strText;
    strShown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_editReport.setPlainText(strShown);
}

void CTechReportDlg::OnDriveChanged() {
    m_editReport.setReadOnly(true);
    const QString strDrive = Host() ? Host()->GetSelectedDrive() : QString();
    if (!m_run.IsIdle()) {
        // One gather at a time; the drive selected when it ends is gathered then.
        m_bGatherAgain = true;
        return;
    }
    // With no drive there is nothing to query, so the text is set at once without a run.
    if (strDrive.isEmpty()) {
        SetReport(QStringLiteral("Nothing to display."));
        return;
    }
    // The drive name is copied into the worker, so a later change of selection cannot alter it in
    // mid-gather. The worker itself touches no widget; it hands back the closing that does.
    m_run.Start([this, strDrive = strDrive.toStdString()](CPageRun::CWorker&) -> CPageRun::Closing {
        const std::string strReport = BuildTechReport(GatherTechReportInput(strDrive));
        return [this, strReport] {
            // A report of a drive no longer selected is not shown; the next gather follows.
            if (!m_bGatherAgain)
                SetReport(QString::fromStdString(strReport));
        };
    });
}

// Starting and Finished form a pair around the cursor. The repeat waits for Idle because
// OnDriveChanged, called earlier, would find the run busy and merely set the flag again.
void CTechReportDlg::OnRunState(ERunState eState) {
    if (eState == ERunState::Starting) {
        QApplication::setOverrideCursor(Qt::WaitCursor);
    } else if (eState == ERunState::Finished) {
        QApplication::restoreOverrideCursor();
    } else if (eState == ERunState::Idle && m_bGatherAgain) {
        // Cleared before the repeat, whose closing would otherwise discard its own report.
        m_bGatherAgain = false;
        // Queued, so the new run starts from the event loop after this callback has returned.
        // OnDriveChanged asks for the selection again, so several changes during one gather lead
        // to one more gather, for the latest drive.
        QMetaObject::invokeMethod(this, &CTechReportDlg::OnDriveChanged, Qt::QueuedConnection);
    }
}

void CTechReportDlg::OnCopyAll() {
    if (QClipboard* pClipboard = QGuiApplication::clipboard())
        pClipboard->setText(m_strReport);
}

void CTechReportDlg::OnSaveCertificate() {
    const QString strDrive = Host() ? Host()->GetSelectedDrive() : QString();
    // The last part of the drive's path names the file: /dev/sdb suggests certificate-sdb.pdf.
    QString strName = QFileInfo(strDrive).fileName();
    if (strName.isEmpty())
        strName = QStringLiteral("card");
    const QString strPath = QFileDialog::getSaveFileName(this, QStringLiteral("Save Certificate"),
                                                         QStringLiteral("certificate-%1.pdf").arg(strName),
                                                         QStringLiteral("PDF files (*.pdf);;All files (*)"));
    // An empty path means the dialog was cancelled, and nothing is written or reported.
    if (!strPath.isEmpty())
        SaveCertificate(strPath);
}

bool CTechReportDlg::SaveCertificate(const QString& strPdfPath) {
    const QString strDrive = Host() ? Host()->GetSelectedDrive() : QString();
    CARD_CHECK_RESULT result;
    // The drive is tested first, so the session is not asked about an empty name; the message
    // below then tells the two cases apart.
    if (strDrive.isEmpty() || !SessionCheckResult(strDrive.toStdString(), result)) {
        ShowMessageBox(
            this,
            strDrive.isEmpty()
                ? QStringLiteral("No drive is selected.")
                : QStringLiteral("Nothing has been measured on the card in %1 since Vornik started: run "
                                 "\"Capacity...\", a surface test or a speed test first.")
                      .arg(strDrive),
            QStringLiteral("Save certificate"), QMessageBox::Information);
        return false;
    }
    const CERTIFICATE cert = BuildCertificate(result, VORNIK_VERSION);
    // The page and the PDF are both made from this one text, so they state the same facts.
    const std::string strHtml = CertificateHtml(cert);
    QString strHtmlPath = strPdfPath;
    // The ending is matched in any case: card.PDF gives card.html, while a name without it, such
    // as card, has .html added.
    if (strHtmlPath.endsWith(QStringLiteral(".pdf"), Qt::CaseInsensitive))
        strHtmlPath.chop(4);
    strHtmlPath += QStringLiteral(".html");
    // QSaveFile writes to a temporary file and puts it in place at commit, so a failed write
    // leaves an earlier page of that name as it was.
    QSaveFile html(strHtmlPath);
    std::string strError;
    // The steps stop at the first failure, and a short write counts as one. The PDF is tried after
    // the page has been committed.
    bool bOk = html.open(QIODevice::WriteOnly) &&
               html.write(strHtml.data(), qint64(strHtml.size())) == qint64(strHtml.size()) && html.commit();
    if (!bOk)
        strError = strHtmlPath.toStdString() + ": " + html.errorString().toStdString();
    else
        bOk = WriteCertificatePdf(strHtml, strPdfPath.toStdString(), strError);
    if (!bOk) {
        ShowMessageBox(
            this, QStringLiteral("The certificate was not saved: %1").arg(QString::fromStdString(strError)),
            QStringLiteral("Save certificate"), QMessageBox::Warning);
        // The page may have no host, so the log line is optional while the message box is not.
        if (Host())
            Host()->AddLogLine(
                QStringLiteral("Certificate not saved: %1").arg(QString::fromStdString(strError)), 1);
        return false;
    }
    if (Host())
        Host()->AddLogLine(
            QStringLiteral("Certificate of %1 saved: %2 and %3 (SHA-256 of its facts %4).")
                .arg(strDrive, strPdfPath, strHtmlPath, QString::fromStdString(cert.strSha256)),
            0);
    return true;
}
