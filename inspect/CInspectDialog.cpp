#include "inspect/CInspectDialog.h"

#include "device/DeviceQuery.h"
#include "device/Mounts.h"
#include "device/PosixBlockDevice.h"
#include "inspect/RawWindow.h"
#include "ui/CBoxAsker.h"
#include "ui/CPageHost.h"
#include "ui/CProgressPopup.h"
#include "ui/MessageBox.h"

#include <QCursor>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QToolTip>
#include <QVBoxLayout>

CInspectDialog::CInspectDialog(CPageHost* pHost, QWidget* pParent) : CPageBase(pHost, pParent) {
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
    COMMIT_REQUEST request;
    request.strDrive = Host() ? Host()->GetSelectedDrive().toStdString() : std::string();
    request.nMediumMB = m_nMediumMB;
    request.nPositionMB = m_nPositionMB;
    request.nBytes = RawWindowBytes(m_wndBufferSize.currentIndex());
    request.origin = m_viewOrigin;
    request.nViewBytes = m_wndHex.GetDataLength();
    CBoxAsker asker(this);
    PREPARED_COMMIT commit = PrepareCommit(request, asker);
    if (!commit.Ready()) {
        if (!commit.strLog.empty())
            Log(QString::fromStdString(commit.strLog));
        return;
    }
    WriteBuffer(std::move(commit));
}

void CInspectDialog::ReadBuffer() {
    if (m_nMediumMB <= 0)
        return Log(QString::fromLatin1(kInspectLogEmptyDrive));
    const uint64_t nBytes = RawWindowBytes(m_wndBufferSize.currentIndex());
    const QString strDrive = Host() ? Host()->GetSelectedDrive() : QString();
    if (strDrive.isEmpty() || nBytes == 0)
        return Log(QString::fromLatin1(kInspectLogEmptyDrive));
    int nErr = 0;
    auto pDevice = PosixBlockDevice::Open(strDrive.toStdString(), PosixBlockDevice::ReadOnly, nErr);
    if (!pDevice)
        return Log(QString::fromLatin1(kInspectLogOpenFailed));
    AlignedBuffer buffer(nBytes);
    if (buffer.empty())
        return Log(QString::fromLatin1(kInspectLogReadError));
    bool bOk;
    {
        CProgressPopup popup(window(), QStringLiteral("Accessing media"), false);
        popup.CenterOver(this);
        popup.SetMessage(QStringLiteral("Reading from media, please wait..."));
        popup.ShowPopup();
        bOk = ReadRawWindow(*pDevice, RawWindowOffset(uint64_t(std::max(0, m_nPositionMB))), buffer.data(),
                            nBytes, [&](int nPercent) { popup.SetPosition(nPercent); });
        popup.DestroyWindow();
    }
    pDevice.reset();
    if (!bOk)
        return Log(QString::fromLatin1(kInspectLogReadError));
    m_wndHex.SetData(buffer.data(), uint32_t(nBytes), true);
    m_viewOrigin = {strDrive.toStdString(), m_nPositionMB, nBytes};
}

void CInspectDialog::WriteBuffer(PREPARED_COMMIT commit) {
    const uint64_t nBytes = commit.nBytes;
    auto pDevice = std::move(commit.pDevice);
    std::vector<uint8_t> view(m_wndHex.GetDataLength());
    m_wndHex.GetData(view.data(), uint32_t(view.size()));
    RawCommitResult eResult;
    {
        CProgressPopup popup(window(), QStringLiteral("Accessing media"), false);
        popup.CenterOver(this);
        popup.SetMessage(QStringLiteral("Writing to media, please wait..."));
        popup.ShowPopup();
        eResult = WriteRawWindow(*pDevice, commit.nOffset, view.data(), view.size(), nBytes,
                                 [&](int nPercent) { popup.SetPosition(nPercent); });
        popup.DestroyWindow();
    }
    pDevice.reset();
    if (eResult == RawCommitResult::ViewMismatch)
        return Log(QString::fromLatin1(kInspectLogCommitRefused));
    if (eResult != RawCommitResult::Written)
        return Log(QString::fromLatin1(kInspectLogWriteError));
    // The view holds exactly what was written, so it stays as it is: caret, selection and
    // scroll position where the user left them.
    Host()->AddLogLine(
        QString::fromStdString(FormatCommitLogLine(m_viewOrigin.strDrive, commit.nOffset, nBytes)),
        CPageHost::LogInfo);
    Host()->NotifyDiskChanged();
}
