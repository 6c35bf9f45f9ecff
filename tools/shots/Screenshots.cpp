// Pictures of every page and dialog, at the window's default size and at its smallest, to look
// for cut-off text:
//
//   vornik-screenshots OUTDIR [DEVICE-OR-IMAGE...]
//
// Runs with any Qt platform (QT_QPA_PLATFORM=offscreen needs no display). The window is set up
// as `vornik --demo` sets it up, with the configuration and cache folders in a temporary folder.
#include "app/CAboutDlg.h"
#include "app/CCardPages.h"
#include "app/CVornikApp.h"
#include "app/CVornikDlg.h"
#include "capacity/CapacityRecord.h"
#include "device/DeviceQuery.h"
#include "diagnose/CFormatDialog.h"
#include "diagnose/COptionDialog.h"
#include "ui/CProgressPopup.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

void Settle(int nMs = 150) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < nMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

// The widest text a window's title bar has to hold next to its buttons.
void ReportTitle(QTextStream& out, const QWidget& w) {
    const int nNeed =
        QFontMetrics(QApplication::font("QMdiSubWindowTitleBar")).horizontalAdvance(w.windowTitle());
    out << "title \"" << w.windowTitle() << "\": " << nNeed << " px of text in a window " << w.width()
        << " px wide\n";
}

} // namespace

int main(int argc, char* argv[]) {
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + "/cache").toLocal8Bit());
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vornik"));
    QCoreApplication::setApplicationName(QStringLiteral("Vornik"));
    if (argc < 2) {
        std::fprintf(stderr, "usage: vornik-screenshots OUTDIR [DEVICE-OR-IMAGE...]\n");
        return 2;
    }
    const QString strOut = QString::fromLocal8Bit(argv[1]);
    QDir().mkpath(strOut);
    QTextStream out(stdout);
    auto Shoot = [&](QWidget& w, const QString& strName) {
        Settle();
        w.grab().save(strOut + "/" + strName + ".png");
        out << strName << ": " << w.width() << "x" << w.height() << "\n";
    };

    VORNIK_OPTIONS options;
    for (int i = 2; i < argc; ++i)
        options.drives << QString::fromLocal8Bit(argv[i]);
    options.bDemo = true;
    // The first drive named has a fake-capacity verdict, so the Report shows its longest lines.
    if (!options.drives.isEmpty()) {
        const std::string strDisk = GetWholeDisk(options.drives.front().toStdString());
        VERDICT verdict;
        verdict.nClaimedBytes = GetDiskLength(strDisk);
        verdict.bCapacityChecked = true;
        verdict.eFake = EFakeKind::Wraparound;
        verdict.nRealBytes = verdict.nClaimedBytes / 4;
        RecordCapacityResult(strDisk, verdict, ECapacityMethod::Probe);
    }
    CVornikDlg dlg;
    theApp.SetUpMainDlg(dlg, options);
    dlg.show();
    Settle(400);
    const QSize sizeDefault = dlg.size();
    for (int i = 0; i < dlg.m_tabPages.count(); ++i) {
        const QWidget* pPage = dlg.m_tabPages.GetPage(i);
        out << "page " << dlg.m_tabPages.tabText(i) << " needs at least " << pPage->minimumSizeHint().width()
            << "x" << pPage->minimumSizeHint().height() << "\n";
    }
    out << "log needs at least " << dlg.m_listLog.minimumSizeHint().height() << " px\n";
    const QSize sizeSmallest = dlg.minimumSizeHint().expandedTo(dlg.minimumSize());
    for (const auto& [strTag, size] : {std::pair{QStringLiteral("default"), sizeDefault},
                                       std::pair{QStringLiteral("smallest"), sizeSmallest}}) {
        dlg.resize(size);
        for (int i = 0; i < dlg.m_tabPages.count(); ++i) {
            dlg.m_tabPages.setCurrentIndex(i);
            Shoot(dlg, QStringLiteral("%1-%2-%3").arg(strTag).arg(i).arg(dlg.m_tabPages.tabText(i)));
            // A text that scrolls is also shown at its end.
            for (QPlainTextEdit* pEdit : dlg.m_tabPages.GetPage(i)->findChildren<QPlainTextEdit*>()) {
                pEdit->verticalScrollBar()->setValue(pEdit->verticalScrollBar()->maximum());
                Shoot(dlg, QStringLiteral("%1-%2-%3-end").arg(strTag).arg(i).arg(dlg.m_tabPages.tabText(i)));
            }
        }
    }
    dlg.resize(sizeDefault);
    dlg.m_tabPages.setCurrentIndex(0);
    // Where the keyboard is: every Tab stop of the window once, as Tab reaches it.
    dlg.activateWindow();
    Settle();
    dlg.m_cmbDrive.setFocus(Qt::TabFocusReason);
    for (int i = 0; i < 20; ++i) {
        QWidget* pFocus = QApplication::focusWidget();
        if (!pFocus || (i > 0 && pFocus == &dlg.m_cmbDrive))
            break;
        Shoot(dlg, QStringLiteral("focus-%1-%2")
                       .arg(i, 2, 10, QLatin1Char('0'))
                       .arg(pFocus->metaObject()->className()));
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
        QApplication::sendEvent(pFocus, &press);
    }
    QStringList log;
    for (int i = 0; i < dlg.m_listLog.topLevelItemCount(); ++i)
        out << "log: " << dlg.m_listLog.topLevelItem(i)->text(1) << "\n";

    // The window as a station: the first card's run found it fake, a run goes on on the second,
    // which is shown; the selector's open list marks both.
    if (dlg.m_cmbDrive.count() >= 2) {
        CCardPages* pFirst = dlg.ShownCard();
        pFirst->SetOperationState(true);
        VERDICT verdict;
        verdict.eFake = EFakeKind::Wraparound;
        pFirst->ReportVerdict(verdict);
        pFirst->SetOperationState(false);
        dlg.m_cmbDrive.setCurrentIndex(1);
        emit dlg.m_cmbDrive.activated(1);
        Settle();
        CCardPages* pSecond = dlg.ShownCard();
        pSecond->SetOperationState(true);
        Shoot(dlg, QStringLiteral("station"));
        dlg.resize(sizeSmallest);
        Shoot(dlg, QStringLiteral("station-smallest"));
        dlg.resize(sizeDefault);
        dlg.m_cmbDrive.showPopup();
        Settle();
        Shoot(*dlg.m_cmbDrive.view()->window(), QStringLiteral("station-list"));
        dlg.m_cmbDrive.hidePopup();
        pSecond->SetOperationState(false);
    }

    CAboutDlg about(&dlg);
    about.show();
    Shoot(about, QStringLiteral("about"));
    CFormatDialog format(&dlg, QStringLiteral("/dev/loop1"), 1);
    format.show();
    Shoot(format, QStringLiteral("format"));
    ReportTitle(out, format);
    TEST_OPTIONS opts;
    COptionDialog options_(&dlg, &opts);
    options_.show();
    Shoot(options_, QStringLiteral("options"));
    {
        CProgressPopup popup(&dlg, QStringLiteral("Capacity check"), false);
        popup.SetMessage(QStringLiteral("Writing test blocks...\nElapsed 0:02:13, remaining about 0:05:40"));
        popup.SetPosition(37);
        Shoot(popup, QStringLiteral("capacity-popup"));
    }
    return 0;
}
