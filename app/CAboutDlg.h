#pragma once

#include <QDialog>

// "About Vornik": the icon, "Vornik Version <the version --version prints>" and OK.
class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* pParent = nullptr);
};
