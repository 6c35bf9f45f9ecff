/*
 * Checks how PrepareSpeedRun turns drive facts and chosen options into either a refusal or a run
 * ready to start. Each case takes the facts of a mounted card, changes what matters to it, and
 * passes them in with an asker whose yes and no answers are scripted. The asker's recorded
 * messages are then compared along with the returned decision, so a question too many, too few or
 * worded differently fails as surely as a wrong result. Further tests cover the parameter record
 * filled from a ready run, the rounding of the medium size, and the disk guard.
 */
#include "speed/SpeedStart.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

// Answers questions from a script and keeps every message; a question beyond the script fails
// the test, since the start step must ask only what the case expects.
class CScriptedAsker : public CAsker {
  public:
    explicit CScriptedAsker(std::deque<bool> answers) : m_answers(std::move(answers)) {}
    bool Ask(const ASK_MESSAGE& message) override {
        // Recorded before the script is checked, so an unexpected question also shows up in the
        // caller's comparison of m_asked.
        m_asked.push_back(message);
        if (m_answers.empty()) {
            // ADD_FAILURE does not stop the test; the false after it answers as a no, so the step
            // under test can still return.
            ADD_FAILURE() << "unexpected question: " << message.strText;
            return false;
        }
        bool bAnswer = m_answers.front();
        m_answers.pop_front();
        return bAnswer;
    }
    void Tell(const ASK_MESSAGE& message) override { m_told.push_back(message); }

    std::deque<bool> m_answers;
    std::vector<ASK_MESSAGE> m_asked;
    std::vector<ASK_MESSAGE> m_told;
};

MOUNT_ENTRY Mount(const std::string& strPoint) {
    MOUNT_ENTRY m;
    m.strMountPoint = strPoint;
    return m;
}

// A 40 MiB card (five whole cylinders of 255 x 63 sectors: 39 MiB) with two mounted partitions.
SPEED_START_FACTS MountedCard() {
    SPEED_START_FACTS f;
    f.strDrive = "/dev/sdz1";
    f.strDisk = "/dev/sdz";
    // The size in this label is plain text that the questions quote; the 39 MiB the cases expect
    // comes from the geometry below.
    f.strDiskName = "/dev/sdz (Acme Card, 40.00 MB)";
    DISK_GEOMETRY g;
    g.Cylinders = 5;
    g.TracksPerCylinder = 255;
    g.SectorsPerTrack = 63;
    g.BytesPerSector = 512;
    f.size = MakeDiskSizeInfo(g);
    f.mounts = {Mount("/media/a"), Mount("/media/b")};
    // The packet folder is one of the mount points, which is why NotMounted has to clear both
    // together.
    f.strPacketFolder = "/media/a";
    f.bFileSystem = true;
    return f;
}

void NotMounted(SPEED_START_FACTS& f) {
    f.mounts.clear();
    f.strPacketFolder.clear();
}

// Compared character for character with what was asked, including the disk label and the mount
// points in list order. File mode asks about unmounting after the packet test, direct mode about
// unmounting first.
const char* const kFileQuestion = "The full range test writes raw sectors of /dev/sdz (Acme Card, 40.00 MB). "
                                  "Unmount /media/a, /media/b after "
                                  "the packet test?";
const char* const kDirectQuestion =
    "The test writes raw sectors of /dev/sdz (Acme Card, 40.00 MB). Unmount /media/a, /media/b first?";

// The rows below fill this by position, so a field added or moved here shifts the meaning of every
// row.
struct START_CASE {
    const char* pszName;
    // Edits the mounted card before the run is prepared; nullptr leaves it as it is.
    std::function<void(SPEED_START_FACTS&)> fnFacts;
    bool bDirect;
    bool bRangeTest;
    std::deque<bool> answers;
    SPEED_REFUSAL eRefusal;
    std::vector<std::string> questions; // asked, in order
    bool bUnmountAllowed;
    // Compared only when the run is ready, as is pszNotice; in rows that expect a refusal both are
    // placeholders.
    bool bRangeAfter; // the run's range test
    const char* pszNotice;
};

// GoogleTest finds this by argument lookup and prints the case name; without it a failing case
// would be shown as raw bytes.
void PrintTo(const START_CASE& c, std::ostream* pOut) {
    *pOut << c.pszName;
}

class SpeedStartCase : public ::testing::TestWithParam<START_CASE> {};

TEST_P(SpeedStartCase, DecidesAndAsksAsStated) {
    const START_CASE& c = GetParam();
    SPEED_START_FACTS facts = MountedCard();
    // An empty std::function throws when called, so rows with nullptr must skip the call.
    if (c.fnFacts)
        c.fnFacts(facts);
    CScriptedAsker asker(c.answers);
    SPEED_START_OPTIONS options;
    options.bDirect = c.bDirect;
    options.bRangeTest = c.bRangeTest;
    const SPEED_START start = PrepareSpeedRun(facts, options, asker);

    EXPECT_EQ(start.eRefusal, c.eRefusal);
    std::vector<std::string> asked;
    for (const ASK_MESSAGE& m : asker.m_asked) {
        asked.push_back(m.strText);
        EXPECT_EQ(m.strCaption, "Confirm");
        EXPECT_EQ(m.eTone, ASK_MESSAGE::Question);
        EXPECT_EQ(m.eButtons, ASK_MESSAGE::YesNo);
    }
    EXPECT_EQ(asked, c.questions);
    // Answers are popped one per question, so a leftover means that an expected question never
    // came.
    EXPECT_TRUE(asker.m_answers.empty()) << "a scripted answer was not asked for";
    EXPECT_TRUE(asker.m_told.empty()) << "refusals are the front end's to word";
    // Only a yes lets the run unmount, so without one nothing is ever written under a mount.
    EXPECT_EQ(start.bUnmountAllowed, c.bUnmountAllowed);
    // The size is expected even when the user keeps the mounts, so it must be known by the time
    // that refusal is returned; for other refusals it is left unchecked.
    if (start.Ready() || start.eRefusal == SPEED_MOUNTS_KEPT) {
        EXPECT_EQ(start.nMediumMiB, 39);
    }
    if (start.Ready()) {
        EXPECT_EQ(start.bRangeTest, c.bRangeAfter);
        EXPECT_EQ(start.strNotice, c.pszNotice);
        // A direct run must carry no packet folder even though the facts name one.
        EXPECT_EQ(start.strPacketFolder, c.bDirect ? "" : facts.strPacketFolder);
        EXPECT_EQ(start.strDisk, "/dev/sdz");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SpeedStartCase,
    ::testing::Values(
        START_CASE{"NoDriveSelected",
                   [](SPEED_START_FACTS& f) { f = SPEED_START_FACTS(); },
                   true,
                   true,
                   {},
                   SPEED_NO_DRIVE,
                   {},
                   false,
                   false,
                   ""},
        START_CASE{"DriveNamesNoDisk",
                   [](SPEED_START_FACTS& f) { f.strDisk.clear(); },
                   true,
                   true,
                   {},
                   SPEED_NO_CARD,
                   {},
                   false,
                   false,
                   ""},
        START_CASE{"EmptyReaderSlot",
                   [](SPEED_START_FACTS& f) { f.size = DISK_SIZE_INFO(); },
                   true,
                   true,
                   {},
                   SPEED_NO_CARD,
                   {},
                   false,
                   false,
                   ""},
        START_CASE{"FileModeOnUnformattedDisk",
                   [](SPEED_START_FACTS& f) {
                       // With nothing mounted, bFileSystem alone decides which refusal file mode
                       // gives: false means SPEED_UNFORMATTED, true means SPEED_NOT_MOUNTED as in
                       // the next case.
                       NotMounted(f);
                       f.bFileSystem = false;
                   },
                   false,
                   true,
                   {},
                   SPEED_UNFORMATTED,
                   {},
                   false,
                   false,
                   ""},
        START_CASE{"FileModeOnUnmountedFileSystem",
                   NotMounted,
                   false,
                   true,
                   {},
                   SPEED_NOT_MOUNTED,
                   {},
                   false,
                   false,
                   ""},
        START_CASE{"DirectModeNeedsNoFileSystem",
                   [](SPEED_START_FACTS& f) {
                       // The same facts that refuse file mode as unformatted leave a direct run
                       // ready, and with no mounts there is nothing to ask.
                       NotMounted(f);
                       f.bFileSystem = false;
                   },
                   true,
                   true,
                   {},
                   SPEED_READY,
                   {},
                   false,
                   true,
                   ""},
        START_CASE{"FileModeUnmountAccepted",
                   nullptr,
                   false,
                   true,
                   {true},
                   SPEED_READY,
                   {kFileQuestion},
                   true,
                   true,
                   ""},
        START_CASE{"FileModeUnmountDeclinedDropsTheRange",
                   nullptr,
                   false,
                   true,
                   {false},
                   SPEED_READY,
                   {kFileQuestion},
                   false,
                   false,
                   "The full range test will not run: /media/a, /media/b stays mounted."},
        START_CASE{
            "FileModeWithoutRangeAsksNothing", nullptr, false, false, {}, SPEED_READY, {}, false, false, ""},
        START_CASE{"DirectUnmountAccepted",
                   nullptr,
                   true,
                   true,
                   {true},
                   SPEED_READY,
                   {kDirectQuestion},
                   true,
                   true,
                   ""},
        START_CASE{"DirectUnmountDeclinedRefuses",
                   nullptr,
                   true,
                   true,
                   {false},
                   SPEED_MOUNTS_KEPT,
                   {kDirectQuestion},
                   false,
                   false,
                   ""},
        START_CASE{"DirectWithoutRangeStillAsks",
                   nullptr,
                   true,
                   false,
                   {true},
                   SPEED_READY,
                   {kDirectQuestion},
                   true,
                   false,
                   ""}),
    [](const ::testing::TestParamInfo<START_CASE>& info) { return std::string(info.param.pszName); });

TEST(SpeedStart, PreparedRunFillsTheParameterRecord) {
    // The one yes answers the unmount question, which a direct run asks because the card is
    // mounted.
    CScriptedAsker asker({true});
    SPEED_START_OPTIONS options;
    options.bDirect = true;
    const SPEED_START start = PrepareSpeedRun(MountedCard(), options, asker);
    // Ends the test here on a refusal, so FillParam is called only on a ready run.
    ASSERT_TRUE(start.Ready());
    PACKET_RESULTS packets;
    SpeedTestParam param;
    start.FillParam(param, packets);
    // The facts select the partition /dev/sdz1, but a direct run must get the whole disk.
    EXPECT_EQ(param.strDrive, "/dev/sdz");
    EXPECT_EQ(param.bDirect, 1);
    // The range test was not set in the options above, so this also pins it as on by default.
    EXPECT_EQ(param.bRangeTest, 1);
    // One range per whole MiB of the medium, hence the 39 of the mounted card.
    EXPECT_EQ(param.nRangeCount, 39u);
    // The record holds the address of the caller's object, so packets must outlive param.
    EXPECT_EQ(param.pPacketResults, &packets);
}

TEST(SpeedStart, MediumMiBRoundsDown) {
    DISK_SIZE_INFO size;
    size.BytesPerSector = 512;
    // 2048 x 512 bytes is exactly 1 MiB; one sector fewer must give 0, not round up.
    size.TotalSectors = 2048;
    EXPECT_EQ(MediumMiB(size), 1);
    size.TotalSectors = 2047;
    EXPECT_EQ(MediumMiB(size), 0);
    size.BytesPerSector = 4096;
    size.TotalSectors = 31116288; // 118.7 GiB in 4k sectors: beyond 32 bits of bytes
    // 4096-byte sectors go 256 to the MiB, and 31116288 / 256 = 121548 exactly.
    EXPECT_EQ(MediumMiB(size), 121548);
    // An empty path must give 0 rather than an error.
    EXPECT_EQ(GetMediumMiB(""), 0);
}

} // namespace

namespace {

// The guard covers what writes raw sectors: it refuses a direct run outright and drops only the
// range test of a file-mode run; a run that writes no raw sector never meets it. It decides
// before the unmount question.
TEST(SpeedStartGuard, RefusesRawWritingOnly) {
    struct {
        const char* pszName;
        bool bDirect, bRangeTest;
        DISK_GUARD_CHECK::Kind eKind;
        std::deque<bool> answers;
        SPEED_REFUSAL eRefusal;
        // Compared only for SPEED_READY, so the true in the refused "direct on a fixed disk, no"
        // row is never checked.
        bool bRangeTestAfter;
        // Shows the order of the questions: on a fixed disk a no to the guard ends the run after
        // 1, while a yes leads on to the unmount question, making 2.
        size_t nAsked;
    } cases[] = {
        {"direct on the system disk", true, false, DISK_GUARD_CHECK::Forbidden, {}, SPEED_GUARDED, false, 0},
        {"file mode with range on the system disk",
         false,
         true,
         DISK_GUARD_CHECK::Forbidden,
         {},
         SPEED_READY,
         false,
         0},
        {"file mode without range", false, false, DISK_GUARD_CHECK::Forbidden, {}, SPEED_READY, false, 0},
        {"direct on a fixed disk, no", true, true, DISK_GUARD_CHECK::Fixed, {false}, SPEED_GUARDED, true, 1},
        {"direct on a fixed disk, yes",
         true,
         true,
         DISK_GUARD_CHECK::Fixed,
         {true, true},
         SPEED_READY,
         true,
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        SPEED_START_FACTS f = MountedCard();
        f.guard.eKind = c.eKind;
        // Set for every row, but its text is looked for only where a forbidden disk meets raw
        // writing.
        f.guard.strReason = "/dev/sdz holds the running system";
        CScriptedAsker asker(c.answers);
        SPEED_START_OPTIONS options;
        options.bDirect = c.bDirect;
        options.bRangeTest = c.bRangeTest;
        SPEED_START s = PrepareSpeedRun(f, options, asker);
        EXPECT_EQ(s.eRefusal, c.eRefusal);
        if (c.eRefusal == SPEED_READY) {
            EXPECT_EQ(s.bRangeTest, c.bRangeTestAfter);
        }
        EXPECT_EQ(asker.m_asked.size(), c.nAsked);
        if (c.eKind == DISK_GUARD_CHECK::Forbidden && (c.bDirect || c.bRangeTest)) {
            // The reason may arrive in strGuard or in strNotice; joining them accepts either,
            // since a refused direct run and a file-mode run that loses its range test report
            // differently.
            EXPECT_NE((s.strGuard + s.strNotice).find("holds the running system"), std::string::npos);
        }
    }
}

} // namespace
