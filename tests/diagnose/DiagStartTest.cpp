/*
 * Drives PrepareDiagRun through its refusals and its successful starts, with no real card. A
 * fixture supplies image files in a temporary directory and replaces the system calls with
 * recorders. The replacements, the scripted asker and the log callback all append to one shared
 * trace, so a single vector comparison checks both which steps ran and their order. A test fills
 * in the request, the answers and any wanted failures first, then calls Prepare() and compares the
 * trace, the status and either the refusal texts or the finished job.
 */
#include "diagnose/DiagStart.h"
#include "diagnose/DiagEngine.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Everything the start step did that matters, in order: questions, system calls, log lines.
using TRACE = std::vector<std::string>;

// Answers questions from a script (missing answers are no) and writes them into the trace.
class CScriptedAsker : public CAsker {
  public:
    // Keeps a reference to the caller's trace, so that trace must outlive the asker.
    explicit CScriptedAsker(TRACE& trace) : m_trace(trace) {}
    bool Ask(const ASK_MESSAGE& m) override {
        m_asked.push_back(m);
        m_trace.push_back("ask " + m.strCaption);
        // The index moves on even past the end of the script: with answers {true} the first
        // question gets yes and each later one no. An unexpected extra question is therefore
        // declined, and still shows up in the trace.
        bool bYes = m_nNext < m_answers.size() && m_answers[m_nNext];
        ++m_nNext;
        return bYes;
    }
    void Tell(const ASK_MESSAGE& m) override { m_trace.push_back("tell " + m.strText); }

    std::vector<bool> m_answers;
    std::vector<ASK_MESSAGE> m_asked;

  private:
    TRACE& m_trace;
    size_t m_nNext = 0;
};

// Names the disk of a table row symbolically. The table is built when the tests are registered,
// before a fixture and its temporary directory exist, so a row cannot hold a path; Drive() turns
// the value into one later.
enum DRIVE { NO_DRIVE, MISSING, TOO_SMALL, CARD };

// Sets up a start that succeeds once the erase question gets a yes; a test then changes just the
// inputs it is about. The callbacks capture this and the request points at m_options, so both
// depend on the fixture staying where it is.
class CDiagStartFixture : public ::testing::Test {
  protected:
    CDiagStartFixture() : m_asker(m_trace) {
        m_strCard = m_dir.File("card.img");
        // Three sectors behind the last whole cylinder, so the length query has something to add.
        EXPECT_TRUE(MakeSparseFile(m_strCard, (8ull << 20) + 3 * 512));
        // 1 MiB is 2048 sectors, while a cylinder of 255 heads and 63 sectors has 16065.
        EXPECT_TRUE(MakeSparseFile(m_dir.File("small.img"), 1 << 20)); // below one cylinder
        m_request.pOptions = &m_options;
        // The "log " prefix keeps log lines apart from system calls and questions in the trace.
        // The tone is dropped, so these tests do not check it.
        m_events.fnLog = [this](const std::string& s, DIAG_LOG_TONE) { m_trace.push_back("log " + s); };
        DIAG_START_SYSTEM real = DIAG_START_SYSTEM::Real();
        m_system.fnMounts = [this](const std::string&) {
            m_trace.push_back("mounts");
            return m_mounts;
        };
        // An empty m_strUnmountError means success. Only the call itself is recorded here; the
        // "Unmounted ..." lines in an expected trace come from the code under test through fnLog.
        m_system.fnUnmount = [this](const std::string&, std::string& strError) {
            m_trace.push_back("unmount");
            strError = m_strUnmountError;
            return m_strUnmountError.empty();
        };
        // Records the call and then does the real query on the image file. The real table is
        // captured by value because it is a local of the constructor and would be gone by the time
        // Prepare() runs.
        m_system.fnLength = [this, real](const std::string& strDisk) {
            m_trace.push_back("length");
            return real.fnLength(strDisk);
        };
        m_system.fnOpen = [this](const std::string& strDisk, int& nErrno) {
            m_trace.push_back("open");
            // A nonzero m_nOpenErrno simulates a failed open: the errno goes out through the
            // reference and the pointer is null. With zero the image file is really opened, so a
            // successful run holds a working device.
            if (m_nOpenErrno) {
                nErrno = m_nOpenErrno;
                return std::unique_ptr<PosixBlockDevice>();
            }
            return PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadWrite, nErrno);
        };
    }

    std::string Drive(DRIVE e) const {
        switch (e) {
        case NO_DRIVE:
            return {};
        case MISSING:
            return m_dir.File("missing.img");
        case TOO_SMALL:
            return m_dir.File("small.img");
        // Leaves the switch for the return below it, so every path of the function returns a value
        // while the switch still lists each enumerator.
        case CARD:
            break;
        }
        return m_strCard;
    }
    DIAG_START_RESULT Prepare() { return PrepareDiagRun(m_request, m_asker, m_events, m_system); }
    // Appends to the list rather than replacing it, so a second call in one test adds mounts.
    void SetMounts(std::initializer_list<const char*> points) {
        for (const char* p : points)
            m_mounts.push_back(MOUNT_ENTRY{0, p, "/dev/loop9p1", "ext4"});
    }

    CTempDir m_dir;
    std::string m_strCard;
    // Must stay declared before m_asker: members are built in declaration order and destroyed in
    // reverse, and the asker holds a reference to this trace.
    TRACE m_trace;
    CScriptedAsker m_asker;
    TEST_OPTIONS m_options;
    DIAG_START_REQUEST m_request;
    DIAG_START_EVENTS m_events;
    DIAG_START_SYSTEM m_system;
    std::vector<MOUNT_ENTRY> m_mounts;
    std::string m_strUnmountError;
    int m_nOpenErrno = 0;
};

// One refused start: the inputs up to nOpenErrno, then the expected status, texts and trace. The
// rows are written as positional initializers, so a new field in the middle shifts the values
// behind it in every row.
struct RefusalCase {
    const char* pszName;
    DRIVE eDrive;
    bool bOfferFormat;
    std::vector<bool> answers;
    bool bMounted;
    const char* pszUnmountError;
    int nOpenErrno;
    DIAG_START_STATUS eStatus;
    const char* pszBox;     // nullptr: no box
    const char* pszLog;     // the page's line; the command line's too unless pszCliLine
    const char* pszCliLine; // nullptr: as pszLog
    TRACE trace;
};
// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.pszName;
}

class DiagStartRefusal : public CDiagStartFixture, public ::testing::WithParamInterface<RefusalCase> {};

// Each refusal leaves at its own step, says why in the page's words, and never reaches the steps
// behind it: a declined or failed start neither unmounts nor opens the disk for writing.
TEST_P(DiagStartRefusal, StopsAtItsStepAndSaysWhy) {
    const RefusalCase& c = GetParam();
    m_request.strDrive = Drive(c.eDrive);
    m_request.bOfferFormat = c.bOfferFormat;
    m_asker.m_answers = c.answers;
    if (c.bMounted)
        SetMounts({"/media/card"});
    m_strUnmountError = c.pszUnmountError;
    m_nOpenErrno = c.nOpenErrno;

    DIAG_START_RESULT r = Prepare();
    EXPECT_EQ(r.eStatus, c.eStatus);
    EXPECT_FALSE(r.run.pDevice);
    EXPECT_EQ(m_trace, c.trace);
    // A wish to format is a handover and not a refusal, so there are no texts to compare; the
    // status, the missing device and the trace have been checked by now.
    if (c.eStatus == DIAG_START_FORMAT)
        return;
    EXPECT_EQ(r.refusal.box.strText, c.pszBox ? c.pszBox : "");
    EXPECT_EQ(r.refusal.strLog, c.pszLog);
    std::string strCli = c.pszCliLine ? std::string(c.pszCliLine) : std::string(c.pszLog);
    // The path lies in a temporary directory and is known only at run time, so the table writes a
    // placeholder of 6 characters.
    if (size_t n = strCli.find("<disk>"); n != std::string::npos)
        strCli.replace(n, 6, m_request.strDrive);
    // The error flag is folded into the text as a leading "error ", so one comparison covers both.
    // A row holding just "error" stands for the complete not-a-disk message with the path in
    // front; for open_fails the row spells out the prefix and the text itself.
    EXPECT_EQ(r.refusal.bCliLineIsError ? "error " + r.refusal.strCliLine : r.refusal.strCliLine,
              strCli == "error" ? "error " + m_request.strDrive + ": not a disk, partition or disk image"
                                : strCli);
}

const char* const kTrying = "log Trying to determine addressable size of media.";
// The image has 8388608 + 3 * 512 = 8390144 bytes, which is 8.0 when divided by 1048576 and
// rounded to one decimal.
const char* const kSize = "log Addressable size is:8390144 bytes,8.0MB.";

// The traces show how far each row gets. The size checks leave no entry, so a missing or too small
// disk stops before "mounts"; a failed open stops before the length query. Where a row scripts a
// yes but its trace has no "ask", the answer went unused. The names become part of the test names,
// so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, DiagStartRefusal,
    ::testing::Values(
        RefusalCase{"no_drive",
                    NO_DRIVE,
                    true,
                    {true},
                    false,
                    "",
                    0,
                    DIAG_START_NO_DRIVE,
                    "No selected drive!",
                    "No drives selected.",
                    nullptr,
                    {}},
        RefusalCase{"not_a_disk",
                    MISSING,
                    false,
                    {true},
                    false,
                    "",
                    0,
                    DIAG_START_NO_SIZE,
                    "Unable to get total sectors!",
                    "Unable to get total sectors.",
                    "error",
                    {}},
        RefusalCase{"format_declined",
                    MISSING,
                    true,
                    {false},
                    false,
                    "",
                    0,
                    DIAG_START_NO_SIZE,
                    "Unable to get total sectors!",
                    "Unable to get total sectors.",
                    "error",
                    {"ask Probelm"}},
        RefusalCase{"format_wanted",
                    MISSING,
                    true,
                    {true},
                    false,
                    "",
                    0,
                    DIAG_START_FORMAT,
                    nullptr,
                    "",
                    nullptr,
                    {"ask Probelm"}},
        RefusalCase{"no_card",
                    TOO_SMALL,
                    true,
                    {true},
                    false,
                    "",
                    0,
                    DIAG_START_NO_CARD,
                    "No flash card was inserted into card reader, please insert one and try again",
                    "Empty drive detected.",
                    nullptr,
                    {}},
        RefusalCase{"declined",
                    CARD,
                    true,
                    {false},
                    true,
                    "",
                    0,
                    DIAG_START_DECLINED,
                    nullptr,
                    "Testing aborted by user.",
                    nullptr,
                    {"mounts", "ask Vornik"}},
        RefusalCase{"unmount_fails",
                    CARD,
                    true,
                    {true},
                    true,
                    "Cannot unmount /media/card: Device or resource busy",
                    0,
                    DIAG_START_UNMOUNT_FAILED,
                    "Cannot unmount /media/card: Device or resource busy. The test did not start.",
                    "Cannot unmount /media/card: Device or resource busy. The test did not start.",
                    nullptr,
                    {"mounts", "ask Vornik", "unmount"}},
        RefusalCase{"open_fails",
                    CARD,
                    true,
                    {true},
                    false,
                    "",
                    EBUSY,
                    DIAG_START_OPEN_FAILED,
                    "Unable to create device handle!",
                    "Unable to create device handle.",
                    "error Cannot open <disk> for writing: Device or resource busy (something else "
                    "holds the disk: a mount, another program or another Vornik run).",
                    {"mounts", "ask Vornik", "open"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.pszName); });

using DiagStart = CDiagStartFixture;

// The erase question comes after the read-only checks and before anything changes; the mounts go
// only after its yes, then the disk is opened and its length read.
TEST_F(DiagStart, AsksThenUnmountsThenOpensAndSizes) {
    m_request.strDrive = m_strCard;
    m_request.nCycles = 3;
    m_request.byPattern = 0x3C;
    m_options.bWriteOnly = 1;
    m_asker.m_answers = {true};
    SetMounts({"/media/a", "/media/b"});

    DIAG_START_RESULT r = Prepare();
    ASSERT_TRUE(r.Ready());
    // Two mounts give one "unmount" call followed by a log line for each mount point. The length
    // is queried only after the open.
    EXPECT_EQ(m_trace, (TRACE{"mounts", "ask Vornik", "unmount", "log Unmounted /media/a.",
                              "log Unmounted /media/b.", "open", kTrying, "length", kSize}));
    ASSERT_EQ(m_asker.m_asked.size(), 1u);
    const ASK_MESSAGE& q = m_asker.m_asked[0];
    EXPECT_EQ(q.strText, "Test will erase ALL your data on the card/disk, continue any way?\n\n"
                         "Its mounted file systems will be unmounted first: /media/a, /media/b.");
    EXPECT_EQ(q.eTone, ASK_MESSAGE::Warning);
    EXPECT_EQ(q.eButtons, ASK_MESSAGE::OkCancel);

    const TEST_JOB& job = r.run.job;
    EXPECT_EQ(r.run.strDisk, m_strCard);
    ASSERT_TRUE(r.run.pDevice);
    // The job carries a plain pointer while r.run owns the device, so the job is usable only as
    // long as the run is kept.
    EXPECT_EQ(job.hDevice, r.run.pDevice.get());
    EXPECT_EQ(job.pOptions, &m_options);
    EXPECT_EQ(job.nCycles, 3u);
    ASSERT_EQ(job.nPassCount, 1u); // write only
    EXPECT_EQ(job.Passes[0].nAction, PASS_WRITE);
    EXPECT_EQ(job.Passes[0].byPattern, 0x3C);
    EXPECT_EQ(r.run.byPattern, 0x3C);
    // 8390144 / 512 = 16387 sectors, whereas the geometry counts whole cylinders: 16387 / 16065
    // gives one, and the remaining 322 sectors would go untested.
    EXPECT_EQ(job.SizeInfo.TotalSectors, 16387u); // the length's, not the geometry's 16065
}

TEST_F(DiagStart, QuickTestRunsItsOwnPassesOnce) {
    m_request.strDrive = m_strCard;
    m_request.bQuickTest = true;
    m_request.nCycles = 7;
    m_request.byPattern = 0x3C;
    m_asker.m_answers = {true};
    DIAG_START_RESULT r = Prepare();
    ASSERT_TRUE(r.Ready());
    // The 7 cycles and the 0x3C of the request are both ignored: the quick test brings its own
    // count and patterns, from 0xFF in the first pass to 0x00 in the fourth.
    EXPECT_EQ(r.run.job.nCycles, 1u);
    ASSERT_EQ(r.run.job.nPassCount, 4u);
    EXPECT_EQ(r.run.job.Passes[0].byPattern, 0xFF);
    EXPECT_EQ(r.run.job.Passes[3].byPattern, 0x00);
}

// The erase question names the disk it erases (the terminal puts the paragraphs on one line).
TEST_F(DiagStart, NamedDiskQuestion) {
    m_request.strDrive = m_strCard;
    m_request.fnNameDisk = [](const std::string& strDisk) { return strDisk + ", 8 MiB"; };
    SetMounts({"/media/a"});
    // No answer is scripted, so the question is declined; it has been recorded by then, which is
    // all this test needs.
    EXPECT_EQ(Prepare().eStatus, DIAG_START_DECLINED);
    ASSERT_EQ(m_asker.m_asked.size(), 1u);
    EXPECT_EQ(m_asker.m_asked[0].strText,
              "Test will erase ALL your data on the card/disk " + m_strCard +
                  ", 8 MiB, continue any way?\n\nIts mounted file systems will be "
                  "unmounted first: /media/a.");
}

// A length query that hangs in the driver is left behind after the time limit; the run goes on
// with the geometry's totals.
TEST_F(DiagStart, HangingLengthQueryKeepsTheGeometry) {
    m_request.strDrive = m_strCard;
    m_asker.m_answers = {true};
    // Captures nothing on purpose of lifetime: the call may still be sleeping when the test has
    // moved on, so it must not touch the fixture or the trace. That is also why "length" is absent
    // from the expected trace. The 1 TiB it returns would be plain to see in TotalSectors if a
    // late answer were used.
    m_system.fnLength = [](const std::string&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return uint64_t(1) << 40;
    };
    // Five ticks of 1 ms run out long before the 300 ms sleep ends. The tick callback still sees a
    // sixth number, one past nSizeTicks.
    m_system.tSizeTick = std::chrono::milliseconds(1);
    m_system.nSizeTicks = 5;
    std::vector<int> ticks;
    m_events.fnSizeTick = [&](int i) { ticks.push_back(i); };
    DIAG_START_RESULT r = Prepare();
    ASSERT_TRUE(r.Ready());
    EXPECT_EQ(ticks, (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(m_trace,
              (TRACE{"mounts", "ask Vornik", "open", kTrying, "log Unable to determine addressable size."}));
    EXPECT_EQ(r.run.job.SizeInfo.TotalSectors, 16065u);
}

TEST(DiagStartPattern, RandomBytesVary) {
    std::set<uint8_t> seen;
    for (int i = 0; i < 64; ++i)
        seen.insert(RandomPatternByte());
    // Asks only for two different values among 64 draws, since repeats are normal for random
    // bytes; 64 equal ones in a row are too unlikely to make the test flaky.
    EXPECT_GT(seen.size(), 1u);
}

} // namespace

namespace {

// The fixed-disk guard comes first: a refused disk is not asked about, sized or unmounted; no to
// the guard's own question is the same "aborted by user" as no to the erase question.
TEST_F(CDiagStartFixture, GuardDecidesBeforeAnyOtherQuestion) {
    // Both guards refuse, and the second flag decides how it is reported: false gives
    // DIAG_START_GUARDED with the guard's own text in the log, true gives DIAG_START_DECLINED with
    // the usual abort line in place of the guard's text.
    struct {
        const char* pszName;
        DISK_GUARD_RESULT guard;
        DIAG_START_STATUS eStatus;
        TRACE trace;
        const char* pszLog;
    } cases[] = {
        {"system disk",
         {false, false, "/dev/sda holds the running system"},
         DIAG_START_GUARDED,
         {"guard"},
         "/dev/sda holds the running system"},
        {"fixed disk declined",
         {false, true, "Nothing was done"},
         DIAG_START_DECLINED,
         {"guard"},
         "Testing aborted by user."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszName);
        // Both cases share one fixture object, so entries of the first would otherwise show up in
        // the second's trace.
        m_trace.clear();
        m_request.strDrive = Drive(CARD);
        m_request.bOfferFormat = true;
        // Holds c by reference, which is enough because the callback is replaced in each round
        // before Prepare() uses it.
        m_system.fnGuard = [this, &c](const std::string& strDisk, CAsker&) {
            EXPECT_EQ(strDisk, m_strCard);
            m_trace.push_back("guard");
            return c.guard;
        };
        DIAG_START_RESULT r = Prepare();
        EXPECT_EQ(r.eStatus, c.eStatus);
        EXPECT_EQ(m_trace, c.trace);
        EXPECT_EQ(r.refusal.strLog, c.pszLog);
        // Only the guarded disk is an error on the command line; declining is the user's choice
        // and is not flagged as one.
        EXPECT_EQ(r.eStatus == DIAG_START_GUARDED, r.refusal.bCliLineIsError);
    }
}

} // namespace
