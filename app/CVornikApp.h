#pragma once

#include <QStringList>

class CVornikDlg;

// What the command line asked for.
struct VORNIK_OPTIONS {
    QStringList drives;         // devices or image files to offer first, in this order
    bool bDemo = false;         // offer (and first create) the demo card image
    bool bDemoWhenEmpty = true; // offer the demo card when no drive is found at all
};

// The process: owns the main window while it runs and the busy flag every page consults.
class CVornikApp {
  public:
    CVornikApp() = default;
    CVornikApp(const CVornikApp&) = delete;
    CVornikApp& operator=(const CVornikApp&) = delete;

    // Creates the main window, runs it modally and returns when it has been closed. The window
    // is deleted before returning, while the Qt application object still exists.
    int InitInstance(const VORNIK_OPTIONS& options);
    // Fills the window's drive list as the command line asked (named drives first, the first
    // of them selected; the demo card after them) and initialises the window.
    void SetUpMainDlg(CVornikDlg& dlg, const VORNIK_OPTIONS& options);
    CVornikDlg* GetMainDlg() const { return m_pMainDlg; }

    // 1 while a page of any card runs a long operation, or the window is held; written only by
    // CVornikDlg.
    int m_bOperationInProgress = 0;
    CVornikDlg* m_pMainDlg = nullptr;
};

extern CVornikApp theApp;
