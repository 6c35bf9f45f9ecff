#pragma once

#include <QDialog>

// "About Vornik": the icon, "Vornik Version 1.2a" and OK.
class CAboutDlg : public QDialog {
    Q_OBJECT
  public:
    explicit CAboutDlg(QWidget* pParent = nullptr);
};
