#include "inspect/CInspectDialog.h"

#include "device/DeviceQuery.h"
#include "device/Mounts.h"
#include "device/PosixBlockDevice.h"
#include "inspect/RawWindow.h"
#include "ui/CPageHost.h"
#include "ui/CPopupWork.h"
#include "ui/MessageBox.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolTip>
#include <QVBoxLayout>

CInspectDialog::CInspectDialog(CPageHost* pHost, QWidget* pParent)
    : CPageBase(pHost, pParent), m_transfer(this, QStringLiteral("Accessing media")) {
    m_wndPosition.setOrientation(Qt::Horizontal);
    m_wndPosition.setTickPosition(QSlider::TicksAbove);
    m_wndPosition.setTickInterval(10);
    m_wndBufferSize.addItems({QStringLiteral("1MB"), QStringLiteral("2MB"), QStringLiteral("4MB")});
    m_wndBufferSize.setCurrentIndex(m_nBufferIndex);
    m_btnShowAscii.setText(QStringLiteral("Show ASCII"));
    m_btnCommit.setText(QStringLiteral("Commit"));
    m_btnReload.setText(QStringLiteral("Reload"));
    m_btnCommit.setAutoDefault(false);
    m_btnReload.setAutoDefault(false);
    m_wndPositionLabel.setTextFormat(Qt::PlainText);
    m_wndPositionLabel.setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(new QLabel(QStringLiteral("Position:"), this));
    pTop->addWidget(&m_wndPosition, 1);
    pTop->addSpacing(6);
    pTop->addWidget(new QLabel(QStringLiteral("Buffer:"), this));
    pTop->addWidget(&m_wndBufferSize);
    pTop->addStretch(0);
    auto* pBottom = new QHBoxLayout;
    pBottom->addWidget(&m_btnShowAscii);
    pBottom->addStretch(1);
    pBottom->addWidget(&m_btnCommit);
    pBottom->addSpacing(12);
    pBottom->addWidget(&m_btnReload);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pTop);
    pLayout->addWidget(&m_wndPositionLabel);
    pLayout->addWidget(&m_wndHex, 1);
    pLayout->addLayout(pBottom);

    SetTabChain({&m_wndPosition, &m_wndBufferSize, &m_wndHex, &m_btnShowAscii, &m_btnCommit, &m_btnReload});

    connect(&m_btnShowAscii, &QCheckBox::clicked, this, &CInspectDialog::OnShowAscii);
    connect(&m_btnCommit, &QPushButton::clicked, this, &CInspectDialog::OnCommit);
    connect(&m_btnReload, &QPushButton::clicked, this, &CInspectDialog::OnReload);
    connect(&m_wndBufferSize, &QComboBox::currentIndexChanged, this, [this](int nIndex) {
        m_nBufferIndex = nIndex;
        OnReload();
    });
    connect(&m_wndPosition, &QSlider::valueChanged, this, &CInspectDialog::OnPositionChanged);
    connect(&m_wndPosition, &QSlider::sliderReleased, this, &CInspectDialog::OnPositionReleased);

    m_wndHex.SetShowAddress(true, true);
    m_wndHex.SetShowAscii(false, true);
    m_transfer.m_fnStateChanged = [this](ERunState eState) { OnTransferState(eState); };
}

CInspectDialog::~CInspectDialog() {
    // Before the widgets the worker's closing words would touch go.
    m_transfer.Abandon();
}

void CInspectDialog::Log(const QString& strText) {
    if (Host())
        Host()->AddLogLine(strText, CPageHost::LogError);
}

int CInspectDialog::GetMediumSizeMB() const {
    const QString strDrive = Host() ? Host()->GetSelectedDrive() : QString();
    if (strDrive.isEmpty())
        return 0;
    return MediumSizeMB(GetDiskLength(strDrive.toStdString()));
}

void CInspectDialog::UpdatePositionLabel() {
    m_wndPositionLabel.setText(QString::fromStdString(FormatPositionLabel(m_nPositionMB, m_nMediumMB)));
    // The range follows the medium without moving the stored position: a position beyond it is
    // still the one the next read uses.
    const QSignalBlocker block(&m_wndPosition);
    if (m_nMediumMB > 0) {
        m_wndPosition.setEnabled(true);
        m_wndPosition.setRange(0, std::max(0, m_nMediumMB - 4));
    } else {
        m_wndPosition.setEnabled(false);
    }
    m_wndPosition.setTickInterval(10);
}

void CInspectDialog::OnDriveChanged() {
    m_nMediumMB = GetMediumSizeMB();
    UpdatePositionLabel();
}

void CInspectDialog::OnPageShown() {
    ReadBuffer();
}

void CInspectDialog::OnShowAscii() {
    m_wndHex.SetShowAscii(m_btnShowAscii.isChecked(), true);
}

void CInspectDialog::OnReload() {
    ReadBuffer();
}

// Dragging only moves the label; the window is read when the move is complete (the thumb let
// go, or a key or click on the track).
void CInspectDialog::OnPositionChanged(int nValue) {
    m_nPositionMB = nValue;
    UpdatePositionLabel();
    if (m_wndPosition.isSliderDown())
        QToolTip::showText(QCursor::pos(), QString::number(nValue), &m_wndPosition);
    else
        ReadBuffer();
}

void CInspectDialog::OnPositionReleased() {
    m_nPositionMB = m_wndPosition.value();
    UpdatePositionLabel();
    ReadBuffer();
}

void CInspectDialog::OnCommit() {
    if (!m_transfer.IsIdle())
        return;
    COMMIT_REQUEST request;
    request.strDrive = Host() ? Host()->GetSelectedDrive().toStdString() : std::string();
    request.nMediumMB = m_nMediumMB;
    request.nPositionMB = m_nPositionMB;
    request.nBytes = RawWindowBytes(m_wndBufferSize.currentIndex());
    request.origin = m_viewOrigin;
    request.nViewBytes = m_wndHex.GetDataLength();
    // The bytes as they are when Commit is pressed; the view takes no input until the write ends.
    auto pView = std::make_shared<std::vector<uint8_t>>(m_wndHex.GetDataLength());
    m_wndHex.GetData(pView->data(), uint32_t(pView->size()));

    // The questions, the unmount, the open and the write all happen on the worker: any of them
    // may wait on the card for long, and the window must stay alive meanwhile.
    m_transfer.Start([this, request, pView](CPopupWork::CJob& job) -> CPageRun::Closing {
        PREPARED_COMMIT commit = PrepareCommit(request, job.Asker());
        if (!commit.Ready())
            return [this, strLog = commit.strLog] {
                if (!strLog.empty())
                    Log(QString::fromStdString(strLog));
            };
        job.Begin(QStringLiteral("Writing to media, please wait..."));
        const RawCommitResult eResult =
            WriteRawWindow(*commit.pDevice, commit.nOffset, pView->data(), pView->size(), commit.nBytes,
                           [&job](int nPercent) { job.SetPercent(nPercent); });
        commit.pDevice.reset();
        return [this, eResult, nOffset = commit.nOffset, nBytes = commit.nBytes] {
            if (eResult == RawCommitResult::ViewMismatch)
                return Log(QString::fromLatin1(kInspectLogCommitRefused));
            if (eResult != RawCommitResult::Written)
                return Log(QString::fromLatin1(kInspectLogWriteError));
            // The view holds exactly what was written, so it stays as it is: caret, selection and
            // scroll position where the user left them.
            Host()->AddLogLine(
                QString::fromStdString(FormatCommitLogLine(m_viewOrigin.strDrive, nOffset, nBytes)),
                CPageHost::LogInfo);
            Host()->NotifyDiskChanged();
        };
    });
}

void CInspectDialog::ReadBuffer() {
    if (!m_transfer.IsIdle())
        return;
    if (m_nMediumMB <= 0)
        return Log(QString::fromLatin1(kInspectLogEmptyDrive));
    const uint64_t nBytes = RawWindowBytes(m_wndBufferSize.currentIndex());
    const QString strDrive = Host() ? Host()->GetSelectedDrive() : QString();
    if (strDrive.isEmpty() || nBytes == 0)
        return Log(QString::fromLatin1(kInspectLogEmptyDrive));
    const std::string strDisk = strDrive.toStdString();
    const int nPositionMB = m_nPositionMB;
    const uint64_t nOffset = RawWindowOffset(uint64_t(std::max(0, nPositionMB)));
    auto pBuffer = std::make_shared<AlignedBuffer>(nBytes);
    if (pBuffer->empty())
        return Log(QString::fromLatin1(kInspectLogReadError));
    m_transfer.Start(
        [this, strDisk, nPositionMB, nOffset, nBytes, pBuffer](CPopupWork::CJob& job) -> CPageRun::Closing {
            int nErr = 0;
            auto pDevice = PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadOnly, nErr);
            if (!pDevice)
                return [this] { Log(QString::fromLatin1(kInspectLogOpenFailed)); };
            job.Begin(QStringLiteral("Reading from media, please wait..."));
            const bool bRead = ReadRawWindow(*pDevice, nOffset, pBuffer->data(), nBytes,
                                             [&job](int nPercent) { job.SetPercent(nPercent); });
            pDevice.reset();
            if (!bRead)
                return [this] { Log(QString::fromLatin1(kInspectLogReadError)); };
            return [this, strDisk, nPositionMB, nBytes, pBuffer] {
                m_wndHex.SetData(pBuffer->data(), uint32_t(nBytes), true);
                m_viewOrigin = {strDisk, nPositionMB, nBytes};
            };
        });
}

namespace {

// Keeps the user's keys, clicks and wheel turns from the widgets of one page while its transfer
// runs; message boxes and the popup are windows of their own and still take them. Unlike
// disabling the widgets, this leaves the focus where it was.
class CInputBlocker : public QObject {
  public:
    explicit CInputBlocker(QWidget* pPage) : m_pPage(pPage) { qApp->installEventFilter(this); }
    ~CInputBlocker() override { qApp->removeEventFilter(this); }

  protected:
    bool eventFilter(QObject* pObject, QEvent* pEvent) override {
        switch (pEvent->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
            break;
        default:
            return false;
        }
        auto* pWidget = qobject_cast<QWidget*>(pObject);
        return pWidget && (pWidget == m_pPage || m_pPage->isAncestorOf(pWidget));
    }

  private:
    QWidget* m_pPage;
};

} // namespace

void CInspectDialog::OnTransferState(ERunState eState) {
    // The window stays responsive during the transfer: the drive, the tab and closing are held
    // by the busy state, the page's own controls by the blocker, so nothing moves the window of
    // the disk under the bytes being read or written.
    if (eState == ERunState::Starting) {
        m_bOwnsBusy = Host() && !Host()->IsOperationInProgress();
        if (m_bOwnsBusy)
            Host()->SetOperationState(true);
        m_pBlocker = std::make_unique<CInputBlocker>(this);
    } else if (eState == ERunState::Finished) {
        // Whatever the transfer's outcome, the page takes input again before it is shown.
        m_pBlocker.reset();
        if (m_bOwnsBusy)
            Host()->SetOperationState(false);
        m_bOwnsBusy = false;
    }
}
