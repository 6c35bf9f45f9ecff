// "Save certificate..." on the Report page: the certificate of what this run of the program
// measured on the selected card, as a PDF and an HTML page whose facts carry their hash; and a
// plain refusal when nothing was measured on it.
#include "capacity/CapacityRecord.h"
#include "check/Certificate.h"
#include "report/CTechReportDlg.h"
#include "tests/support/QtPageTest.h"
#include "tests/support/TestUtil.h"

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
        ClearCapacityResults();
        QVERIFY(!page.SaveCertificate(strPdf));
        QCOMPARE(boxes.m_texts.size(), 1);
        QVERIFY2(boxes.m_texts[0].startsWith(QStringLiteral("Nothing has been measured on ")),
                 qPrintable(boxes.m_texts[0]));
        QVERIFY(!QFileInfo::exists(strPdf));

        // A probe of this session found a wraparound card of 16 MiB.
        VERDICT v;
        v.nClaimedBytes = 64ull << 20;
        v.bCapacityChecked = true;
        v.eFake = EFakeKind::Wraparound;
        v.nRealBytes = 16ull << 20;
        v.nAliasedToSector = 0;
        RecordCapacityResult(strImage, v, ECapacityMethod::Probe);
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
};

QTEST_MAIN(CCertificatePageTest)
#include "CertificatePageTest.moc"
