#include "device/CardRegisters.h"
#include "report/TechReport.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct FIELD {
    size_t nHigh, nLow;
    uint64_t nValue;
};

// A register of nBits as sysfs shows it (hex, most significant bit first), with the given
// fields set at the bit positions SD cards give them.
std::string RegisterHex(size_t nBits, const std::vector<FIELD>& fields) {
    std::vector<int> bits(nBits, 0); // bits[i] is register bit i
    for (const FIELD& f : fields)
        for (size_t b = f.nLow; b <= f.nHigh; ++b)
            bits[b] = int((f.nValue >> (b - f.nLow)) & 1);
    std::string s;
    for (size_t b = nBits; b >= 4; b -= 4) {
        int n = bits[b - 1] * 8 + bits[b - 2] * 4 + bits[b - 3] * 2 + bits[b - 4];
        s += "0123456789abcdef"[n];
    }
    return s;
}

// CID of a SanDisk card "SU16G", revision 8.0, serial 0x12345678, made 06/2019, laid out by hand:
// MID 03 | OID 53 44 | PNM 53 55 31 36 47 | PRV 80 | PSN 12345678 | reserved 0, MDT 136 | CRC 01.
const char* const kCid = "03534453553136478012345678013601";
// SCR of an SD 3.0 card: SD_SPEC 2, security 3, bus widths 1 and 4 bits, SD_SPEC3.
const char* const kScr = "0235800300000000";

std::string Ssr(uint32_t nSpeed, uint32_t nUhs, uint32_t nVideo, uint32_t nApp) {
    // SPEED_CLASS [447:440] as coded (4 = C10), AU_SIZE [431:428] 9 (4 MB), UHS_SPEED_GRADE
    // [399:396], VIDEO_SPEED_CLASS [391:384], APP_PERF_CLASS [339:336].
    return RegisterHex(
        512, {{447, 440, nSpeed}, {431, 428, 9}, {399, 396, nUhs}, {391, 384, nVideo}, {339, 336, nApp}});
}

TEST(CardRegisters, DecodesCidScrAndSsrFields) {
    CARD_REGISTERS r = DecodeCardRegisters(kCid, kScr, Ssr(4, 3, 30, 2));
    ASSERT_TRUE(r.bFound);
    EXPECT_EQ(r.nMakerId, 0x03u);
    EXPECT_EQ(r.strOem, "SD");
    EXPECT_EQ(r.strProduct, "SU16G");
    EXPECT_EQ(r.nRevision, 0x80u);
    EXPECT_EQ(r.nSerial, 0x12345678u);
    EXPECT_EQ(r.nYear, 2019u);
    EXPECT_EQ(r.nMonth, 6u);
    ASSERT_TRUE(r.bScr);
    EXPECT_EQ(r.nSdSpec, 2u);
    EXPECT_EQ(r.nBusWidths, 5u);
    ASSERT_TRUE(r.bSsr);
    EXPECT_EQ(ClaimedClasses(r), "C10 U3 V30 A2");

    // The helper and the hand-made CID agree, so the SSR positions are laid out the same way.
    EXPECT_EQ(RegisterHex(128, {{127, 120, 0x03},
                                {119, 104, 0x5344},
                                {103, 64, 0x5355313647},
                                {63, 56, 0x80},
                                {55, 24, 0x12345678},
                                {19, 8, 0x136},
                                {7, 0, 0x01}}),
              kCid);

    struct CASE {
        uint32_t nSpeed, nUhs, nVideo, nApp;
        const char* pszClaims;
    } cases[] = {
        {0, 0, 0, 0, ""}, {1, 0, 0, 0, "C2"}, {3, 1, 6, 1, "C6 U1 V6 A1"}, {4, 1, 10, 0, "C10 U1 V10"}};
    for (const CASE& c : cases)
        EXPECT_EQ(ClaimedClasses(DecodeCardRegisters(kCid, "", Ssr(c.nSpeed, c.nUhs, c.nVideo, c.nApp))),
                  c.pszClaims);
    // Wrong lengths and stray characters are left out rather than misread.
    CARD_REGISTERS bad = DecodeCardRegisters(std::string(kCid) + "00", "02358003000000zz", "");
    EXPECT_FALSE(bad.bCid);
    EXPECT_FALSE(bad.bScr);
    EXPECT_FALSE(bad.bSsr);
}

class CFakeSys {
  public:
    std::string Device(const std::string& strDisk) {
        fs::path p = fs::path(m_dir.Path()) / "class" / "block" / strDisk / "device";
        fs::create_directories(p);
        return p.string();
    }
    void Write(const std::string& strDir, const std::string& strName, const std::string& strValue) {
        std::ofstream(fs::path(strDir) / strName) << strValue << "\n";
    }
    SYSTEM_ROOTS Roots() const {
        SYSTEM_ROOTS r;
        r.strSys = m_dir.Path();
        return r;
    }

  private:
    CTempDir m_dir;
};

TEST(CardRegisters, ReadsTheCardUnderItsSysfsDevice) {
    CFakeSys sys;
    std::string dev = sys.Device("mmcblk0");
    sys.Write(dev, "cid", kCid);
    sys.Write(dev, "scr", kScr);
    sys.Write(dev, "ssr", Ssr(4, 3, 30, 2));
    CARD_REGISTERS r = ReadCardRegisters("/dev/mmcblk0", sys.Roots());
    EXPECT_TRUE(r.bFound);
    EXPECT_EQ(r.strProduct, "SU16G");
    EXPECT_EQ(ClaimedClasses(r), "C10 U3 V30 A2");

    // Without a cid file the split attributes serve; a USB disk has neither.
    std::string dev1 = sys.Device("mmcblk1");
    sys.Write(dev1, "manfid", "0x000041");
    sys.Write(dev1, "oemid", "0x3432");
    sys.Write(dev1, "name", "SD32G");
    sys.Write(dev1, "prv", "0x1");
    sys.Write(dev1, "serial", "0x0badcafe");
    sys.Write(dev1, "date", "11/2021");
    CARD_REGISTERS r1 = ReadCardRegisters("/dev/mmcblk1", sys.Roots());
    EXPECT_TRUE(r1.bFound);
    EXPECT_EQ(r1.nMakerId, 0x41u);
    EXPECT_EQ(r1.strOem, "42");
    EXPECT_EQ(r1.strProduct, "SD32G");
    EXPECT_EQ(r1.nSerial, 0x0badcafeu);
    EXPECT_EQ(r1.nMonth, 11u);
    EXPECT_EQ(r1.nYear, 2021u);
    EXPECT_FALSE(r1.bSsr);

    sys.Device("sdb");
    EXPECT_FALSE(ReadCardRegisters("/dev/sdb", sys.Roots()).bFound);
}

TECH_REPORT_INPUT CardWithoutGeometry() {
    TECH_REPORT_INPUT in;
    in.bDriveSelected = true;
    in.nLength = 1048576;
    in.card = DecodeCardRegisters(kCid, kScr, Ssr(4, 3, 30, 2));
    return in;
}

TEST(CardRegisters, ReportClosesWithTheClaimsAgainstWhatWasMeasured) {
    TECH_REPORT_INPUT in = CardWithoutGeometry();
    in.bMeasured = true;
    in.measured.dSeqWriteMin = 18.2;
    in.measured.dSeqWriteMean = 19.0;
    in.measured.dReadIopsQ32 = 4200;
    in.measured.dWriteIopsQ32 = 800;
    const std::string strText = BuildTechReport(in);
    const std::string strSection = "\r\nCard Registers:\r\n"
                                   "---------------------------\r\n"
                                   "Card Maker ID:0x03 (SanDisk)\r\n"
                                   "Card OEM ID:SD\r\n"
                                   "Card Product Name:SU16G\r\n"
                                   "Card Revision:8.0\r\n"
                                   "Card Serial Number:0x12345678\r\n"
                                   "Manufacturing Date:06/2019\r\n"
                                   "Bus Widths:1 bit, 4 bits\r\n"
                                   "Claimed Classes:C10 U3 V30 A2\r\n"
                                   "The card claims C10 U3 V30 A2; measured sequential write 18.20 MB/s "
                                   "(slowest 4 MiB): below U3 (30 MB/s), V30 (30 MB/s).\r\n"
                                   "A2: measured random 4 KiB write (QD32) 800 IOPS (needs 2000 IOPS): does "
                                   "not meet it.\r\n";
    ASSERT_GE(strText.size(), strSection.size());
    EXPECT_EQ(strText.substr(strText.size() - strSection.size()), strSection);
    // The drive's own part comes first, unchanged.
    EXPECT_EQ(strText.rfind("Manufacturer Information:", 0), 0u);

    in.bMeasured = false;
    EXPECT_NE(
        BuildTechReport(in).find("The card claims C10 U3 V30 A2; no full sequential write was measured"),
        std::string::npos);

    TECH_REPORT_INPUT usb = CardWithoutGeometry();
    usb.card = CARD_REGISTERS();
    EXPECT_EQ(BuildTechReport(usb).find("Card Registers:"), std::string::npos);
}

// A speed test's figures stay with the card they were measured on, for later runs of the
// program (vornik-cli report): another card, even in the same slot, never gets them; a run that
// measured less keeps the rest; a disk without registers is not remembered.
TEST(CardRegisters, MeasuredFiguresOutliveTheRunUnderTheCardsName) {
    // The cache folder of this test alone.
    CTempDir dir;
    CScopedEnv cache("XDG_CACHE_HOME", dir.Path());
    CFakeSys sys;
    std::string dev = sys.Device("mmcblk0");
    sys.Write(dev, "cid", kCid);
    sys.Write(dev, "ssr", Ssr(4, 3, 30, 2));
    const CARD_REGISTERS card = ReadCardRegisters("/dev/mmcblk0", sys.Roots());
    CARD_REGISTERS other = card;
    other.nSerial ^= 1;

    SPEED_FIGURES out;
    EXPECT_FALSE(RecallCardSpeedFigures(card, out));
    SPEED_FIGURES all;
    all.dSeqWriteMean = 19.0;
    all.dSeqWriteMin = 18.2;
    all.dReadIopsQ32 = 4200;
    all.dWriteIopsQ32 = 800;
    RememberCardSpeedFigures(card, all);
    EXPECT_FALSE(RecallCardSpeedFigures(other, out));
    const std::string strReport = BuildTechReport(GatherTechReportInput("/dev/mmcblk0", sys.Roots()));
    EXPECT_NE(strReport.find("The card claims C10 U3 V30 A2; measured sequential write 18.20 MB/s"),
              std::string::npos)
        << strReport;

    SPEED_FIGURES sequentialOnly;
    sequentialOnly.dSeqWriteMean = 31.0;
    sequentialOnly.dSeqWriteMin = 30.5;
    RememberCardSpeedFigures(card, sequentialOnly);
    ASSERT_TRUE(RecallCardSpeedFigures(card, out));
    EXPECT_EQ(out.dSeqWriteMin, 30.5);
    EXPECT_EQ(out.dWriteIopsQ32, 800);
    EXPECT_EQ(out.dReadIopsQ1, -1.0);

    RememberCardSpeedFigures(CARD_REGISTERS(), all);
    EXPECT_FALSE(RecallCardSpeedFigures(CARD_REGISTERS(), out));
}

} // namespace
