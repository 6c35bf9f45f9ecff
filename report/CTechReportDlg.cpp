#include "report/CTechReportDlg.h"

#include "report/TechReport.h"
#include "ui/CPageHost.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

CTechReportDlg::CTechReportDlg(CPageHost* pHost, QWidget* pParent) : CPageBase(pHost, pParent) {
    // A verdict is one long line: it wraps at the box's edge instead of running off to the right
    // (the copied text keeps its own lines).
    m_editReport.setLineWrapMode(QPlainTextEdit::WidgetWidth);
    m_editReport.setReadOnly(true);
    m_editReport.setTabChangesFocus(true);
    m_btnCopyAll.setText(QStringLiteral("Copy All"));
    m_btnCopyAll.setAutoDefault(false);
    connect(&m_btnCopyAll, &QPushButton::clicked, this, &CTechReportDlg::OnCopyAll);

    auto* pButtons = new QHBoxLayout;
    pButtons->addStretch(1);
    pButtons->addWidget(&m_btnCopyAll);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(&m_editReport, 1);
    pLayout->addLayout(pButtons);
}

void CTechReportDlg::SetReport(const QString& strText) {
    m_strReport = strText;
    QString strShown = strText;
    strShown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    m_editReport.setPlainText(strShown);
}

void CTechReportDlg::OnDriveChanged() {
    m_editReport.setReadOnly(true);
    const QString strDrive = Host() ? Host()->GetSelectedDrive() : QString();
    if (strDrive.isEmpty()) {
        SetReport(QStringLiteral("Nothing to display."));
        return;
    }
    QApplication::setOverrideCursor(Qt::WaitCursor);
    const std::string strReport = BuildTechReport(GatherTechReportInput(strDrive.toStdString()));
    QApplication::restoreOverrideCursor();
    SetReport(QString::fromStdString(strReport));
}

void CTechReportDlg::OnCopyAll() {
    if (QClipboard* pClipboard = QGuiApplication::clipboard())
        pClipboard->setText(m_strReport);
}
