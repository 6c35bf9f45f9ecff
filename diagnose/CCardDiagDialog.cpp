#include "diagnose/CCardDiagDialog.h"

#include "capacity/CapacityRecord.h"
#include "capacity/Probe.h"
#include "capacity/ProbeStart.h"
#include "common/RunTime.h"
#include "common/Text.h"
#include "common/Units.h"
#include "device/DeviceQuery.h"
#include "device/Mounts.h"
#include "diagnose/CFormatDialog.h"
#include "diagnose/COptionDialog.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagStart.h"
#include "diagnose/FormatDisk.h"
#include "ui/CBarStatic.h"
#include "ui/CBoxAsker.h"
#include "ui/CGradientButton.h"
#include "ui/CPageHost.h"
#include "ui/CProgressPopup.h"
#include "ui/CWorkerAsker.h"
#include "ui/DialogUnits.h"
#include "ui/MessageBox.h"
#include "ui/ResourceIds.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QRegularExpressionValidator>
#include <QShortcut>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

// The manual is compiled into the static UI library; its resources need registering by hand.
static void InitDiagnoseResources() {
    Q_INIT_RESOURCE(diagnose);
}

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

CCardDiagDialog::CCardDiagDialog(CPageHost* pHost, QWidget* pParent) : CPageBase(pHost, pParent) {
    // Laid out in the arrangement of the original page (fields at the left, buttons in a column
    // at the right, the progress bars across the whole width below), but by layouts: the page
    // fills any size of the window and nothing is cut off in a small one.
    auto Dlu = [this](int w, int h) { return DialogUnitRect(this, 0, 0, w, h).size(); };
    auto* pCycleLabel = new QLabel(QStringLiteral("Test Cycle:"), this);
    pCycleLabel->setMinimumWidth(Dlu(78, 0).width());
    m_editCycles = new QLineEdit(QStringLiteral("1"), this);
    m_editCycles->setFixedWidth(Dlu(52, 0).width());
    m_editCycles->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    m_spinCycles = new QWidget(this);
    m_spinCycles->setFixedSize(Dlu(12, 0).width(), m_editCycles->sizeHint().height());
    auto* pSpin = new QVBoxLayout(m_spinCycles);
    pSpin->setContentsMargins(0, 0, 0, 0);
    pSpin->setSpacing(0);
    auto StepCycles = [this](int nDelta) {
        bool bOk = false;
        int n = m_editCycles->text().toInt(&bOk);
        m_editCycles->setText(QString::number(std::clamp((bOk ? n : 1) + nDelta, 1, 100)));
    };
    for (int nDelta : {1, -1}) {
        auto* p = new QToolButton(m_spinCycles);
        p->setArrowType(nDelta > 0 ? Qt::UpArrow : Qt::DownArrow);
        p->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        p->setAutoRepeat(true);
        // The arrows are for the mouse; the keyboard has the Up and Down keys in the field.
        p->setFocusPolicy(Qt::NoFocus);
        pSpin->addWidget(p);
        connect(p, &QToolButton::clicked, this, [StepCycles, nDelta] { StepCycles(nDelta); });
        new QShortcut(
            QKeySequence(nDelta > 0 ? Qt::Key_Up : Qt::Key_Down), m_editCycles,
            [StepCycles, nDelta] { StepCycles(nDelta); }, Qt::WidgetShortcut);
    }
    auto* pPatternLabel = new QLabel(QStringLiteral("Test Pattern:"), this);
    pPatternLabel->setMinimumWidth(Dlu(60, 0).width());
    m_comboPattern = new QComboBox(this);
    m_comboPattern->setMinimumWidth(Dlu(56, 0).width());
    m_comboPattern->addItem(QStringLiteral("RANDOM"));
    m_btnOptions = new CGradientButton(QStringLiteral("Options..."), this);
    m_btnOptions->setMinimumWidth(Dlu(47, 0).width());
    m_labelUsage = new QLabel(this);
    m_barUsage = new CBarStatic(this);
    m_barUsage->setFixedHeight(Dlu(0, 16).height());
    m_labelCurrent = new QLabel(QStringLiteral("Current Progress:"), this);
    m_labelAction = new QLabel(QStringLiteral("Action:"), this);
    m_labelAction->setMinimumWidth(Dlu(140, 0).width());
    m_progressCurrent = new QProgressBar(this);
    m_labelTotal = new QLabel(QStringLiteral("Total Progress:"), this);
    m_progressTotal = new QProgressBar(this);
    for (QProgressBar* p : {m_progressCurrent, m_progressTotal}) {
        p->setRange(0, 100);
        p->setValue(0);
        p->setTextVisible(false);
        p->setFixedHeight(Dlu(0, 12).height());
    }
    auto MakeButton = [this, Dlu](const char* pszText, int, int nBitmap) {
        auto* p = new CGradientButton(QString::fromLatin1(pszText), this);
        p->setFixedWidth(Dlu(59, 0).width());
        p->SetBitmap(nBitmap);
        return p;
    };
    m_btnStart = MakeButton("Start", 9, IDB_START);
    m_btnQuickTest = MakeButton("Q-Test", 28, IDB_QTEST);
    m_btnPause = MakeButton("Pause", 45, IDB_PAUSE);
    m_btnStop = MakeButton("Stop", 64, IDB_STOP);
    m_btnExit = MakeButton("Exit", 82, IDB_EXIT);
    m_btnHelp = MakeButton("Help", 107, IDB_HELP);
    m_btnCapacity = new CGradientButton(QStringLiteral("Capacity..."), this);
    m_btnCapacity->setFixedWidth(Dlu(59, 0).width());
    m_btnCapacity->setToolTip(QStringLiteral("Find the real capacity of the card without losing its data"));
    m_labelTime = new QLabel(this);
    m_btnOptions->SetBitmap(IDB_OPTIONS);
    m_btnQuickTest->setDefault(true);

    auto* pCycleField = new QHBoxLayout; // the arrows sit on the field's edge
    pCycleField->setSpacing(0);
    pCycleField->addWidget(m_editCycles);
    pCycleField->addWidget(m_spinCycles);
    auto* pCycleRow = new QHBoxLayout;
    pCycleRow->addWidget(pCycleLabel);
    pCycleRow->addLayout(pCycleField);
    pCycleRow->addStretch(1);
    auto* pPatternRow = new QHBoxLayout;
    pPatternRow->addWidget(pPatternLabel);
    pPatternRow->addWidget(m_comboPattern);
    pPatternRow->addSpacing(Dlu(11, 0).width());
    pPatternRow->addWidget(m_btnOptions);
    pPatternRow->addStretch(1);
    auto* pLeft = new QVBoxLayout;
    pLeft->addLayout(pCycleRow);
    pLeft->addLayout(pPatternRow);
    m_chkKeepData = new QCheckBox(QStringLiteral("Keep the data (non-destructive)"), this);
    m_chkKeepData->setToolTip(QStringLiteral("Start tests every chunk with self-identifying data, then "
                                             "puts the original back"));
    pLeft->addWidget(m_chkKeepData);
    pLeft->addStretch(1);
    pLeft->addWidget(m_labelUsage);
    pLeft->addWidget(m_barUsage);
    auto* pButtons = new QVBoxLayout;
    for (CGradientButton* p : {m_btnStart, m_btnQuickTest, m_btnPause, m_btnStop, m_btnExit})
        pButtons->addWidget(p);
    pButtons->addSpacing(Dlu(0, 6).height());
    pButtons->addWidget(m_btnHelp);
    pButtons->addWidget(m_btnCapacity);
    auto* pTop = new QHBoxLayout;
    pTop->addLayout(pLeft, 1);
    pTop->addSpacing(Dlu(17, 0).width());
    pTop->addLayout(pButtons);
    auto* pActionRow = new QHBoxLayout;
    pActionRow->addWidget(m_labelCurrent);
    pActionRow->addStretch(1);
    pActionRow->addWidget(m_labelAction);
    auto* pPage = new QVBoxLayout(this);
    pPage->addLayout(pTop);
    pPage->addSpacing(Dlu(0, 4).height());
    pPage->addLayout(pActionRow);
    pPage->addWidget(m_progressCurrent);
    pPage->addWidget(m_labelTotal);
    pPage->addWidget(m_progressTotal);
    pPage->addWidget(m_labelTime);
    pPage->addStretch(1);

    // Tab follows the page as it reads: the fields at the left, then the buttons down the right.
    SetTabChain({m_editCycles, m_comboPattern, m_btnOptions, m_chkKeepData, m_btnStart, m_btnQuickTest,
                 m_btnPause, m_btnStop, m_btnExit, m_btnHelp, m_btnCapacity});

    connect(m_btnStart, &QPushButton::clicked, this, &CCardDiagDialog::OnStart);
    connect(m_btnQuickTest, &QPushButton::clicked, this, &CCardDiagDialog::OnQuickTest);
    connect(m_btnPause, &QPushButton::clicked, this, &CCardDiagDialog::OnPause);
    connect(m_btnStop, &QPushButton::clicked, this, &CCardDiagDialog::OnStopTest);
    connect(m_btnOptions, &QPushButton::clicked, this, &CCardDiagDialog::OnOptions);
    connect(m_btnHelp, &QPushButton::clicked, this, &CCardDiagDialog::OnHelp);
    connect(m_btnExit, &QPushButton::clicked, this, &CCardDiagDialog::OnExit);
    connect(&m_timer, &QTimer::timeout, this, &CCardDiagDialog::OnTimer);
    connect(m_btnCapacity, &QPushButton::clicked, this, &CCardDiagDialog::OnCapacity);
    connect(&m_capacityTimer, &QTimer::timeout, this, &CCardDiagDialog::OnCapacityTimer);

    InitDiagnoseResources();
    m_barUsage->hide();
    LoadOptionsFile(GetOptionsPath(), m_options);
    SetBusy(false);
    CopyDefaultPatternsFile(GetConfigFolder(), FindDataFile("PATTERNS.TXT"));
    if (LoadPatternsFile(m_patterns, GetConfigFolder())) {
        for (const auto& s : m_patterns.items)
            m_comboPattern->addItem(QString::fromLatin1(s.data(), static_cast<int>(s.size())));
        Log(QStringLiteral("Test patterns loaded OK."), CPageHost::LogInfo);
    } else {
        Log(QStringLiteral("Test patterns loaded failed."), CPageHost::LogError);
    }
    // After the file's patterns, so their items keep their places.
    m_comboPattern->addItem(QString::fromLatin1(kAddressPatternItem));
}

CCardDiagDialog::~CCardDiagDialog() {
    if (m_capacityWorker.joinable()) {
        m_pCapacityControl->RequestStop();
        m_capacityWorker.join();
    }
    if (m_worker.joinable()) {
        // The window is going away under a run: ask the worker to stop and wait for it, so it
        // never reports to a page that is gone.
        m_pControl->RequestStop();
        m_pControl->Gate().Resume();
        m_worker.join();
    }
    SaveOptionsFile(GetOptionsPath(), m_options);
}

void CCardDiagDialog::Log(const QString& strText, int nIcon) {
    Host()->AddLogLine(strText, nIcon);
}

bool CCardDiagDialog::ReadControls() {
    m_nPattern = m_comboPattern->currentIndex();
    return ReadCountFrom1To100(this, m_editCycles, m_nCycles);
}

void CCardDiagDialog::OnStart() {
    if (m_eRunState != EDiagRunState::Idle)
        return;
    if (!ReadControls())
        return;
    Run(false);
}

void CCardDiagDialog::OnQuickTest() {
    if (m_eRunState != EDiagRunState::Idle)
        return;
    Run(true);
}

namespace {

int LogIcon(DIAG_LOG_TONE eTone) {
    switch (eTone) {
    case DIAG_LOG_WARNING:
        return CPageHost::LogWarning;
    case DIAG_LOG_ERROR:
        return CPageHost::LogError;
    case DIAG_LOG_INFO:
        break;
    }
    return CPageHost::LogInfo;
}

} // namespace

void CCardDiagDialog::Run(bool bQuickTest) {
    SetRunState(EDiagRunState::Starting);
    // Every way out of the start that made no worker goes back to Idle.
    struct CBackToIdle {
        CCardDiagDialog& page;
        ~CBackToIdle() {
            if (page.m_eRunState == EDiagRunState::Starting)
                page.SetRunState(EDiagRunState::Idle);
        }
    } backToIdle{*this};

    DIAG_START_REQUEST request;
    request.strDrive = Host()->GetSelectedDrive().toStdString();
    request.bQuickTest = bQuickTest;
    request.pOptions = &m_options;
    request.nCycles = static_cast<uint32_t>(m_nCycles);
    const PATTERN_CHOICE pattern = ChoosePattern(m_patterns, m_nPattern);
    if (!pattern.bRandom)
        request.byPattern = pattern.byPattern;
    request.bAddress = pattern.bAddress;
    request.bOfferFormat = true;
    request.bKeepData = !bQuickTest && m_chkKeepData->isChecked();
    request.eResume = DIAG_RESUME_ASK;
    // With two cards in the readers, the erase question must say which one it erases.
    request.fnNameDisk = [](const std::string& strDisk) { return NameDiskForQuestion(strDisk); };

    // The length query may hang in the driver: a popup shows the wait while events are pumped.
    std::unique_ptr<CProgressPopup> pPopup;
    DIAG_START_EVENTS events;
    events.fnLog = [this](const std::string& strText, DIAG_LOG_TONE eTone) {
        Log(Q(strText), LogIcon(eTone));
    };
    events.fnSizeWaitBegin = [&] {
        pPopup = std::make_unique<CProgressPopup>(window(), QStringLiteral("Accessing media"), false);
        pPopup->CenterOver(this);
        pPopup->SetMessage(QStringLiteral("Determine media size..."));
        if (bQuickTest) {
            pPopup->HideCancelButton(true);
            pPopup->ShowPopup();
        } else {
            pPopup->ShowPopup();
            pPopup->HideCancelButton(true);
        }
    };
    events.fnSizeTick = [&](int i) {
        QCoreApplication::processEvents();
        pPopup->SetPosition(2 * i);
    };
    events.fnSizeWaitEnd = [&] {
        pPopup->DestroyWindow();
        pPopup.reset();
    };

    CBoxAsker asker(this);
    DIAG_START_RESULT result = PrepareDiagRun(request, asker, events);
    if (result.eStatus == DIAG_START_FORMAT) {
        FormatDrive(!bQuickTest);
        return;
    }
    if (!result.Ready()) {
        const DIAG_START_REFUSAL& why = result.refusal;
        if (!why.box.strText.empty())
            asker.Tell(why.box);
        if (!why.strLog.empty() && !(bQuickTest && why.bLogOnStartOnly))
            Log(Q(why.strLog), LogIcon(why.eLogTone));
        return;
    }

    m_hDevice = std::move(result.run.pDevice);
    m_job = result.run.job;
    m_strRunDisk = result.run.strDisk;
    m_pRunOptions = result.run.pResumedOptions;
    Log(QStringLiteral("Test started."), CPageHost::LogInfo);
    m_nErrorCount = 0;
    m_pControl = std::make_unique<CRunControl>(*m_pRunClock);
    m_pRunTime = std::make_unique<CRunTimeEstimate>(m_pControl->Clock());
    // The thread's return is its last event, queued behind every report it made: the run ends
    // there, whichever way the engine ended it.
    m_worker = std::thread([this, pControl = m_pControl.get()] {
        const DiagOutcome eOutcome = DiagThreadProc(m_job, *this, *pControl);
        QMetaObject::invokeMethod(
            this, [this, eOutcome] { HandleWorkerEnded(eOutcome); }, Qt::QueuedConnection);
    });
    SetRunState(EDiagRunState::Running);
    SetBusy(true);
    m_timer.start(100);
}

void CCardDiagDialog::OnTimer() {
    if (!m_pControl)
        return;
    const RUN_PROGRESS& progress = m_pControl->Progress();
    int nCur = progress.nPercent, nTotal = progress.nTotalPercent, nAction = progress.nAction;
    m_progressCurrent->setValue(nCur);
    m_progressTotal->setValue(nTotal);
    QString strAction = QStringLiteral("Action:");
    if (nAction == 1 || nAction == 2)
        strAction += (nAction == 1 ? QStringLiteral(" Reading") : QStringLiteral(" Writing")) +
                     QStringLiteral("@%1 sector").arg(progress.nPosition.load());
    else if (nAction == kProbeChecking)
        strAction += QStringLiteral(" Checking the capacity");
    else
        strAction += QStringLiteral(" Idling");
    m_labelAction->setText(strAction);
    m_labelCurrent->setText(QStringLiteral("Current Progress: %1%").arg(nCur));
    m_labelTotal->setText(QStringLiteral("Total Progress: %1%").arg(nTotal));
    UpdateRunTime();
}

void CCardDiagDialog::OnDiagError(TEST_ERROR error) {
    QMetaObject::invokeMethod(
        this, [this, error] { HandleDiagError(error); }, Qt::QueuedConnection);
}
// The outcome the worker's thread returns says the same and closes the run (HandleWorkerEnded).
void CCardDiagDialog::OnDiagFinished() {}
void CCardDiagDialog::OnDiagAborted() {}
void CCardDiagDialog::OnDiagSummary(const DIAG_SUMMARY& summary) {
    QMetaObject::invokeMethod(
        this, [this, summary] { HandleDiagSummary(summary); }, Qt::QueuedConnection);
}

void CCardDiagDialog::EndRun() {
    m_timer.stop();
    if (m_worker.joinable())
        m_worker.join();
    // Closed at once: on Linux the open disk is held exclusively and would block mounting it.
    m_hDevice.reset();
    m_btnPause->setText(QStringLiteral("Pause"));
    m_btnPause->SetBitmap(IDB_PAUSE);
    Host()->NotifyDiskChanged();
}

void CCardDiagDialog::HandleDiagError(TEST_ERROR error) {
    QString strText = Q(FormatDiagErrorText(error));
    // The run's own rule: a continued run keeps the one it was started with.
    if (RunOptions().bStopAtError == 1)
        ShowMessageBox(this, strText, QStringLiteral("Vornik"), QMessageBox::NoIcon);
    // A log row holds one line: a closing line break would cut it off with an ellipsis.
    Log(strText.endsWith(QLatin1Char('\n')) ? strText.chopped(1) : strText, CPageHost::LogError);
    ++m_nErrorCount;
}

void CCardDiagDialog::HandleDiagSummary(const DIAG_SUMMARY& summary) {
    m_summary = summary;
    m_bSummaryShown = false;
    // An ADDRESS run measured the card's capacity when it covered the whole card, or found it
    // fake before it ended (the error limit ends most runs on a fake card): the Report page shows
    // it.
    const VERDICT& v = summary.verdict;
    if (summary.bAddress && !v.bVanished && (!v.bIncomplete || v.IsFake()))
        RecordCapacityResult(m_strRunDisk, summary.verdict, ECapacityMethod::AddressSurfaceTest);
}

void CCardDiagDialog::SetRunState(EDiagRunState eState) {
    m_eRunState = eState;
}

void CCardDiagDialog::HandleWorkerEnded(DiagOutcome eOutcome) {
    EndRun();
    SetRunState(EDiagRunState::Finished);
    switch (eOutcome) {
    case DIAG_FINISHED:
        HandleDiagFinished();
        break;
    case DIAG_ABORTED:
        HandleDiagAborted();
        break;
    case DIAG_ENDED_BY_ERRORS:
    case DIAG_VANISHED:
        // Ended by the error rule, a vanished card, or data that could not be put back (which
        // no error report announces). Every run closes with its verdict in a box: after the error
        // rule's error box too, so the user sees the whole bad range (or the fake capacity) and
        // not only the first failing sector.
        SetBusy(false);
        LogSummary();
        ShowMessageBox(this, Q(DiagSummaryText(m_summary)), QStringLiteral("Vornik"), QMessageBox::Warning);
        break;
    }
    SetRunState(EDiagRunState::Idle);
}

void CCardDiagDialog::LogSummary() {
    if (m_bSummaryShown)
        return;
    m_bSummaryShown = true;
    const bool bBad = m_summary.verdict.HasErrors() || m_summary.bLooksFake;
    for (const QString& strLine : Q(DiagSummaryText(m_summary)).split(QLatin1Char('\n')))
        Log(strLine, bBad ? CPageHost::LogWarning : CPageHost::LogInfo);
}

QString CCardDiagDialog::WithSummary(const QString& strBox) const {
    return strBox + QStringLiteral("\n\n") + Q(DiagSummaryText(m_summary));
}

void CCardDiagDialog::ShowFullProgress() {
    m_progressCurrent->setValue(100);
    m_progressTotal->setValue(100);
    m_labelTotal->setText(QStringLiteral("Total Progress: 100%"));
    m_labelCurrent->setText(QStringLiteral("Current Progress: 100%"));
}

void CCardDiagDialog::HandleDiagFinished() {
    ShowFullProgress();
    LogSummary();
    Log(Q(DiagFinishedLogText(m_nErrorCount)), m_nErrorCount ? CPageHost::LogWarning : CPageHost::LogInfo);
    if (m_options.bFormatAfterDone == 1)
        FormatDrive(true);
    SetBusy(false);
    const bool bFaults = m_summary.verdict.HasErrors();
    ShowMessageBox(this, WithSummary(Q(DiagFinishedBoxText(m_nErrorCount, bFaults))),
                   QStringLiteral("Vornik"),
                   m_nErrorCount || bFaults ? QMessageBox::Warning : QMessageBox::Information);
}

void CCardDiagDialog::HandleDiagAborted() {
    SetBusy(false);
    // A stopped test has not covered the disk: the bars keep the share it reached.
    OnTimer();
    LogSummary();
    Log(Q(DiagAbortedLogText(m_nErrorCount)), m_nErrorCount ? CPageHost::LogWarning : CPageHost::LogInfo);
    ShowMessageBox(this, WithSummary(Q(DiagAbortedBoxText(m_nErrorCount, m_summary.verdict.HasErrors()))),
                   QStringLiteral("Vornik"), m_nErrorCount ? QMessageBox::Warning : QMessageBox::Information);
}

void CCardDiagDialog::OnPause() {
    if (m_eRunState != EDiagRunState::Running)
        return;
    if (m_btnPause->text() == QStringLiteral("Pause")) {
        m_pControl->Gate().Pause();
        m_btnPause->setText(QStringLiteral("Resume"));
        m_btnPause->SetBitmap(IDB_RESUME);
    } else {
        m_pControl->Gate().Resume();
        m_btnPause->setText(QStringLiteral("Pause"));
        m_btnPause->SetBitmap(IDB_PAUSE);
    }
}

void CCardDiagDialog::OnStopTest() {
    if (ShowMessageBox(this, QStringLiteral("Are you sure to stop current operation?"),
                       QStringLiteral("Stop operation"), QMessageBox::Question,
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    if (m_eRunState != EDiagRunState::Running) // the run ended while the question was open
        return;
    SetRunState(EDiagRunState::Stopping);
    m_pControl->RequestStop();
    if (m_btnPause->text() != QStringLiteral("Pause")) {
        m_pControl->Gate().Resume();
        m_btnPause->setText(QStringLiteral("Pause"));
        m_btnPause->SetBitmap(IDB_PAUSE);
    }
}

void CCardDiagDialog::OnOptions() {
    if (m_eRunState != EDiagRunState::Idle)
        return;
    COptionDialog dlg(this, &m_options);
    if (dlg.exec() == QDialog::Accepted)
        m_options = dlg.GetOptions();
}

void CCardDiagDialog::OnHelp() {
    // An installed manual is opened where it lies.
    if (const std::string strInstalled = FindDataFile("VornikHlp.html"); !strInstalled.empty()) {
        QDesktopServices::openUrl(QUrl::fromLocalFile(Q(strInstalled)));
        return;
    }
    // Otherwise the bundled one, from the cache folder so the desktop can show it.
    QString strPath = Q(GetCacheFolder()) + QStringLiteral("VornikHlp.html");
    QFile::remove(strPath);
    QFile::copy(QStringLiteral(":/diagnose/VornikHlp.html"), strPath);
    // Without a desktop launcher the click would do nothing at all: say where the manual is.
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(strPath)))
        ShowMessageBox(
            this,
            QStringLiteral("No program to show the help was found. Open %1 in a web browser.").arg(strPath),
            QStringLiteral("Vornik"), QMessageBox::Information);
}

void CCardDiagDialog::OnExit() {
    window()->close();
}

void CCardDiagDialog::OnDriveChanged() {
    UpdateDriveUsage();
}

void CCardDiagDialog::SetBusy(bool bBusy) {
    for (QWidget* p : {static_cast<QWidget*>(m_editCycles), m_spinCycles, static_cast<QWidget*>(m_btnExit),
                       static_cast<QWidget*>(m_btnOptions), static_cast<QWidget*>(m_comboPattern),
                       static_cast<QWidget*>(m_btnStart), static_cast<QWidget*>(m_btnQuickTest),
                       static_cast<QWidget*>(m_chkKeepData)})
        p->setEnabled(!bBusy);
    m_btnPause->setEnabled(bBusy);
    m_btnStop->setEnabled(bBusy);
    m_btnCapacity->setEnabled(!bBusy);
    Host()->SetOperationState(bBusy);
    UpdateDriveUsage();
}

void CCardDiagDialog::UpdateDriveUsage() {
    const QString strDrive = Host()->GetSelectedDrive();
    if (strDrive.isEmpty()) {
        m_barUsage->hide();
        m_labelUsage->hide();
        return;
    }
    const std::string strDisk = GetWholeDisk(strDrive.toStdString());
    uint64_t nTotal = 0, nFree = 0;
    if (!strDisk.empty() && GetFilesystemUsage(strDisk, nTotal, nFree)) {
        const unsigned nFreeMB = static_cast<unsigned>(nFree / kMiB);
        const unsigned nUsedMB = static_cast<unsigned>(nTotal / kMiB) - nFreeMB;
        m_labelUsage->setText(QStringLiteral("Disk Used: %1 MB, Free: %2 MB").arg(nUsedMB).arg(nFreeMB));
        const uint64_t nAll = uint64_t(nUsedMB) + nFreeMB;
        m_barUsage->SetPercent(nAll ? static_cast<int>(uint64_t(nUsedMB) * 100 / nAll) : 0);
        m_barUsage->SetText(QString());
    } else {
        // Without a mounted file system there is no used or free space to state, only the disk's
        // size: the same figure as the Report page and the command line give for it.
        const uint64_t nDiskBytes = strDisk.empty() ? 0 : GetDiskLength(strDisk);
        // A file system that is there but not mounted is not unformatted.
        const FILESYSTEM_PROBE probe = nDiskBytes ? ProbeFilesystem(strDisk) : FILESYSTEM_PROBE{};
        const QString strSize = Q(FormatDiskSize(nDiskBytes));
        m_barUsage->SetPercent(0);
        if (nDiskBytes == 0) {
            m_barUsage->SetText(QStringLiteral("Empty Drive"));
            m_labelUsage->setText(QStringLiteral("Empty drive, no disk/card inserted"));
        } else if (probe.bFound) {
            m_labelUsage->setText(QStringLiteral("Disk Size: %1, used and free space unknown").arg(strSize));
            m_barUsage->SetText(QStringLiteral("File system (%1) not mounted").arg(Q(probe.strType)));
        } else {
            m_labelUsage->setText(QStringLiteral("Disk Size: %1, no file system found").arg(strSize));
            m_barUsage->SetText(QStringLiteral("Unformatted/Bad Filesys"));
        }
    }
    m_barUsage->show();
    m_labelUsage->show();
    m_barUsage->Redraw();
}

void CCardDiagDialog::FormatDrive(bool bLog) {
    const QString strDrive = Host()->GetSelectedDrive();
    if (bLog)
        Log(QStringLiteral("Format drive ") + strDrive + QStringLiteral(" now."), CPageHost::LogInfo);
    int nResult = RunFormatDialog(this, strDrive, m_options.nFormatType);
    if (nResult != FORMAT_NOFORMAT && nResult != FORMAT_CANCEL)
        Host()->NotifyDiskChanged();
    if (!bLog)
        return;
    switch (nResult) {
    case FORMAT_NOFORMAT:
        Log(QStringLiteral("The drive cannot be formatted."), CPageHost::LogWarning);
        break;
    case FORMAT_CANCEL:
        Log(QStringLiteral("Format canceled."), CPageHost::LogWarning);
        break;
    case FORMAT_ERROR:
        Log(QStringLiteral("Format done with errors."), CPageHost::LogError);
        break;
    default:
        Log(QStringLiteral("Format done."), CPageHost::LogInfo);
        break;
    }
}

void CCardDiagDialog::UpdateRunTime() {
    CRunControl* pControl = m_bCapacityRunning ? m_pCapacityControl.get() : m_pControl.get();
    if (!m_pRunTime || !pControl)
        return;
    m_pRunTime->Update(pControl->Progress().nTotalPercent / 100.0);
    m_labelTime->setText(Q(m_pRunTime->Text()));
}

namespace {

// The probe's notes, queued to the page's log from the worker.
class CPageProbeNotes : public CProbeReceiver {
  public:
    CPageProbeNotes(QObject* pPage, std::function<void(QString)> fnLog)
        : m_pPage(pPage), m_fnLog(std::move(fnLog)) {}
    void OnProbeNote(const std::string& strLine) override {
        QMetaObject::invokeMethod(
            m_pPage, [fn = m_fnLog, s = Q(strLine)] { fn(s); }, Qt::QueuedConnection);
    }

  private:
    QObject* m_pPage;
    std::function<void(QString)> m_fnLog;
};

QString ProbeActionText(int nAction) {
    switch (nAction) {
    case kProbeSaving:
        return QStringLiteral("Saving the card's data...");
    case kProbeWriting:
        return QStringLiteral("Writing test blocks...");
    case kProbeReading:
        return QStringLiteral("Reading test blocks back...");
    case kProbeRestoring:
        return QStringLiteral("Putting the card's data back...");
    default:
        return QStringLiteral("Checking capacity...");
    }
}

} // namespace

void CCardDiagDialog::SetCapacityBusy(bool bBusy) {
    for (QWidget* p : {static_cast<QWidget*>(m_btnStart), static_cast<QWidget*>(m_btnQuickTest),
                       static_cast<QWidget*>(m_btnOptions), static_cast<QWidget*>(m_btnCapacity),
                       static_cast<QWidget*>(m_btnExit)})
        p->setEnabled(!bBusy);
    Host()->SetOperationState(bBusy);
}

void CCardDiagDialog::OnCapacity() {
    if (m_eRunState != EDiagRunState::Idle || m_bCapacityRunning)
        return;
    const std::string strDrive = Host()->GetSelectedDrive().toStdString();
    if (strDrive.empty()) {
        ShowMessageBox(this, QStringLiteral("No selected drive!"), QStringLiteral("Vornik"),
                       QMessageBox::NoIcon);
        return;
    }
    if (m_capacityWorker.joinable())
        m_capacityWorker.join();
    m_bCapacityRunning = true;
    SetCapacityBusy(true);
    Log(QStringLiteral("Capacity check of %1 started.").arg(Q(strDrive)), CPageHost::LogInfo);
    m_pCapacityControl = std::make_unique<CRunControl>(*m_pRunClock);
    m_pRunTime = std::make_unique<CRunTimeEstimate>(m_pCapacityControl->Clock());
    m_pCapacityPopup = std::make_unique<CProgressPopup>(window(), QStringLiteral("Capacity check"), false);
    m_pCapacityPopup->CenterOver(this);
    m_pCapacityPopup->SetMessage(ProbeActionText(kProbeIdle));
    m_pCapacityPopup->ShowPopup();
    // The start step opens the disk and may put back an earlier run's data: it runs on the worker
    // too, its questions shown here through the worker asker.
    m_capacityWorker = std::thread([this, strDrive, pControl = m_pCapacityControl.get()] {
        CWorkerAsker asker(this);
        PROBE_START_RESULT start = StartCapacityProbe(strDrive, false, asker);
        if (!start.bOk) {
            QMetaObject::invokeMethod(
                this, [this, s = Q(start.strError), b = start.bDeclined] { EndCapacity(s, b, nullptr); },
                Qt::QueuedConnection);
            return;
        }
        CPageProbeNotes notes(this, [this](const QString& s) { Log(s, CPageHost::LogInfo); });
        auto pResult = std::make_shared<PROBE_RESULT>(
            RunCapacityProbe(*start.run.pDevice, *pControl, start.run.pJournal.get(), {}, &notes));
        if (!pResult->bStopped && pResult->strError.empty())
            RecordCapacityResult(start.run.strDisk, pResult->verdict, ECapacityMethod::Probe);
        // Closed before the page hears of the end: the disk is held exclusively while open.
        start.run.pDevice.reset();
        QMetaObject::invokeMethod(
            this, [this, pResult] { EndCapacity({}, false, pResult.get()); }, Qt::QueuedConnection);
    });
    m_capacityTimer.start(100);
}

void CCardDiagDialog::OnCapacityTimer() {
    if (!m_pCapacityControl || !m_pCapacityPopup)
        return;
    // Cancel on the popup asks the probe to stop; it still puts the card's data back.
    if (m_pCapacityPopup->m_bCancelPressed) {
        m_pCapacityPopup->m_bCancelPressed = false;
        m_pCapacityControl->RequestStop();
    }
    const RUN_PROGRESS& progress = m_pCapacityControl->Progress();
    UpdateRunTime();
    // The popup does not wrap its text: the time left goes on a line of its own.
    m_pCapacityPopup->SetMessage(ProbeActionText(progress.nAction) + QStringLiteral("\n") +
                                 m_labelTime->text());
    if (!m_pCapacityControl->StopRequested())
        m_pCapacityPopup->SetPosition(progress.nTotalPercent);
}

void CCardDiagDialog::EndCapacity(const QString& strRefusal, bool bDeclined, const PROBE_RESULT* pResult) {
    m_capacityTimer.stop();
    if (m_capacityWorker.joinable())
        m_capacityWorker.join();
    if (m_pCapacityPopup) {
        m_pCapacityPopup->DestroyWindow();
        m_pCapacityPopup.reset();
    }
    UpdateRunTime();
    m_bCapacityRunning = false;
    SetCapacityBusy(false);
    Host()->NotifyDiskChanged();
    if (!pResult) {
        Log(QStringLiteral("Capacity check not started: %1").arg(strRefusal), CPageHost::LogWarning);
        if (!bDeclined)
            ShowMessageBox(this, strRefusal, QStringLiteral("Capacity check"), QMessageBox::Warning);
        return;
    }
    const bool bProblem = pResult->verdict.HasErrors() || !pResult->strError.empty();
    QString strText = Q(VerdictText(pResult->verdict));
    for (const QString& s : strText.split(QLatin1Char('\n')))
        Log(s, bProblem ? CPageHost::LogWarning : CPageHost::LogInfo);
    if (pResult->bStopped) {
        Log(QStringLiteral("Capacity check stopped by user."), CPageHost::LogInfo);
        strText = QStringLiteral("The capacity check was stopped before it finished.\n") + strText;
    }
    if (!pResult->strError.empty()) {
        Log(Q(pResult->strError), CPageHost::LogError);
        strText += QStringLiteral("\n") + Q(pResult->strError);
    }
    if (pResult->bJournal && !pResult->restore.bOk) {
        const QString strRestore =
            QStringLiteral("The card's data could not all be put back: %1. It stays in the journal, which is "
                           "offered again at the next start.")
                .arg(Q(pResult->restore.strError));
        Log(strRestore, CPageHost::LogError);
        strText += QStringLiteral("\n") + strRestore;
    }
    ShowMessageBox(this, strText, QStringLiteral("Capacity check"),
                   bProblem ? QMessageBox::Warning : QMessageBox::Information);
}
