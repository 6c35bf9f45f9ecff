#include "app/CVornikApp.h"

#include "app/CVornikDlg.h"
#include "app/DemoCard.h"
#include "ui/CFileOpener.h"

#include <QCoreApplication>
#include <QDesktopServices>

CVornikApp theApp;

int CVornikApp::InitInstance(const VORNIK_OPTIONS& options) {
    QCoreApplication::setOrganizationName(QStringLiteral("Vornik"));
    QCoreApplication::setApplicationName(QStringLiteral("Vornik"));

    CVornikDlg dlg;
    m_pMainDlg = &dlg;
    // Every file the program hands to the desktop (the manual, a preview) goes through one
    // opener, which tells the user when the program for it fails.
    CFileOpener opener(&dlg);
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "Open");
    SetUpMainDlg(dlg, options);
    const int nResult = dlg.exec();
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    m_pMainDlg = nullptr;
    return nResult;
}

void CVornikApp::SetUpMainDlg(CVornikDlg& dlg, const VORNIK_OPTIONS& options) {
    QString strDemoPath;
    QString strDemoError;
    if (options.bDemo && !EnsureDemoCard(strDemoPath, strDemoError))
        strDemoPath.clear();
    // The first drive named is the one the user means to work on; the demo card only joins them.
    QStringList drives = options.drives;
    if (!strDemoPath.isEmpty())
        drives.append(strDemoPath);
    for (auto it = drives.crbegin(); it != drives.crend(); ++it)
        dlg.m_cmbDrive.AddExplicitDrive(*it);
    dlg.InitDialog();
    if (options.bDemo && strDemoPath.isEmpty())
        dlg.AddLogLine(QStringLiteral("Demo card not available: %1").arg(strDemoError), 2);
    if (!options.bDemo && options.bDemoWhenEmpty && dlg.m_cmbDrive.count() == 0)
        dlg.OfferDemoCard();
}
