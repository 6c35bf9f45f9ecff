/*
 * Builds the Diagnose page and turns its clicks into surface tests, capacity checks and formats of
 * the selected drive. Both kinds of test share m_run, so the handlers that start one first check
 * that it is idle. The tests reach the page through the callbacks in their views, for the log, the
 * busy state, the time and the progress, while OnRunState follows the run itself and restores the
 * controls at its end. m_bBusy remembers that controls are disabled, and the Pause button's text
 * serves as the paused flag.
 */
#include "diagnose/CCardDiagDialog.h"

#include "capacity/CapacityRecord.h"
#include "capacity/Probe.h"
#include "common/RunTime.h"
#include "common/Text.h"
#include "common/Units.h"
#include "device/DeviceQuery.h"
#include "device/Mounts.h"
#include "diagnose/CCapacityCheck.h"
#include "diagnose/CFormatDialog.h"
#include "diagnose/COptionDialog.h"
#include "diagnose/CSurfaceTest.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagStart.h"
#include "diagnose/FormatDisk.h"
#include "ui/CBarStatic.h"
#include "ui/CBoxAsker.h"
#include "ui/CGradientButton.h"
#include "ui/CPageHost.h"
#include "ui/CProgressPopup.h"
#include "ui/DialogUnits.h"
#include "ui/MessageBox.h"
#include "ui/ResourceIds.h"

#include <QCheckBox>
#include <QComboBox>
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
    // Qt does not allow this macro inside a namespace, so the function stands at file scope and
    // not in the unnamed namespace below.
    Q_INIT_RESOURCE(diagnose);
}

namespace {

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

} // namespace

// The order matters: the controls come first, then the two tests whose views write to them, and
// only then SetBusy and the pattern list, which use the finished page.
CCardDiagDialog::CCardDiagDialog(CPageHost* pHost, QWidget* pParent)
    : CPageBase(pHost, pParent), m_run(this) {
    // Laid out in the arrangement of the original page (fields at the left, buttons in a column
    // at the right, the progress bars across the whole width below), but by layouts: the page
    // fills any size of the window and nothing is cut off in a small one.
    auto Dlu = [this](int w, int h) { return DialogUnitRect(this, 0, 0, w, h).size(); };
    auto* pCycleLabel = new QLabel(QStringLiteral("Test Cycle:"), this);
    // Dlu turns dialog units into pixels; the side that is not wanted is passed as 0. Labels get a
    // minimum width and not a fixed one, so a wider font can still stretch them.
    pCycleLabel->setMinimumWidth(Dlu(78, 0).width());
    m_editCycles = new QLineEdit(QStringLiteral("1"), this);
    m_editCycles->setFixedWidth(Dlu(52, 0).width());
    // Lets through digits and an empty field only. The range is not checked while typing but when
    // Start reads the field.
    m_editCycles->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), this));
    m_spinCycles = new QWidget(this);
    // The height comes from the field's own size hint, so the arrows line up with it.
    m_spinCycles->setFixedSize(Dlu(12, 0).width(), m_editCycles->sizeHint().height());
    auto* pSpin = new QVBoxLayout(m_spinCycles);
    pSpin->setContentsMargins(0, 0, 0, 0);
    pSpin->setSpacing(0);
    // A field without a usable number counts as 1: from empty, up gives 2 and down gives 0,
    // clamped back to 1. A typed 250 stepped down becomes 249 and is clamped to 100. The lambda is
    // copied into each connection below, as it must outlive the constructor.
    auto StepCycles = [this](int nDelta) {
        bool bOk = false;
        int n = m_editCycles->text().toInt(&bOk);
        m_editCycles->setText(QString::number(std::clamp((bOk ? n : 1) + nDelta, 1, 100)));
    };
    // The order of the list puts the up arrow on top.
    for (int nDelta : {1, -1}) {
        auto* p = new QToolButton(m_spinCycles);
        p->setArrowType(nDelta > 0 ? Qt::UpArrow : Qt::DownArrow);
        p->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        p->setAutoRepeat(true);
        // The arrows are for the mouse; the keyboard has the Up and Down keys in the field.
        p->setFocusPolicy(Qt::NoFocus);
        pSpin->addWidget(p);
        connect(p, &QToolButton::clicked, this, [StepCycles, nDelta] { StepCycles(nDelta); });
        // With Qt::WidgetShortcut the key works only while the field has the focus. A window-wide
        // shortcut would take Up and Down away from other controls, such as the pattern list.
        new QShortcut(
            QKeySequence(nDelta > 0 ? Qt::Key_Up : Qt::Key_Down), m_editCycles,
            [StepCycles, nDelta] { StepCycles(nDelta); }, Qt::WidgetShortcut);
    }
    auto* pPatternLabel = new QLabel(QStringLiteral("Test Pattern:"), this);
    pPatternLabel->setMinimumWidth(Dlu(60, 0).width());
    m_comboPattern = new QComboBox(this);
    m_comboPattern->setMinimumWidth(Dlu(56, 0).width());
    // The item's index is what ChoosePattern gets later, so the order is fixed: 0 is RANDOM, then
    // the file's patterns, then the address pattern. With three patterns in the file, they are 1
    // to 3 and the address pattern is 4.
    m_comboPattern->addItem(QStringLiteral("RANDOM"));
    m_btnOptions = new CGradientButton(QStringLiteral("Options..."), this);
    m_btnOptions->setMinimumWidth(Dlu(47, 0).width());
    m_labelUsage = new QLabel(this);
    m_barUsage = new CBarStatic(this);
    m_barUsage->setFixedHeight(Dlu(0, 16).height());
    m_labelCurrent = new QLabel(QStringLiteral("Current Progress:"), this);
    m_labelAction = new QLabel(QStringLiteral("Action:"), this);
    // Keeps room for the sector number, so the row does not shift as its digits grow.
    m_labelAction->setMinimumWidth(Dlu(140, 0).width());
    m_progressCurrent = new QProgressBar(this);
    m_labelTotal = new QLabel(QStringLiteral("Total Progress:"), this);
    m_progressTotal = new QProgressBar(this);
    for (QProgressBar* p : {m_progressCurrent, m_progressTotal}) {
        p->setRange(0, 100);
        p->setValue(0);
        // The percentages stand in the labels above the bars instead.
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
    // Takes up the spare height, which pushes the usage text and bar to the bottom of the left
    // column.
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
    connect(m_btnCapacity, &QPushButton::clicked, this, &CCardDiagDialog::OnCapacity);
    // Set before either test exists, so no run can change state without the page hearing of it.
    m_run.m_fnStateChanged = [this](ERunState eState) { OnRunState(eState); };
    CCapacityCheck::VIEW view; // copied: the surface test's view shares its log
    view.fnLog = [this](const QString& strText, int nIcon) { Log(strText, nIcon); };
    view.fnBusy = [this](bool bBusy) { SetCapacityBusy(bBusy); };
    view.fnTime = [this](const QString& strTime) { m_labelTime->setText(strTime); };
    m_pCapacity = std::make_unique<CCapacityCheck>(m_run, this, pHost, view);
    CSurfaceTest::VIEW testView;
    testView.fnLog = view.fnLog;
    testView.fnBusy = [this](bool bBusy) { SetBusy(bBusy); };
    testView.fnFormat = [this](bool bLog) { FormatDrive(bLog); };
    // True fills both bars whatever the run's progress says; false copies the latest progress
    // values to the page.
    testView.fnProgress = [this](bool bFull) {
        if (bFull)
            ShowFullProgress();
        else
            OnTimer();
    };
    m_pSurface = std::make_unique<CSurfaceTest>(m_run, this, pHost, std::move(testView));

    InitDiagnoseResources();
    m_barUsage->hide();
    LoadOptionsFile(GetOptionsPath(), m_options);
    // Puts the controls in their idle state and, through UpdateDriveUsage, shows the usage bar
    // hidden above if a drive is selected. It also reports to the host, which must therefore be
    // ready when the page is built.
    SetBusy(false);
    // The copy comes before the load because the load reads from the same folder.
    CopyDefaultPatternsFile(GetConfigFolder(), FindDataFile("PATTERNS.TXT"));
    if (LoadPatternsFile(m_patterns, GetConfigFolder())) {
        // Latin-1 turns each byte into one character, so any byte in a pattern can be converted.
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
    // The window is going away under a run: the worker is stopped (a question it waits on is
    // answered no) and joined before anything it uses goes, so it never reports to a page that
    // is gone and never waits on one.
    m_run.Abandon();
    // Comes after Abandon, when no worker can still be reading the options through its request.
    SaveOptionsFile(GetOptionsPath(), m_options);
}

// The pointer is null until the constructor has made the test, and the page then counts as not
// running.
bool CCardDiagDialog::IsRunning() const {
    return m_pSurface && m_pSurface->IsActive();
}

bool CCardDiagDialog::IsCapacityRunning() const {
    return m_pCapacity && m_pCapacity->IsActive();
}

void CCardDiagDialog::Log(const QString& strText, int nIcon) {
    Host()->AddLogLine(strText, nIcon);
}

// Returns false when the cycle field holds no acceptable count, and OnStart then gives up without
// starting.
bool CCardDiagDialog::ReadControls() {
    m_nPattern = m_comboPattern->currentIndex();
    return ReadCountFrom1To100(this, m_editCycles, m_nCycles);
}

void CCardDiagDialog::OnStart() {
    if (!m_run.IsIdle())
        return;
    if (!ReadControls())
        return;
    Run(false);
}

// Does not read the fields: the request carries m_nPattern and m_nCycles as they stand from the
// last Start click, or 0 and 1 if there was none.
void CCardDiagDialog::OnQuickTest() {
    if (!m_run.IsIdle())
        return;
    Run(true);
}

// Gathers the page's state into one request for the surface test. Callers must have checked that
// the run is idle.
void CCardDiagDialog::Run(bool bQuickTest) {
    DIAG_START_REQUEST request;
    request.strDrive = Host()->GetSelectedDrive().toStdString();
    request.bQuickTest = bQuickTest;
    request.pOptions = &m_options; // unchanged while the run is not Idle (Options is refused)
    request.nCycles = static_cast<uint32_t>(m_nCycles);
    // A fixed pattern fills byPattern; for a random one the field keeps its default. The address
    // pattern is passed on as a flag of its own.
    const PATTERN_CHOICE pattern = ChoosePattern(m_patterns, m_nPattern);
    if (!pattern.bRandom)
        request.byPattern = pattern.byPattern;
    request.bAddress = pattern.bAddress;
    request.bOfferFormat = true;
    request.bKeepData = !bQuickTest && m_chkKeepData->isChecked();
    request.eResume = DIAG_RESUME_ASK;
    // With two cards in the readers, the erase question must say which one it erases.
    request.fnNameDisk = [](const std::string& strDisk) { return NameDiskForQuestion(strDisk); };

    // The clock is taken at this moment, so a later SetRunClock affects the next run and not this
    // one.
    m_pSurface->Start(request, *m_pRunClock);
}

// Copies the run's progress to the bars and labels. It is called through the surface test's view;
// the capacity check shows its progress in its own popup.
void CCardDiagDialog::OnTimer() {
    if (!m_run.Control())
        return;
    const RUN_PROGRESS& progress = m_run.Control()->Progress();
    // Each value is read once, since the worker may move on in between: the bar and its label then
    // show the same number.
    int nCur = progress.nPercent, nTotal = progress.nTotalPercent, nAction = progress.nAction;
    m_progressCurrent->setValue(nCur);
    m_progressTotal->setValue(nTotal);
    QString strAction = QStringLiteral("Action:");
    // Action 1 at position 2048 reads "Action: Reading@2048 sector". Anything other than reading,
    // writing or the capacity step is shown as idling.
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

// Called by m_run at its state changes.
void CCardDiagDialog::OnRunState(ERunState eState) {
    // A run's pause ends with it.
    if (eState == ERunState::Finished) {
        m_btnPause->setText(QStringLiteral("Pause"));
        m_btnPause->SetBitmap(IDB_PAUSE);
    }
    // Whatever ended the run and whatever its closing words did, Idle leaves the page usable.
    if (eState == ERunState::Idle && m_bBusy) {
        // The two kinds of run disable different sets of controls, so the matching one has to be
        // enabled again. A capacity check that got through End has already cleared m_bBusy and
        // does not come here.
        if (IsCapacityRunning())
            SetCapacityBusy(false);
        else
            SetBusy(false);
    }
}

// The action line is left as the last OnTimer wrote it.
void CCardDiagDialog::ShowFullProgress() {
    m_progressCurrent->setValue(100);
    m_progressTotal->setValue(100);
    m_labelTotal->setText(QStringLiteral("Total Progress: 100%"));
    m_labelCurrent->setText(QStringLiteral("Current Progress: 100%"));
}

// The capacity check runs on the same CPageRun and passes through the same states, so it is
// excluded by name. In the two states let through, the run has a control, which is why it is used
// below without a null check.
void CCardDiagDialog::OnPause() {
    if (IsCapacityRunning() || (RunState() != ERunState::Starting && RunState() != ERunState::Running))
        return;
    // The button's text is the only record of a pause on the page. Code that ends or lifts a pause
    // must put the text back, and changing the wording here means changing it in each of those
    // places.
    if (m_btnPause->text() == QStringLiteral("Pause")) {
        m_run.Control()->Gate().Pause();
        m_btnPause->setText(QStringLiteral("Resume"));
        m_btnPause->SetBitmap(IDB_RESUME);
    } else {
        m_run.Control()->Gate().Resume();
        m_btnPause->setText(QStringLiteral("Pause"));
        m_btnPause->SetBitmap(IDB_PAUSE);
    }
}

// The page goes on living while the question is open, so the state is judged after the answer and
// not before it.
void CCardDiagDialog::OnStopTest() {
    if (ShowMessageBox(this, QStringLiteral("Are you sure to stop current operation?"),
                       QStringLiteral("Stop operation"), QMessageBox::Question,
                       QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
        return;
    // The run may have ended while the question was open; the stop lifts a pause.
    if (IsCapacityRunning() || !m_run.RequestStop())
        return;
    // With the text left at Resume, the next click would resume a run that is not paused instead
    // of pausing it.
    if (m_btnPause->text() != QStringLiteral("Pause")) {
        m_btnPause->setText(QStringLiteral("Pause"));
        m_btnPause->SetBitmap(IDB_PAUSE);
    }
}

// A surface test reads m_options through the pointer in its request, so they may be replaced only
// while the run is idle.
void CCardDiagDialog::OnOptions() {
    if (!m_run.IsIdle())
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
    // QFile::copy does not overwrite, so a manual left by an earlier call would stay in place if
    // it were not removed first. The name is appended to the cache folder without a separator, so
    // GetCacheFolder has to end in one.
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
    // Closes the whole top-level window and not just this page. The close event still goes through
    // the window, which can refuse it.
    window()->close();
}

void CCardDiagDialog::OnDriveChanged() {
    UpdateDriveUsage();
}

// The busy state of a surface test. Pause and Stop are enabled exactly when the other controls are
// not, and Help stays usable throughout. The usage is refreshed at both changes, since a test or
// format may have altered what is on the disk.
void CCardDiagDialog::SetBusy(bool bBusy) {
    // The list needs one common element type, hence the casts to QWidget*.
    for (QWidget* p : {static_cast<QWidget*>(m_editCycles), m_spinCycles, static_cast<QWidget*>(m_btnExit),
                       static_cast<QWidget*>(m_btnOptions), static_cast<QWidget*>(m_comboPattern),
                       static_cast<QWidget*>(m_btnStart), static_cast<QWidget*>(m_btnQuickTest),
                       static_cast<QWidget*>(m_chkKeepData)})
        p->setEnabled(!bBusy);
    m_btnPause->setEnabled(bBusy);
    m_btnStop->setEnabled(bBusy);
    m_btnCapacity->setEnabled(!bBusy);
    m_bBusy = bBusy;
    Host()->SetOperationState(bBusy);
    UpdateDriveUsage();
}

// Shows one of four things: used and free space of a mounted file system, an empty drive, a file
// system that is not mounted, or a disk without one. With no drive selected, both the bar and its
// text are hidden.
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
        // Used space is the difference of the two rounded figures, so used and free add up to the
        // total shown. With 100.5 MiB in all and 40.7 MiB free, free is 40, used is 100 - 40 = 60,
        // and the bar stands at 60%.
        const unsigned nUsedMB = static_cast<unsigned>(nTotal / kMiB) - nFreeMB;
        m_labelUsage->setText(QStringLiteral("Disk Used: %1 MB, Free: %2 MB").arg(nUsedMB).arg(nFreeMB));
        // 64 bits, because used space times 100 would overflow 32 bits above 42949672 MB. The sum
        // is 0 for a file system under 1 MiB, and the test below then avoids a division by zero.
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
        // Tested first: at size 0 the disk was not probed, and the empty probe would otherwise
        // read as a disk without a file system. Size 0 also covers a drive for which no whole disk
        // was found.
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

// Opens the format dialog for the selected drive. With bLog false the outcome is not logged, but
// the host still hears of a change.
void CCardDiagDialog::FormatDrive(bool bLog) {
    const QString strDrive = Host()->GetSelectedDrive();
    if (bLog)
        Log(QStringLiteral("Format drive ") + strDrive + QStringLiteral(" now."), CPageHost::LogInfo);
    int nResult = RunFormatDialog(this, strDrive, m_options.nFormatType);
    // A format that ended in an error may have changed the disk too, so only the two results where
    // nothing was formatted are left out.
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
    // Success has no case of its own: a new result code would be logged as done unless it gets a
    // case above.
    default:
        Log(QStringLiteral("Format done."), CPageHost::LogInfo);
        break;
    }
}

// The capacity check writes the same label through its fnTime, so nothing is written here while it
// is active. An empty text leaves the last time standing.
void CCardDiagDialog::UpdateRunTime() {
    if (IsCapacityRunning())
        return;
    const QString strTime = m_pSurface->TimeText();
    if (!strTime.isEmpty())
        m_labelTime->setText(strTime);
}

// The busy state of a capacity check. Pause and Stop are not touched and stay disabled from the
// last SetBusy(false), because this run is stopped from its popup. The cycle and pattern fields
// stay enabled, since the check does not use them.
void CCardDiagDialog::SetCapacityBusy(bool bBusy) {
    for (QWidget* p : {static_cast<QWidget*>(m_btnStart), static_cast<QWidget*>(m_btnQuickTest),
                       static_cast<QWidget*>(m_btnOptions), static_cast<QWidget*>(m_btnCapacity),
                       static_cast<QWidget*>(m_btnExit)})
        p->setEnabled(!bBusy);
    m_bBusy = bBusy;
    Host()->SetOperationState(bBusy);
}

void CCardDiagDialog::OnCapacity() {
    if (!m_run.IsIdle())
        return;
    const std::string strDrive = Host()->GetSelectedDrive().toStdString();
    if (strDrive.empty()) {
        ShowMessageBox(this, QStringLiteral("No selected drive!"), QStringLiteral("Vornik"),
                       QMessageBox::NoIcon);
        return;
    }
    // The result can be ignored: the run was found idle above, and the check reports a refused
    // drive itself.
    m_pCapacity->Start(strDrive, *m_pRunClock);
}
