/*
 * Shows the Format dialog for one drive and gives the caller a single FORMAT_* code.
 * RunFormatDialog has the disk checked first and builds the dialog only if that passes. Start then
 * asks once, copies the choices out of the controls and hands FormatDisk to the worker through
 * m_run. The closure that the worker's function returns puts the controls right again, reports a
 * failure and ends the dialog. m_nOutcome carries the result all the way: it is FORMAT_CANCEL
 * until a format has returned.
 */
#include "diagnose/CFormatDialog.h"

#include "device/DeviceQuery.h"
#include "device/PrepareWrite.h"
#include "diagnose/FormatDisk.h"
#include "ui/CBoxAsker.h"
#include "ui/MessageBox.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {
// The handler lives in a function-local static, so it is built on first use. It starts out empty,
// which makes RunFormatDialog show the dialog.
FormatDialogHandler& Handler() {
    static FormatDialogHandler fn;
    return fn;
}
} // namespace

// Hands back the handler that was set before, so a caller can restore it afterwards. Passing an
// empty function brings the real dialog back.
FormatDialogHandler SetFormatDialogHandler(FormatDialogHandler fn) {
    FormatDialogHandler old = std::move(Handler());
    Handler() = std::move(fn);
    return old;
}

CFormatDialog::CFormatDialog(QWidget* pParent, const QString& strDrive, int nFormatType)
    : QDialog(pParent), m_strDrive(strDrive), m_nOutcome(FORMAT_CANCEL), m_run(this) {
    setWindowTitle(QStringLiteral("Format ") + strDrive);
    auto* pLayout = new QVBoxLayout(this);
    auto* pForm = new QFormLayout;
    m_pFileSystem = new QComboBox(this);
    m_pFileSystem->addItems({QStringLiteral("FAT16"), QStringLiteral("FAT32")});
    // Any type other than 0 selects FAT32. OnStartFormat takes index 1 to mean FAT32, so the order
    // of the two items must stay.
    m_pFileSystem->setCurrentIndex(nFormatType == 0 ? 0 : 1);
    pForm->addRow(QStringLiteral("File system:"), m_pFileSystem);
    m_pQuick = new QCheckBox(QStringLiteral("Quick Format"), this);
    m_pQuick->setChecked(false);
    pForm->addRow(QString(), m_pQuick);
    pLayout->addLayout(pForm);
    m_pStatus = new QLabel(this);
    pLayout->addWidget(m_pStatus);
    auto* pButtons = new QHBoxLayout;
    pButtons->addStretch();
    m_pStart = new QPushButton(QStringLiteral("Start"), this);
    m_pClose = new QPushButton(QStringLiteral("Close"), this);
    pButtons->addWidget(m_pStart);
    pButtons->addWidget(m_pClose);
    pLayout->addLayout(pButtons);
    // The status line takes room only while it says something.
    m_pStatus->hide();
    // Wide enough that a window manager can show the whole title ("Format /dev/mmcblk0") beside
    // its icon and buttons; as high as the controls need, with no empty strip below the buttons.
    const QFontMetrics fmTitle(QApplication::font("QWorkspaceTitleBar"));
    // A title 200 pixels wide asks for 200 * 5 / 4 + 160 = 410 pixels; the size hint wins if it is
    // larger. The status label is already hidden here, so the hint leaves no room for it.
    setMinimumWidth(std::max(sizeHint().width(), fmTitle.horizontalAdvance(windowTitle()) * 5 / 4 + 160));
    connect(m_pStart, &QPushButton::clicked, this, &CFormatDialog::OnStartFormat);
    connect(m_pClose, &QPushButton::clicked, this, [this] { done(m_nOutcome); });
}

CFormatDialog::~CFormatDialog() {
    // A format cannot be stopped half-way: the dialog waits for it only here, when it goes anyway.
    m_run.Abandon();
}

// A refused call simply returns and the dialog stays open. An accepted one leaves m_nOutcome as it
// was, so leaving with Esc before any format still reports FORMAT_CANCEL.
void CFormatDialog::reject() {
    if (m_run.IsIdle())
        QDialog::reject();
}

void CFormatDialog::OnStartFormat() {
    if (!m_run.IsIdle())
        return;
    if (ShowMessageBox(this,
                       QStringLiteral("WARNING: Formatting will erase ALL data on ") +
                           QString::fromStdString(NameDiskForQuestion(m_strDrive.toStdString())) +
                           QStringLiteral(".\nTo format the disk, click OK. To quit, click Cancel."),
                       windowTitle(), QMessageBox::Warning,
                       QMessageBox::Ok | QMessageBox::Cancel) != QMessageBox::Ok)
        return;
    m_pStart->setEnabled(false);
    m_pClose->setEnabled(false);
    m_pStatus->setText(QStringLiteral("Formatting..."));
    m_pStatus->show();
    // The choices are read here and captured by value, because the worker's function must not
    // touch the widgets from its own thread.
    const std::string strDrive = m_strDrive.toStdString();
    const bool bFat32 = m_pFileSystem->currentIndex() == 1;
    const bool bQuick = m_pQuick->isChecked();
    m_run.Start([this, strDrive, bFat32, bQuick](CPageRun::CWorker&) -> CPageRun::Closing {
        std::string strError;
        const int nOutcome = FormatDisk(strDrive, bFat32, bQuick, strError);
        // Widget work waits for this closure. It takes its own copies of the outcome and the error
        // text, since the worker function's locals are gone by the time it runs.
        return [this, nOutcome, strError] {
            m_nOutcome = nOutcome;
            m_pStart->setEnabled(true);
            m_pClose->setEnabled(true);
            if (m_nOutcome != FORMAT_DONE)
                ShowMessageBox(this, QString::fromStdString(strError), windowTitle(), QMessageBox::Warning);
            // After a failure the text is empty, so the next line hides the label again.
            m_pStatus->setText(m_nOutcome == FORMAT_DONE ? QStringLiteral("Format complete.") : QString());
            m_pStatus->setVisible(!m_pStatus->text().isEmpty());
            // Calls done directly, so the idle test in reject has no say in whether the dialog
            // ends here.
            done(m_nOutcome);
        };
    });
}

int RunFormatDialog(QWidget* pParent, const QString& strDrive, int nFormatType) {
    // With no drive, or one for which no whole disk is found, the caller gets FORMAT_NOFORMAT and
    // no box is shown.
    if (strDrive.isEmpty() || GetWholeDisk(strDrive.toStdString()).empty())
        return FORMAT_NOFORMAT;
    // The checks before any write come before the dialog's own question, so a system disk, a
    // write-protected card or one another run writes to is never offered.
    CBoxAsker asker(pParent);
    PREPARE_WRITE_REQUEST request;
    request.strDriveId = strDrive.toStdString();
    request.strPurpose = "formatting";
    request.eLeftJournal = ELeftJournal::Offer;
    request.fnQuestion = [](const std::string&, const std::vector<MOUNT_ENTRY>&) {
        return std::optional<ASK_MESSAGE>(); // the dialog asks
    };
    // A user who declined gets no further box and the result is FORMAT_CANCEL; any other refusal
    // shows its reason and gives FORMAT_NOFORMAT. The scope of disk is this if statement, so it is
    // destroyed before the dialog is built.
    if (PREPARED_DISK disk = ConfirmDiskForWriting(request, asker); !disk.bOk) {
        if (!disk.bDeclined)
            ShowMessageBox(pParent, QString::fromStdString(disk.strError), QStringLiteral("Format"),
                           QMessageBox::Warning);
        return disk.bDeclined ? FORMAT_CANCEL : FORMAT_NOFORMAT;
    }
    CFormatDialog dlg(pParent, strDrive, nFormatType);
    if (Handler())
        return Handler()(dlg);
    dlg.exec();
    // The outcome is read from the dialog rather than from exec, whose result after Esc is Qt's
    // own Rejected code and not a FORMAT_* value.
    return dlg.Outcome();
}
