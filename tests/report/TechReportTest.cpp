/*
 * Checks the report text built from a hand-filled input, so no disk is read, and the store of
 * capacity results that feeds the report's last section. The text tests start from one known card
 * and change a few fields to reach the shorter forms of the report. Capacity results go in through
 * RecordCapacityResult and come back from LastCapacityResult by device node and size. That store
 * outlives a single test, so the fixture clears it before and after each one.
 */
#include "report/TechReport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

namespace {

// An input whose figures fit together: 121 x 255 x 63 is 1943865 sectors, or 995258880 bytes, of
// the 1000341504 on the medium. The 5082624 bytes left over are the 9927 surplus sectors. Tests
// that change one field must work out the dependent figures again.
TECH_REPORT_INPUT KnownCard() {
    TECH_REPORT_INPUT in;
    in.bDriveSelected = true;
    in.ids = {"Generic", "STORAGE DEVICE", "9744"};
    in.nLength = 1000341504ull;
    in.bGeometry = true;
    in.geometry.Cylinders = 121;
    in.geometry.TracksPerCylinder = 255;
    in.geometry.SectorsPerTrack = 63;
    in.geometry.BytesPerSector = 512;
    in.eFs = TECH_REPORT_INPUT::FsUsage;
    // The report shows used space as total less free: 261136384 bytes, printed as 249.04, beside
    // the free 734003200, printed as 700.00.
    in.nFsTotalBytes = 995139584ull;
    in.nFsFreeBytes = 734003200ull;
    return in;
}

// The exact text for KnownCard(). Lines end in \r\n, and MB means bytes divided by 1048576, so
// 1000341504 gives 954.00.
const char* const kKnownCardText = "Manufacturer Information:\r\n"
                                   "---------------------------\r\n"
                                   "Maker Name:Generic\r\n"
                                   "Model Name:STORAGE DEVICE\r\n"
                                   "Firmware Version:9744\r\n"
                                   "\r\n"
                                   "Media Size Information:\r\n"
                                   "---------------------------\r\n"
                                   "Total Size:1000341504 bytes total, 954.00MB\r\n"
                                   "Partitionable Size:995258880 bytes total, 949.15MB\r\n"
                                   "Surplus Size:5082624 bytes, 4.85MB\r\n"
                                   "\r\n"
                                   "Usable Sectors:1943865 sectors\r\n"
                                   "Surplus Sectors:9927 sectors\r\n"
                                   "Bytes per Sector:512 bytes\r\n"
                                   "\r\n"
                                   "Filesystem Information:\r\n"
                                   "---------------------------\r\n"
                                   "Filesys Usage:249.04 used,700.00 free\r\n";

TEST(TechReport, FullTextForKnownCard) {
    EXPECT_EQ(BuildTechReport(KnownCard()), kKnownCardText);
}

TEST(TechReport, FailureForms) {
    // A default input has no drive selected, so one sentence without a line end replaces the whole
    // report.
    TECH_REPORT_INPUT none;
    EXPECT_EQ(BuildTechReport(none), "Nothing to display.");

    TECH_REPORT_INPUT noGeometry = KnownCard();
    // Without geometry the report stops after Total Size: the filesystem section is left out too,
    // although eFs is still FsUsage here. Empty ids keep their labels.
    noGeometry.bGeometry = false;
    noGeometry.ids = {};
    noGeometry.nLength = 0;
    EXPECT_EQ(BuildTechReport(noGeometry), "Manufacturer Information:\r\n---------------------------\r\n"
                                           "Maker Name:\r\nModel Name:\r\nFirmware Version:\r\n\r\n"
                                           "Media Size Information:\r\n---------------------------\r\n"
                                           "Total Size:0 bytes total, 0.00MB\r\n");

    // Zero bytes per sector gives no usable geometry: the report ends as without one.
    TECH_REPORT_INPUT zeroSector = KnownCard();
    zeroSector.geometry.BytesPerSector = 0;
    TECH_REPORT_INPUT noGeometryKnownCard = KnownCard();
    noGeometryKnownCard.bGeometry = false;
    EXPECT_EQ(BuildTechReport(zeroSector), BuildTechReport(noGeometryKnownCard));

    std::string strTail = "Filesystem Information:\r\n---------------------------\r\n";
    TECH_REPORT_INPUT unformatted = KnownCard();
    unformatted.eFs = TECH_REPORT_INPUT::FsUnknown;
    std::string s = BuildTechReport(unformatted);
    // The last line is 38 characters long with its \r\n, so the slice starts at the section
    // heading and also proves that nothing follows that line.
    EXPECT_EQ(s.substr(s.size() - strTail.size() - 38), strTail + "Filesys Usage:unknown or unformatted\r\n");

    TECH_REPORT_INPUT notMounted = KnownCard();
    notMounted.eFs = TECH_REPORT_INPUT::FsNotMounted;
    s = BuildTechReport(notMounted);
    EXPECT_NE(s.find("\r\nFilesys Usage:file system not mounted\r\n"), std::string::npos);
}

// A geometry larger than the medium has no surplus rather than a wrapped-around one.
TEST(TechReport, GeometryLargerThanMediumShowsNoSurplus) {
    TECH_REPORT_INPUT in = KnownCard();
    // Only 1000 sectors, against the 1943865 of the geometry, which stays as it was.
    in.nLength = 512 * 1000;
    std::string s = BuildTechReport(in);
    EXPECT_NE(s.find("Surplus Size:0 bytes, 0.00MB\r\n"), std::string::npos);
    EXPECT_NE(s.find("Surplus Sectors:0 sectors\r\n"), std::string::npos);
}

} // namespace

namespace {

// 2024-03-05 14:07:09 UTC.
std::chrono::system_clock::time_point KnownTime() {
    return std::chrono::system_clock::from_time_t(1709647629);
}

class CapacitySection : public ::testing::Test {
  protected:
    // Measured At is printed in local time, so TZ is set to UTC to make KnownTime() read 14:07:09
    // on every machine; tzset makes the C library take up the changed variable.
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        ClearCapacityResults();
    }
    void TearDown() override { ClearCapacityResults(); }
};

TEST_F(CapacitySection, ClosesTheReportAndLeavesTheTextAboveAsItWas) {
    VERDICT fake;
    fake.nClaimedBytes = 1000341504ull;
    fake.eFake = EFakeKind::Wraparound;
    fake.nRealBytes = 268435456ull;
    fake.nAliasedToSector = 0;
    // Only the claimed size is set. For a verdict that is not a fake, the report gives that size
    // as the real usable one.
    VERDICT genuine;
    genuine.nClaimedBytes = 1000341504ull;
    struct {
        VERDICT verdict;
        ECapacityMethod eMethod;
        bool bGeometry;
        std::string strTail;
    } cases[] = {
        {fake, ECapacityMethod::Probe, true,
         "Real Usable Size:268435456 bytes, 256.00MB\r\nMeasured By:capacity probe\r\n"
         "Measured At:2024-03-05 14:07:09\r\n"},
        {genuine, ECapacityMethod::AddressSurfaceTest, false,
         "Real Usable Size:1000341504 bytes, 954.00MB\r\nMeasured By:surface test with the ADDRESS "
         "pattern\r\n"
         "Measured At:2024-03-05 14:07:09\r\n"},
    };
    for (const auto& c : cases) {
        TECH_REPORT_INPUT in = KnownCard();
        in.bGeometry = c.bGeometry;
        // Built before a capacity result is attached, so the comparison below shows that the
        // section is appended and changes nothing above it. In the second case there is no
        // geometry, and the section then follows Total Size directly.
        const std::string strBefore = BuildTechReport(in);
        RecordCapacityResult("/dev/sdx", c.verdict, c.eMethod, KnownTime());
        in.capacity = LastCapacityResult("/dev/sdx", in.nLength);
        ASSERT_TRUE(in.capacity.has_value());
        std::string strVerdict = VerdictText(c.verdict);
        // A verdict text can hold line breaks, while the report keeps the verdict on one line with
        // a space for each break.
        std::replace(strVerdict.begin(), strVerdict.end(), '\n', ' ');
        EXPECT_EQ(BuildTechReport(in),
                  strBefore + "\r\nCapacity Check:\r\n---------------------------\r\nVerdict:" + strVerdict +
                      "\r\n" + c.strTail);
    }
}

TEST_F(CapacitySection, OnlyForTheSameDiskAndSize) {
    VERDICT v;
    v.nClaimedBytes = 4096 * 1024;
    RecordCapacityResult("/dev/sdx", v, ECapacityMethod::Probe, KnownTime());
    EXPECT_TRUE(LastCapacityResult("/dev/sdx", v.nClaimedBytes).has_value());
    EXPECT_FALSE(LastCapacityResult("/dev/sdy", v.nClaimedBytes).has_value());
    // Another card of another size in the same reader.
    EXPECT_FALSE(LastCapacityResult("/dev/sdx", 2 * v.nClaimedBytes).has_value());
    // A later result replaces the earlier one.
    v.eFake = EFakeKind::Limbo;
    v.nRealBytes = 1024 * 1024;
    RecordCapacityResult("/dev/sdx", v, ECapacityMethod::AddressSurfaceTest, KnownTime());
    auto r = LastCapacityResult("/dev/sdx", v.nClaimedBytes);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->eMethod, ECapacityMethod::AddressSurfaceTest);
    // Tells the replacement from the first result, whose verdict kept the default eFake.
    EXPECT_TRUE(r->verdict.IsFake());
}

} // namespace
