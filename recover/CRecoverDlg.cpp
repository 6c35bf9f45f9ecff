#include "recover/CRecoverDlg.h"

#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"
#include "recover/CScanReceiver.h"
#include "recover/CopyEngine.h"
#include "recover/JpegScan.h"
#include "recover/RecoverStart.h"
#include "ui/CBoxAsker.h"
#include "ui/CPageHost.h"
#include "ui/CProgressPopup.h"
#include "ui/MessageBox.h"
#include "ui/ResourceIds.h"

#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace {
const QString kAppCaption = QStringLiteral("Vornik");
}

// Hands the scan's events to the page in queued calls: the scan goes on at once, and a page
// that is slow to list a find never holds it up.
class CScanEvents : public CScanReceiver {
  public:
    CScanEvents(CPageRun::CWorker& worker, CRecoverDlg* pPage) : m_worker(worker), m_pPage(pPage) {}
    void OnImageFound(FoundImage image) override {
        m_worker.Post(
            [p = m_pPage, image = std::move(image)]() mutable { p->OnImageFound(std::move(image)); });
    }
    void OnImageChecked(const FIND_CHECK& check) override {
        m_worker.Post([p = m_pPage, check] { p->OnImageChecked(check); });
    }
    // The run's end closes the scan; these say which words it gets.
    void OnScanFinished() override { m_bFinished = true; }
    void OnScanAborted() override { m_bFinished = false; }
    bool Finished() const { return m_bFinished; }

  private:
    CPageRun::CWorker& m_worker;
    CRecoverDlg* m_pPage;
    bool m_bFinished = false;
};

CRecoverDlg::CRecoverDlg(CPageHost* pHost, QWidget* pParent)
    : CPageBase(pHost, pParent), m_btnScan(QStringLiteral("Scan")),
      m_btnSelectAll(QStringLiteral("Select All")), m_btnDeselectAll(QStringLiteral("Deselect All")),
      m_btnRecover(QStringLiteral("Recover Selected")), m_run(this), m_previewRun(this) {
    setObjectName(QStringLiteral("Recover"));
    m_fnChooseFolder = [] {
        return QFileDialog::getExistingDirectory(nullptr, QStringLiteral("Choose   Folder:"));
    };

    m_btnScan.SetBitmap(IDB_START, QColor(255, 0, 255));
    m_wndProgress.setRange(0, 100);
    m_wndProgress.setValue(0);
    m_wndProgress.setTextVisible(false);
    // As wide as its longest text, so the bar beside it keeps its width when the text changes.
    m_wndPercent.setMinimumWidth(
        std::max(70, m_wndPercent.fontMetrics().horizontalAdvance(QStringLiteral("100% recovered")) + 4));
    m_listFound.setColumnCount(6);
    m_listFound.setHeaderLabels({QStringLiteral("Filename"), QStringLiteral("Location"),
                                 QStringLiteral("Size"), QStringLiteral("Type"), QStringLiteral("Status"),
                                 QStringLiteral("Name from")});
    m_cmbTypes.addItem(QStringLiteral("Photos (JPEG)"), kFindJpegOnly);
    m_cmbTypes.addItem(QStringLiteral("All photos and videos"), kFindAllTypes);
    m_cmbTypes.setCurrentIndex(m_cmbTypes.findData(kFindDefaultTypes));
    m_chkDeep.setText(QStringLiteral("Deep scan"));
    m_chkDeep.setToolTip(QStringLiteral("Look for files at every byte, not only at sector starts (slower)."));
    m_listFound.setRootIsDecorated(false);
    m_listFound.setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_listFound.setSelectionBehavior(QAbstractItemView::SelectRows);
    m_listFound.setUniformRowHeights(true);
    // A location too long for its column keeps both ends: the disk's name and the offset.
    m_listFound.setTextElideMode(Qt::ElideMiddle);
    m_listFound.setMinimumSize(300, 200);
    m_wndPreview.setFixedSize(140, 120);

    // Scan, bar and percentage on top; the list at the left; preview and buttons at the right.
    auto* pGrid = new QGridLayout(this);
    auto* pTop = new QHBoxLayout;
    pTop->addWidget(&m_btnScan);
    pTop->addWidget(&m_wndProgress, 1);
    pTop->addWidget(&m_wndPercent);
    pGrid->addLayout(pTop, 0, 0, 1, 2);
    auto* pChoice = new QHBoxLayout;
    pChoice->addWidget(&m_cmbTypes);
    pChoice->addWidget(&m_chkDeep);
    pChoice->addStretch(1);
    pGrid->addLayout(pChoice, 2, 0, 1, 2);
    pGrid->addWidget(&m_listFound, 1, 0);
    auto* pRight = new QVBoxLayout;
    pRight->addWidget(&m_wndPreview);
    pRight->addStretch(1);
    pRight->addWidget(&m_btnSelectAll);
    pRight->addWidget(&m_btnDeselectAll);
    pRight->addWidget(&m_btnRecover);
    pGrid->addLayout(pRight, 1, 1);
    pGrid->setColumnStretch(0, 1);

    // Tab in reading order: the top row, the list, the buttons beside it, the row below.
    SetTabChain({&m_btnScan, &m_listFound, &m_btnSelectAll, &m_btnDeselectAll, &m_btnRecover, &m_cmbTypes,
                 &m_chkDeep});

    connect(&m_btnScan, &QPushButton::clicked, this, &CRecoverDlg::OnScan);
    connect(&m_btnSelectAll, &QPushButton::clicked, this, &CRecoverDlg::OnSelectAll);
    connect(&m_btnDeselectAll, &QPushButton::clicked, this, &CRecoverDlg::OnDeselectAll);
    connect(&m_btnRecover, &QPushButton::clicked, this, &CRecoverDlg::OnRecoverSelected);
    // A click previews the find; so does a double-click, whose first click has shown it already.
    connect(&m_listFound, &QTreeWidget::itemClicked, this, [this] { OnDblclkFound(); });
    connect(&m_listFound, &QTreeWidget::itemDoubleClicked, this, [this] { OnDblclkFound(); });
}

CRecoverDlg::~CRecoverDlg() {
    // The main window does not close while busy; a page torn down mid-run (tests) stops its
    // workers (a question one waits on is answered no) and joins them before anything they use
    // goes. Their queued events go with the runs.
    m_run.Abandon();
    m_previewRun.Abandon();
}

void CRecoverDlg::showEvent(QShowEvent* pEvent) {
    CPageBase::showEvent(pEvent);
    int w = m_listFound.viewport()->width() / 5;
    m_listFound.setColumnWidth(0, w);
    m_listFound.setColumnWidth(1, 2 * w);
    // Size and type take what their longest values need, so that the status comes into view
    // without scrolling; the name source follows it.
    const QFontMetrics fm = m_listFound.fontMetrics();
    const int nPad = fm.horizontalAdvance(QLatin1Char('M'));
    m_listFound.setColumnWidth(kColSize, fm.horizontalAdvance(QStringLiteral("0000000000")) + nPad);
    m_listFound.setColumnWidth(kColType, fm.horizontalAdvance(QStringLiteral("HEIC")) + 2 * nPad);
    m_listFound.setColumnWidth(kColStatus,
                               fm.horizontalAdvance(QStringLiteral("damaged from byte 0000000")) + nPad);
}

void CRecoverDlg::SetBusy(bool bBusy) {
    m_btnScan.setText(bBusy ? QStringLiteral("Stop") : QStringLiteral("Scan"));
    m_btnDeselectAll.setEnabled(!bBusy);
    m_btnSelectAll.setEnabled(!bBusy);
    m_btnRecover.setEnabled(!bBusy);
    m_cmbTypes.setEnabled(!bBusy);
    m_chkDeep.setEnabled(!bBusy);
    m_btnScan.SetBitmap(bBusy ? IDB_STOP : IDB_START, QColor(255, 0, 255));
    Host()->SetOperationState(bBusy);
}

void CRecoverDlg::ClearFoundImages() {
    m_nPreviewRow = -1;
    ++m_nListNumber;
    m_foundImages.clear();
    m_listFound.clear();
}

void CRecoverDlg::OnScan() {
    if (!m_run.IsIdle()) {
        // The one button stops whichever run keeps the page busy.
        m_run.RequestStop();
        return;
    }
    ClearFoundImages();
    m_scanParams = ScanParams();
    CBoxAsker asker(this);
    PREPARED_SCAN scan = PrepareScan(Host()->GetSelectedDrive().toStdString(), asker,
                                     m_cmbTypes.currentData().toUInt(), m_chkDeep.isChecked());
    switch (scan.eRefusal) {
    case SCAN_READY:
        break;
    case SCAN_NO_DRIVE:
        Host()->AddLogLine(QStringLiteral("No drives selected."), CPageHost::LogWarning);
        return;
    case SCAN_NO_ACCESS:
        return;
    case SCAN_NO_HANDLE:
        Host()->AddLogLine(QStringLiteral("Unable to create device handle."), CPageHost::LogError);
        return;
    }
    m_scanParams = scan.params;
    // The disk goes with the worker's work, so it is closed once the worker is joined.
    std::shared_ptr<BlockDevice> pDevice(std::move(scan.pDevice));
    auto fnWork = [this, params = scan.params, pDevice](CPageRun::CWorker& worker) -> CPageRun::Closing {
        worker.SetRunning();
        CScanEvents events(worker, this);
        ScanThreadProc(params, *pDevice, events, worker.Control());
        if (events.Finished())
            return [this] { OnScanFinished(); };
        // The scan also ends early at a chunk it cannot read (a card pulled out): only a stop
        // request makes it the user's doing.
        return [this, bByUser = worker.Control().StopRequested()] { OnScanAborted(bByUser); };
    };
    Host()->AddLogLine(QStringLiteral("Scanning drive now."), CPageHost::LogInfo);
    m_bScan = true;
    m_run.Start(fnWork, SteadyRunClock(), 100, [this] { OnTimer(); });
    SetBusy(true);
}

void CRecoverDlg::OnTimer() {
    const int nPercent = m_run.Control() ? m_run.Control()->Progress().nPercent.load() : 0;
    m_wndProgress.setValue(nPercent);
    m_wndPercent.setText(QString::asprintf("%d%% scanned", nPercent));
}

// The columns a find's check may change: its size and name source (a rejoined photo) besides
// its status.
void CRecoverDlg::ShowCheckedColumns(QTreeWidgetItem* pItem, const FoundImage& image) {
    pItem->setText(kColSize, QString::number(image.Size()));
    pItem->setText(kColStatus,
                   image.eStatus == FIND_UNCHECKED
                       ? QStringLiteral("checking")
                       : QString::fromStdString(FindStatusText(image.eStatus, image.nDamagedFrom)));
    QString strFrom = QString::fromUtf8(NameSourceText(image.eNameSource));
    if (image.bRejoined)
        strFrom += QStringLiteral(", rejoined");
    pItem->setText(kColNameFrom, strFrom);
}

void CRecoverDlg::OnImageFound(FoundImage image) {
    auto* pItem = new QTreeWidgetItem;
    pItem->setText(0, QString::fromStdString(image.szName));
    pItem->setText(kColLocation, QString::fromStdString(FindLocationText(image)));
    pItem->setText(kColType, QString::fromLatin1(FindTypeExtension(image.eType)));
    ShowCheckedColumns(pItem, image);
    if (!image.szOriginalPath.empty())
        pItem->setToolTip(0, QString::fromStdString(image.szOriginalPath));
    pItem->setFlags(pItem->flags() | Qt::ItemIsUserCheckable);
    pItem->setCheckState(0, Qt::Unchecked);
    m_foundImages.push_back(std::move(image));
    m_listFound.addTopLevelItem(pItem);
}

void CRecoverDlg::OnImageChecked(const FIND_CHECK& check) {
    const int nFind = check.nFind;
    if (nFind < 0 || nFind >= int(m_foundImages.size()) || nFind >= m_listFound.topLevelItemCount())
        return;
    m_foundImages[size_t(nFind)].ApplyCheck(check);
    ShowCheckedColumns(m_listFound.topLevelItem(nFind), m_foundImages[size_t(nFind)]);
}

void CRecoverDlg::OnScanFinished() {
    m_wndProgress.setValue(100);
    m_wndPercent.setText(QStringLiteral("100% scanned"));
    Host()->AddLogLine(QStringLiteral("Scan finished."), CPageHost::LogInfo);
    LogFoundCount(true);
    SetBusy(false);
}

void CRecoverDlg::OnScanAborted(bool bByUser) {
    SetBusy(false);
    // A stopped scan has not read the whole disk: the bar keeps the share it reached.
    OnTimer();
    if (bByUser)
        Host()->AddLogLine(QStringLiteral("Scan aborted by user."), CPageHost::LogInfo);
    else
        Host()->AddLogLine(QStringLiteral("Scan aborted: the drive could not be read."), CPageHost::LogError);
    LogFoundCount(false);
}

void CRecoverDlg::LogFoundCount(bool bScanFinished) {
    Host()->AddLogLine(QString::fromStdString(FoundCountText(m_foundImages.size(), bScanFinished)) +
                           QLatin1Char('.'),
                       CPageHost::LogInfo);
}

void CRecoverDlg::OnSelectAll() {
    for (int i = 0; i < m_listFound.topLevelItemCount(); ++i)
        m_listFound.topLevelItem(i)->setCheckState(0, Qt::Checked);
}

void CRecoverDlg::OnDeselectAll() {
    for (int i = 0; i < m_listFound.topLevelItemCount(); ++i)
        m_listFound.topLevelItem(i)->setCheckState(0, Qt::Unchecked);
}

void CRecoverDlg::ShowRecoverProgress(int nPercent) {
    m_wndProgress.setValue(nPercent);
    m_wndPercent.setText(QString::asprintf("%d%% recovered", nPercent));
}

void CRecoverDlg::OnRecoverSelected() {
    if (!m_run.IsIdle())
        return;
    QString strFolder = m_fnChooseFolder();
    if (strFolder.isEmpty())
        return;
    const std::string strFolderPath = strFolder.toStdString();
    std::vector<FoundImage> images;
    std::string strDisk;
    for (int i = 0; i < m_listFound.topLevelItemCount() && i < int(m_foundImages.size()); ++i)
        if (m_listFound.topLevelItem(i)->checkState(0) == Qt::Checked) {
            images.push_back(m_foundImages[size_t(i)]);
            strDisk = images.back().szDevice;
        }
    CBoxAsker asker(this);
    if (!images.empty() && !AcceptRecoveryFolder(strFolderPath, strDisk, SAVE_ASK_USER, asker))
        return;

    SetBusy(true);
    Host()->AddLogLine(QStringLiteral("Starting recovery."), CPageHost::LogInfo);
    // The copies run on the worker; a file that is there already is asked about through the run.
    auto fnWork = [this, images = std::move(images),
                   strFolderPath](CPageRun::CWorker& worker) -> CPageRun::Closing {
        worker.SetRunning();
        auto Failed = [this](QString strLog, QString strBox) -> CPageRun::Closing {
            return [this, strLog, strBox] {
                Host()->AddLogLine(strLog, CPageHost::LogError);
                ShowMessageBox(this, strBox, kAppCaption, QMessageBox::NoIcon);
                SetBusy(false);
            };
        };
        std::unique_ptr<BlockDevice> pSource;
        int nDone = 0;
        for (const FoundImage& image : images) {
            if (worker.Control().StopRequested())
                break;
            // A stop ends the recovery between files: the file in hand is finished, not cut short.
            CRunControl copyRun;
            int nErr = 0;
            switch (
                SaveFoundImage(image, strFolderPath, pSource, SAVE_ASK_USER, worker.Asker(), copyRun, nErr)) {
            case SAVE_KEPT_EXISTING:
                continue;
            case SAVE_NO_SOURCE:
                return Failed(QStringLiteral("Error reading source drive"),
                              QStringLiteral("Error reading source drive, operation aborted."));
            case SAVE_NO_FILE:
                return Failed(QStringLiteral("Error reading destination drive"),
                              QStringLiteral("Error reading destination drive, operation aborted."));
            case SAVE_COPY_FAILED:
                worker.Post([this, strName = QString::fromStdString(image.szName)] {
                    Host()->AddLogLine(
                        QStringLiteral("%1 %2").arg(QStringLiteral("Failed to recover: "), strName),
                        CPageHost::LogError);
                });
                break;
            case SAVE_DONE:
                break;
            }
            nDone += 100;
            worker.Post([this, nPercent = nDone / int(images.size())] { ShowRecoverProgress(nPercent); });
        }
        return [this] {
            Host()->AddLogLine(QStringLiteral("Recovery finished."), CPageHost::LogInfo);
            SetBusy(false);
        };
    };
    m_bScan = false;
    m_run.Start(fnWork);
}

void CRecoverDlg::OnDblclkFound() {
    // One preview at a time: a click that arrives while a preview copy runs is dropped.
    if (!m_previewRun.IsIdle())
        return;
    int nRow = -1;
    for (int i = 0; i < m_listFound.topLevelItemCount(); ++i)
        if (m_listFound.topLevelItem(i)->isSelected()) {
            nRow = i;
            break;
        }
    // The second half of a double-click finds its find shown already: nothing to copy again.
    if (nRow >= 0 && nRow == m_nPreviewRow)
        return;
    m_wndPreview.ClearImage();
    m_nPreviewRow = -1;
    if (nRow < 0 || nRow >= int(m_foundImages.size()))
        return;
    const FoundImage image = m_foundImages[size_t(nRow)];
    // Named by its kind, so that whatever opens it on a click knows what it holds.
    QString strTmp = QString::fromStdString(GetCacheFolder()) + QStringLiteral("~TMP.") +
                     QString::fromLatin1(FindTypeExtension(image.eType));
    m_pPreviewPopup = std::make_unique<CProgressPopup>(window(), QStringLiteral("Accessing media"), false);
    m_pPreviewPopup->CenterOver(this);
    m_pPreviewPopup->SetMessage(QStringLiteral("Recovering file..."));
    m_pPreviewPopup->ShowPopup();
    m_pPreviewPopup->HideCancelButton(false);
    auto fnWork = [this, image, strTmp, nRow,
                   nList = m_nListNumber](CPageRun::CWorker& worker) -> CPageRun::Closing {
        worker.SetRunning();
        int nErr = 0;
        auto pSource = PosixBlockDevice::Open(image.szDevice, PosixBlockDevice::ReadOnly, nErr);
        // Written anew each time, so no tail of a larger earlier photo stays behind its end.
        int fd =
            pSource ? ::open(strTmp.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                    : -1;
        if (fd < 0)
            return [this] { EndPreview({}, -1); };
        CopyFoundImage(image, fd, *pSource, worker.Control());
        ::close(fd);
        return [this, strTmp, nRow, nList] {
            // A scan that began meanwhile has a list of its own: the row is not one of its finds.
            EndPreview(strTmp, nList == m_nListNumber ? nRow : -1);
        };
    };
    m_previewRun.Start(fnWork, SteadyRunClock(), 100, [this] {
        if (!m_pPreviewPopup || !m_previewRun.Control())
            return;
        // Cancel stops the copy; the preview shows what was copied.
        if (m_pPreviewPopup->m_bCancelPressed) {
            m_pPreviewPopup->m_bCancelPressed = false;
            m_previewRun.RequestStop();
        }
        m_pPreviewPopup->SetPosition(std::min(m_previewRun.Control()->Progress().nPercent.load(), 100));
    });
}

void CRecoverDlg::EndPreview(const QString& strImage, int nRow) {
    if (m_pPreviewPopup) {
        m_pPreviewPopup->DestroyWindow();
        m_pPreviewPopup.reset();
    }
    if (strImage.isEmpty()) {
        Host()->AddLogLine(QStringLiteral("Failed to access source/destination drive."), CPageHost::LogError);
        ShowMessageBox(this, QStringLiteral("Failed to access source/destination drive."), kAppCaption,
                       QMessageBox::NoIcon);
        return;
    }
    m_wndPreview.SetImage(strImage);
    m_nPreviewRow = nRow;
}
