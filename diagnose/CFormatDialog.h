#pragma once

#include "ui/CPageRun.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

// Vornik's own Format dialog: file system FAT16 or FAT32, quick or full, then Start formats the
// disk (FormatDisk) after one confirmation. The format runs on a worker (one run, ui/CPageRun.h):
// meanwhile the dialog stays painted, its buttons are off and it does not close; it ends with the
// FORMAT_* outcome as its result once the worker has returned.
class CFormatDialog : public QDialog {
    Q_OBJECT
  public:
    CFormatDialog(QWidget* pParent, const QString& strDrive, int nFormatType);
    ~CFormatDialog() override;

    QComboBox* m_pFileSystem = nullptr;
    QCheckBox* m_pQuick = nullptr;
    QPushButton* m_pStart = nullptr;
    QPushButton* m_pClose = nullptr;
    QLabel* m_pStatus = nullptr;

    int Outcome() const { return m_nOutcome; }
    bool IsFormatting() const { return !m_run.IsIdle(); }
    // Esc and the close box: refused while the format runs.
    void reject() override;

  private slots:
    void OnStartFormat();

  private:
    QString m_strDrive;
    int m_nOutcome;
    CPageRun m_run; // last: its closing words use the dialog
};

// Runs the dialog modally and returns FORMAT_DONE, FORMAT_ERROR, FORMAT_CANCEL or FORMAT_NOFORMAT.
int RunFormatDialog(QWidget* pParent, const QString& strDrive, int nFormatType);

// Tests answer the dialog through this seam: with a handler set, it is called with the dialog
// (already filled) instead of showing it, and returns the outcome.
using FormatDialogHandler = std::function<int(CFormatDialog&)>;
FormatDialogHandler SetFormatDialogHandler(FormatDialogHandler fn);
