/*
 * Lets the user edit a copy of the test options and checks the error limit before accepting them.
 * Values pass through the exchange members: the constructor fills these from the caller's options,
 * UpdateData(false) shows them in the controls and UpdateData(true) reads them back. OK closes the
 * dialog only if that reading succeeds, after which GetOptions returns the members. The arrow
 * buttons and the Up and Down keys share StepLimit, which changes only the text of the limit box.
 */
#include "diagnose/COptionDialog.h"

#include "ui/DialogUnits.h"
#include "ui/MessageBox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

// Spaces around the number are ignored, so " 42 " gives 42, while an empty box, "1.5" and "101"
// are refused. On refusal nOut keeps its old value. The focus is set after the message box has
// closed, so that it ends up on the edit.
bool ReadCountFrom1To100(QWidget* pParent, QLineEdit* pEdit, int& nOut) {
    bool bOk = false;
    const int n = pEdit->text().trimmed().toInt(&bOk);
    if (!bOk || n < 1 || n > 100) {
        ShowMessageBox(pParent, QStringLiteral("Please enter an integer between 1 and 100."),
                       QStringLiteral("Vornik"), QMessageBox::Warning);
        pEdit->setFocus();
        pEdit->selectAll();
        return false;
    }
    nOut = n;
    return true;
}

// With a null pOptions the members keep the defaults from the class, such as a limit of 50.
COptionDialog::COptionDialog(QWidget* pParent, const TEST_OPTIONS* pOptions)
    : QDialog(pParent), m_pOptions(pOptions) {
    setWindowTitle(QStringLiteral("Options"));
    // The controls are placed by hand inside this area of 281 by 105 units, so a new one needs a
    // free rectangle of its own.
    setFixedSize(DialogUnitRect(this, 0, 0, 281, 105).size());

    m_pOk = new QPushButton(QStringLiteral("OK"), this);
    m_pOk->setGeometry(DialogUnitRect(this, 224, 7, 50, 14));
    m_pOk->setDefault(true);
    m_pCancel = new QPushButton(QStringLiteral("Cancel"), this);
    m_pCancel->setGeometry(DialogUnitRect(this, 224, 24, 50, 14));
    auto* pLabel = new QLabel(QStringLiteral("Options:"), this);
    pLabel->setGeometry(DialogUnitRect(this, 7, 7, 44, 12));

    auto MakeCheck = [this](const char* pszText, QRect r) {
        auto* p = new QCheckBox(QString::fromLatin1(pszText), this);
        p->setGeometry(r);
        return p;
    };
    m_pQuickTest = MakeCheck("Quick test", DialogUnitRect(this, 31, 21, 51, 13));
    m_pReadOnly = MakeCheck("Read test only", DialogUnitRect(this, 31, 35, 65, 13));
    m_pWriteOnly = MakeCheck("Write test only", DialogUnitRect(this, 31, 50, 65, 13));
    m_pVerify = MakeCheck("Verify written data", DialogUnitRect(this, 31, 65, 81, 13));
    m_pFormatAfterDone = MakeCheck("Format after done", DialogUnitRect(this, 31, 80, 79, 13));
    m_pFormatType = new QComboBox(this);
    m_pFormatType->addItems({QStringLiteral("FAT16"), QStringLiteral("FAT32")});
    m_pFormatType->setGeometry(DialogUnitRect(this, 160, 80, 50, 13));
    m_pFormatType->hide(); // kept and stored only: the Format dialog asks for the file system
    auto* pFormatAs = new QLabel(QStringLiteral("Format as:"), this);
    pFormatAs->setGeometry(DialogUnitRect(this, 113, 81, 40, 10));
    pFormatAs->hide();
    m_pStopAtError = MakeCheck("Stop when error occurs", DialogUnitRect(this, 114, 20, 89, 13));
    m_staticLimit = new QLabel(QStringLiteral("Limit:"), this);
    m_staticLimit->setGeometry(DialogUnitRect(this, 121, 39, 20, 11));
    m_editLimit = new QLineEdit(this);
    m_editLimit->setGeometry(DialogUnitRect(this, 142, 39, 19, 13));
    // The filter lets the dialog see the Up and Down keys before the edit box does (eventFilter).
    m_editLimit->installEventFilter(this);
    m_spinLimit = new QWidget(this);
    // Starts at 161, exactly where the edit box ends (142 + 19), so box and arrows look like one
    // spin control.
    m_spinLimit->setGeometry(DialogUnitRect(this, 161, 39, 11, 13));
    auto* pSpinLayout = new QVBoxLayout(m_spinLimit);
    pSpinLayout->setContentsMargins(0, 0, 0, 0);
    pSpinLayout->setSpacing(0);
    auto* pUp = new QToolButton(m_spinLimit);
    pUp->setArrowType(Qt::UpArrow);
    auto* pDown = new QToolButton(m_spinLimit);
    pDown->setArrowType(Qt::DownArrow);
    // The expanding policy makes the two arrows share the height, and auto-repeat sends clicked
    // again and again while one is held down, so the limit keeps stepping.
    for (QToolButton* p : {pUp, pDown}) {
        p->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        p->setAutoRepeat(true);
        pSpinLayout->addWidget(p);
    }
    m_staticErrors = new QLabel(QStringLiteral("errors"), this);
    m_staticErrors->setGeometry(DialogUnitRect(this, 176, 39, 24, 11));

    connect(pUp, &QToolButton::clicked, this, [this] { StepLimit(1); });
    connect(pDown, &QToolButton::clicked, this, [this] { StepLimit(-1); });
    connect(m_pOk, &QPushButton::clicked, this, &COptionDialog::accept);
    connect(m_pCancel, &QPushButton::clicked, this, &COptionDialog::reject);
    // This must be clicked and not toggled: setChecked does not send clicked. With toggled,
    // UpdateData(false) would start a read-back while the limit box is still empty, and the range
    // prompt would appear as the dialog opens.
    connect(m_pStopAtError, &QCheckBox::clicked, this, &COptionDialog::OnStopWhenError);

    if (m_pOptions) {
        m_bQuickTest = m_pOptions->bQuickTest;
        m_bReadOnly = m_pOptions->bReadOnly;
        m_bWriteOnly = m_pOptions->bWriteOnly;
        m_bVerify = m_pOptions->bVerify;
        m_bFormatAfterDone = m_pOptions->bFormatAfterDone;
        m_nFormatType = m_pOptions->nFormatType;
        m_bStopAtError = m_pOptions->bStopAtError;
        m_nErrLimit = m_pOptions->nErrLimit;
    }
    // The controls must be filled from the members first; ShowLimitControls then goes by
    // m_bStopAtError.
    UpdateData(false);
    ShowLimitControls();
}

// Reads the members and not the controls, so it reflects the last UpdateData(true). Clicking the
// stop box also updates the members, so they may have changed even if the dialog is then
// cancelled.
TEST_OPTIONS COptionDialog::GetOptions() const {
    TEST_OPTIONS o;
    o.bQuickTest = m_bQuickTest;
    o.bReadOnly = m_bReadOnly;
    o.bWriteOnly = m_bWriteOnly;
    o.bVerify = m_bVerify;
    o.bStopAtError = m_bStopAtError;
    o.bFormatAfterDone = m_bFormatAfterDone;
    o.nFormatType = m_nFormatType;
    o.nErrLimit = m_nErrLimit;
    return o;
}

bool COptionDialog::UpdateData(bool bSaveAndValidate) {
    if (!bSaveAndValidate) {
        // Only the value 1 counts as set: a 2 would show as unchecked and be read back as 0. In
        // the same way, any format type other than 0 shows as FAT32 and comes back as 1.
        m_pQuickTest->setChecked(m_bQuickTest == 1);
        m_pReadOnly->setChecked(m_bReadOnly == 1);
        m_pWriteOnly->setChecked(m_bWriteOnly == 1);
        m_pVerify->setChecked(m_bVerify == 1);
        m_pFormatAfterDone->setChecked(m_bFormatAfterDone == 1);
        m_pFormatType->setCurrentIndex(m_nFormatType == 0 ? 0 : 1);
        m_pStopAtError->setChecked(m_bStopAtError == 1);
        m_editLimit->setText(QString::number(m_nErrLimit));
        return true;
    }
    m_bQuickTest = m_pQuickTest->isChecked() ? 1 : 0;
    m_bReadOnly = m_pReadOnly->isChecked() ? 1 : 0;
    m_bWriteOnly = m_pWriteOnly->isChecked() ? 1 : 0;
    m_bVerify = m_pVerify->isChecked() ? 1 : 0;
    m_bFormatAfterDone = m_pFormatAfterDone->isChecked() ? 1 : 0;
    m_nFormatType = m_pFormatType->currentIndex();
    m_bStopAtError = m_pStopAtError->isChecked() ? 1 : 0;
    // The limit is read last. If it is refused, the other options are already stored and
    // m_nErrLimit keeps its previous value.
    int nLimit = 0;
    if (!ReadCountFrom1To100(this, m_editLimit, nLimit))
        return false;
    m_nErrLimit = static_cast<unsigned>(nLimit);
    return true;
}

void COptionDialog::ShowLimitControls() {
    const bool bShow = m_bStopAtError != 1;
    // The casts give the list a single element type, QWidget*, without which the loop could not
    // deduce it.
    for (QWidget* p : {static_cast<QWidget*>(m_staticErrors), static_cast<QWidget*>(m_editLimit),
                       static_cast<QWidget*>(m_staticLimit), m_spinLimit})
        p->setVisible(bShow);
}

// By the time clicked arrives the box has its new state, so the members are brought up to date
// before the limit row is shown or hidden.
void COptionDialog::OnStopWhenError() {
    UpdateData(true); // the box is read before the limit, so a refused limit does not hide this
    ShowLimitControls();
}

// After a refused limit the dialog stays open, with the limit text selected for retyping.
void COptionDialog::accept() {
    if (UpdateData(true))
        QDialog::accept();
}

// Text that is not a number falls back to the stored limit: "abc" with 50 stored becomes 51 on a
// step up. The result is held within 1 to 100, so 100 stays at 100 on a step up and a typed 250
// becomes 100 on a step down. m_nErrLimit itself changes only with the next successful
// UpdateData(true).
void COptionDialog::StepLimit(int nDelta) {
    bool bOk = false;
    int n = m_editLimit->text().trimmed().toInt(&bOk);
    if (!bOk)
        n = static_cast<int>(m_nErrLimit);
    n = std::clamp(n + nDelta, 1, 100);
    m_editLimit->setText(QString::number(n));
}

bool COptionDialog::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (pWatched == m_editLimit && pEvent->type() == QEvent::KeyPress) {
        int nKey = static_cast<QKeyEvent*>(pEvent)->key();
        if (nKey == Qt::Key_Up || nKey == Qt::Key_Down) {
            StepLimit(nKey == Qt::Key_Up ? 1 : -1);
            // Returning true consumes the key, so the edit box does not handle it as well. Other
            // keys and events take the normal path.
            return true;
        }
    }
    return QDialog::eventFilter(pWatched, pEvent);
}
