// "Save certificate..." on the Report page: the certificate of what this run of the program
// measured on the selected card, as a PDF and an HTML page whose facts carry their hash; and a
// plain refusal when nothing was measured on it. The Diagnose and Speed pages leave their
// results for it when their runs end, filed under the card, not its node.
#include "check/Certificate.h"
#include "check/SessionResults.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/CCardDiagDialog.h"
#include "report/CTechReportDlg.h"
#include "speed/CCardSpeedDlg.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/QtPageTest.h"
#include "tests/support/TestUtil.h"

#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

#include <fstream>
#include <iterator>

namespace {

std::string ReadFile(const std::string& strPath) {
    std::ifstream f(strPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// The facts block of a saved certificate, checked against the hash the page states: the HTML
// and the PDF text both carry that hash. Empty when something does not hold (the test then fails
// on its QVERIFYs).
std::string CheckedFacts(const std::string& strHtml, const std::string& strPdf) {
    const std::string strOpen = "<pre id=\"facts\">";
    const size_t nFrom = strHtml.find(strOpen);
    if (nFrom == std::string::npos)
        return {};
    const size_t nBegin = nFrom + strOpen.size();
    const std::string strFacts = strHtml.substr(nBegin, strHtml.find("</pre>", nBegin) - nBegin);
    if (strFacts.find('&') != std::string::npos) // nothing here to unescape
        return {};
    const std::string strHash = Sha256Hex(strFacts);
    if (strHtml.find("SHA-256 of the facts: <b><code>" + strHash + "</code></b>") == std::string::npos)
        return {};
    std::string strText;
    if (RunCommand({"pdftotext", "-layout", strPdf, "-"}, &strText) != 0 ||
        strText.find(strHash) == std::string::npos)
        return {};
    return strFacts;
}

// The value of one "label: value" line of the facts.
std::string Fact(const std::string& strFacts, const std::string& strLabel) {
    const size_t n = strFacts.find("\n" + strLabel + ": ");
    if (n == std::string::npos)
        return "(no " + strLabel + ")";
    const size_t nBegin = n + strLabel.size() + 3;
    return strFacts.substr(nBegin, strFacts.find('\n', nBegin) - nBegin);
}

} // namespace

class CCertificatePageTest : public QObject {
    Q_OBJECT
  private slots:
    void savesTheCertificateOfThisSessionsResult() {
        CTempDir dir;
        const std::string strImage = dir.File("card.img");
        QVERIFY(MakeSparseFile(strImage, 64ull << 20));
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(strImage);
        CTechReportDlg page(&host);
        CBoxAnswerer boxes;
        const QString strPdf = QString::fromStdString(dir.File("cert.pdf"));

        // Nothing measured yet: said, and nothing written.
        ClearSessionResults();
        QVERIFY(!page.SaveCertificate(strPdf));
        QCOMPARE(boxes.m_texts.size(), 1);
        QVERIFY2(boxes.m_texts[0].startsWith(QStringLiteral("Nothing has been measured on the card in ")),
                 qPrintable(boxes.m_texts[0]));
        QVERIFY(!QFileInfo::exists(strPdf));

        // A probe of this session found a wraparound card of 16 MiB.
        VERDICT v;
        v.nClaimedBytes = 64ull << 20;
        v.bCapacityChecked = true;
        v.eFake = EFakeKind::Wraparound;
        v.nRealBytes = 16ull << 20;
        v.nAliasedToSector = 0;
        {
            int nErrno = 0;
            const auto pDev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadOnly, nErrno);
            QVERIFY(pDev);
            RecordCapacitySession(strImage, *pDev, v);
        }
        QVERIFY2(page.SaveCertificate(strPdf), qPrintable(boxes.m_texts.join('\n')));
        const std::string strHtml = ReadFile(dir.File("cert.html"));
        QVERIFY2(strHtml.find("Verified capacity</b></td><td>16.0 MiB (16777216 bytes): fake capacity") !=
                     std::string::npos,
                 strHtml.c_str());
        QVERIFY(strHtml.find("capacity probe in this session of the window") != std::string::npos);
        // The hash the page shows is the one of the facts it holds.
        const size_t nFrom = strHtml.find("<pre id=\"facts\">") + std::strlen("<pre id=\"facts\">");
        const std::string strFacts = strHtml.substr(nFrom, strHtml.find("</pre>", nFrom) - nFrom);
        QVERIFY(strFacts.find('&') == std::string::npos); // nothing here to unescape
        const std::string strHash = Sha256Hex(strFacts);
        QVERIFY(strHtml.find("SHA-256 of the facts: <b><code>" + strHash + "</code></b>") !=
                std::string::npos);
        std::string strText;
        QCOMPARE(RunCommand({"pdftotext", "-layout", strPdf.toStdString(), "-"}, &strText), 0);
        QVERIFY2(strText.find(strHash) != std::string::npos, strText.c_str());
        QVERIFY2(strText.find("16777216 bytes") != std::string::npos, strText.c_str());
        QVERIFY2(host.m_log.last().contains(QString::fromStdString(strHash)),
                 qPrintable(host.m_log.join('\n')));
    }

    // A surface test on the Diagnose page and a speed run on the Speed page, on a loop device,
    // both reach the certificate of the card: its capacity, ranges and slow regions from the
    // one, its figures and classes from the other. The card keeps them under another loop node;
    // another image of the same size in the node does not get them.
    void surfaceTestAndSpeedRunReachTheCertificate() {
        VORNIK_QREQUIRE(LoopUnavailableReason());
        CTempDir dir;
        const QByteArray strOldConfig = qgetenv("XDG_CONFIG_HOME"), strOldCache = qgetenv("XDG_CACHE_HOME");
        qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(dir.Path() + "/config"));
        qputenv("XDG_CACHE_HOME", QByteArray::fromStdString(dir.Path() + "/cache"));
        const std::string strImage = dir.File("card.img"), strOther = dir.File("other.img");
        QVERIFY(MakeSparseFile(strImage, 40ull << 20));
        QVERIFY(MakeSparseFile(strOther, 40ull << 20));
        ClearSessionResults();
        CLoopDevice loop;
        QVERIFY2(loop.Attach(strImage), loop.Error().c_str());
        CFakeHost host;
        host.m_strDrive = QString::fromStdString(loop.Node());
        CBoxAnswerer boxes; // yes to erasing the card, OK to the closing boxes
        {
            CCardDiagDialog diag(&host);
            const int nAddress = diag.m_comboPattern->findText(QStringLiteral("ADDRESS"));
            QVERIFY(nAddress >= 0);
            diag.m_comboPattern->setCurrentIndex(nAddress);
            QTest::mouseClick(diag.m_btnStart, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(!diag.IsRunning(), 120000);
        }
        QVERIFY2(host.m_log.contains(QStringLiteral("Test finished.")), qPrintable(host.m_log.join('\n')));
        {
            CCardSpeedDlg speed(&host);
            speed.m_packetBudget.dMinSeconds = 0.01;
            speed.PostDriveChanged();
            QCoreApplication::processEvents();
            speed.m_chkDirect.setChecked(true);
            speed.OnForceDirectAccess();
            speed.m_chkClasses.setChecked(true);
            speed.m_randomIo.dSecondsPerTest = 0.05;
            speed.OnStart();
            QTRY_VERIFY_WITH_TIMEOUT(!speed.IsRunning(), 120000);
        }
        QCOMPARE(host.m_log.last(), QStringLiteral("Speed test finished."));

        // The same card under another node.
        loop.Detach();
        CLoopDevice other, again;
        QVERIFY2(other.Attach(strOther), other.Error().c_str());
        QVERIFY2(again.Attach(strImage), again.Error().c_str());
        CTechReportDlg report(&host);
        host.m_strDrive = QString::fromStdString(again.Node());
        const std::string strPdf = dir.File("cert.pdf");
        QVERIFY2(report.SaveCertificate(QString::fromStdString(strPdf)),
                 qPrintable(boxes.m_texts.join('\n')));
        const std::string strFacts = CheckedFacts(ReadFile(dir.File("cert.html")), strPdf);
        QVERIFY2(!strFacts.empty(), ReadFile(dir.File("cert.html")).c_str());
        const std::vector<std::pair<std::string, std::string>> expected = {
            {"Verified capacity", "40.0 MiB: holds what it claims"},
            {"Bad ranges", "none found"},
            {"Unstable ranges", "none found"},
            {"Tests run", "surface test erasing the card in this session of the window, speed test"},
        };
        for (const auto& [strLabel, strValue] : expected)
            QVERIFY2(Fact(strFacts, strLabel) == strValue, strFacts.c_str());
        QVERIFY2(Fact(strFacts, "Verdict").rfind("genuine: No errors", 0) == 0, strFacts.c_str());
        for (const char* pszLabel : {"Read speed", "Write speed", "Sustained sequential write"})
            QVERIFY2(Fact(strFacts, pszLabel).find(" MB/s (MB = ") != std::string::npos, strFacts.c_str());
        // Every class was judged: each one is either met or missed.
        const std::string strJudged =
            Fact(strFacts, "Classes the figures meet") + "; " + Fact(strFacts, "Classes the figures miss");
        for (const char* pszClass : {"C10", "U3", "V90", "A2"})
            QVERIFY2(strJudged.find(pszClass) != std::string::npos, strFacts.c_str());
        QVERIFY2(Fact(strFacts, "Slow regions").find("not timed") == std::string::npos, strFacts.c_str());

        host.m_strDrive = QString::fromStdString(other.Node());
        const int nBoxes = boxes.m_texts.size();
        QVERIFY(!report.SaveCertificate(QString::fromStdString(dir.File("other.pdf"))));
        QCOMPARE(boxes.m_texts.size(), nBoxes + 1);
        QVERIFY2(boxes.m_texts.last().startsWith(QStringLiteral("Nothing has been measured on the card in ")),
                 qPrintable(boxes.m_texts.last()));
        qputenv("XDG_CONFIG_HOME", strOldConfig);
        qputenv("XDG_CACHE_HOME", strOldCache);
    }
};

QTEST_MAIN(CCertificatePageTest)
#include "CertificatePageTest.moc"
