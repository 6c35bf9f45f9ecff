#pragma once

#include "diagnose/TestOptions.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

class QLineEdit;

// Reads a whole number from 1 to 100 from an edit box. Otherwise it says so in a box, puts the
// focus back on the edit with its text selected, and returns false.
bool ReadCountFrom1To100(QWidget* pParent, QLineEdit* pEdit, int& nOut);

// The modal Options dialog of the Diagnose page. It edits copies of the eight options; the page
// copies them back (GetOptions) only when the dialog ends with Accepted.
class COptionDialog : public QDialog {
    Q_OBJECT
  public:
    COptionDialog(QWidget* pParent, const TEST_OPTIONS* pOptions);

    TEST_OPTIONS GetOptions() const;

    // Exchange values.
    int m_bQuickTest = 0;
    int m_bReadOnly = 0;
    int m_bWriteOnly = 0;
    int m_bVerify = 0;
    int m_bFormatAfterDone = 0;
    int m_nFormatType = 0;
    int m_bStopAtError = 0;
    unsigned m_nErrLimit = 50;

    // Controls, named for tests.
    QCheckBox* m_pQuickTest = nullptr;
    QCheckBox* m_pReadOnly = nullptr;
    QCheckBox* m_pWriteOnly = nullptr;
    QCheckBox* m_pVerify = nullptr;
    QCheckBox* m_pFormatAfterDone = nullptr;
    QComboBox* m_pFormatType = nullptr;
    QCheckBox* m_pStopAtError = nullptr;
    QLineEdit* m_editLimit = nullptr;
    QLabel* m_staticLimit = nullptr;
    QLabel* m_staticErrors = nullptr;
    QWidget* m_spinLimit = nullptr;
    QPushButton* m_pOk = nullptr;
    QPushButton* m_pCancel = nullptr;

    // Moves values between the exchange members and the controls; false (after the range prompt)
    // when the limit is not a number in 1..100.
    bool UpdateData(bool bSaveAndValidate);
    void ShowLimitControls();

  public slots:
    void accept() override;

  private slots:
    void OnStopWhenError();

  private:
    void StepLimit(int nDelta);
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

    const TEST_OPTIONS* m_pOptions;
};
