/*
 * Runs the command-line program as a child process and checks what a user would see: its exit
 * code, its text and the bytes left on the target. The helpers at the top start it on a file or a
 * pseudo-terminal and hand back the exit code, and the tests then read the image themselves, so
 * what the output claims is held against the data. Targets go from sparse files to loop devices to
 * a simulated slow disk, whose fixtures check for the support they need in SetUp. Exit code 0 goes
 * with a clean run, 1 with errors found, 2 with an interrupt and 3 with a refusal or a declined
 * question.
 */
#include "device/Journal.h"
#include "device/PosixBlockDevice.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/FaultDisk.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// Bytes [nOffset, nOffset + nBytes) of a file or device all equal by.
bool AllBytes(const std::string& strPath, uint64_t nOffset, size_t nBytes, uint8_t by) {
    std::vector<uint8_t> v(nBytes);
    int fd = ::open(strPath.c_str(), O_RDONLY);
    // A failed open skips the read, and a short or failed read makes the result false, so a file
    // that ends before the range does not pass on the zeros the vector started with.
    bool bOk =
        fd >= 0 && ::pread(fd, v.data(), nBytes, static_cast<off_t>(nOffset)) == static_cast<ssize_t>(nBytes);
    if (fd >= 0)
        ::close(fd);
    return bOk && std::all_of(v.begin(), v.end(), [by](uint8_t b) { return b == by; });
}

// Runs the CLI with the given text on its standard input, a file; strOut gets stdout and stderr.
int RunWithFileInput(const std::vector<std::string>& args, const std::string& strInput, std::string& strOut) {
    // Has to outlive the run below, because the shell opens the input file inside this folder.
    CTempDir dir;
    // The stream on the next line is a temporary that closes at the end of its statement, so the
    // text is in the file before the shell opens it.
    std::string strIn = dir.File("stdin");
    { std::ofstream(strIn) << strInput; }
    // With sh -c, the argument after the script becomes $0 and the rest become $@, so the CLI path
    // and its arguments pass through unsplit. The exec replaces the shell, which makes the exit
    // code the CLI's own.
    std::string strCmd = "exec \"$0\" \"$@\" < " + strIn + " 2>&1";
    std::vector<std::string> argv = {"sh", "-c", strCmd, VORNIK_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, &strOut);
}

// Runs the CLI with its standard input on a terminal (a pseudo-terminal that does not echo) where
// strInput is typed; empty input is the end of input. strOut gets stdout and stderr.
int RunWithInput(const std::vector<std::string>& args, const std::string& strInput, std::string& strOut) {
    strOut.clear();
    // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal, and
    // O_CLOEXEC keeps the master end out of the child.
    int nMaster = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (nMaster < 0 || ::grantpt(nMaster) != 0 || ::unlockpt(nMaster) != 0)
        return -1;
    int nSlave = ::open(::ptsname(nMaster), O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios t{};
    int outFd[2];
    if (nSlave < 0 || ::tcgetattr(nSlave, &t) != 0 || ::pipe2(outFd, O_CLOEXEC) != 0) {
        ::close(nMaster);
        return -1;
    }
    // Just the echo flags are cleared. Line mode stays as it was, which the ^D below depends on: a
    // terminal in raw mode would deliver it as an ordinary byte.
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL);
    ::tcsetattr(nSlave, TCSANOW, &t);
    std::vector<std::string> all = {VORNIK_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    // These pointers borrow from the strings in all, which must not change from here on. The array
    // is built before the fork so that the child has nothing left to do but redirect and exec.
    std::vector<char*> argv;
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    // dup2 gives descriptors 0 to 2 without the close-on-exec flag, so they survive the exec while
    // the originals close. Exit code 127 stands for a failed exec, as in a shell.
    if (pid == 0) {
        ::dup2(nSlave, 0);
        ::dup2(outFd[1], 1);
        ::dup2(outFd[1], 2);
        ::execv(VORNIK_CLI_PATH, argv.data());
        ::_exit(127);
    }
    ::close(nSlave);
    ::close(outFd[1]);
    const std::string strTyped = strInput.empty() ? std::string("\x04") : strInput; // ^D: end of input
    // Typed before the CLI may have asked; the terminal holds the line until it is read. A failed
    // fork or a short write is remembered here and turns the result into -1.
    bool bTyped = pid > 0 && ::write(nMaster, strTyped.data(), strTyped.size()) == ssize_t(strTyped.size());
    char buf[4096];
    ssize_t n;
    // Ends when the last write end of the pipe is closed, which is why the parent closed its own
    // copy first; with that copy open the loop would wait for ever.
    while ((n = ::read(outFd[0], buf, sizeof buf)) > 0)
        strOut.append(buf, static_cast<size_t>(n));
    ::close(outFd[0]);
    int nStatus = 0;
    // Waited for after the output is drained, or a child blocked on a full pipe would not exit.
    // The master is closed after the wait, since closing it earlier would hang up the terminal
    // under the running CLI.
    if (pid > 0)
        ::waitpid(pid, &nStatus, 0);
    ::close(nMaster);
    // -1 covers failed typing and death by a signal, so neither can be taken for an exit code,
    // which lies between 0 and 255.
    return bTyped && WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

// True when the file is the 8-byte text over and over.
bool AllBytesEqualText(const std::string& strPath, const std::string& strText) {
    std::ifstream in(strPath, std::ios::binary);
    std::string strData((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Byte i must equal character i modulo the text's length, so a file that ends in the middle of
    // a repetition still matches. The text must not be empty, or the modulo divides by zero.
    for (size_t i = 0; i < strData.size(); ++i)
        if (strData[i] != strText[i % strText.size()])
            return false;
    // An unreadable file also gives empty data, which must not count as a match.
    return !strData.empty();
}

bool Contains(const std::string& s, const std::string& strPart) {
    return s.find(strPart) != std::string::npos;
}

const char* const kNoErrorsBox =
    "Test completed with no errors found, if you encounter any further problems, please "
    "contact your flash card manufacturer, and/or your camera service center.\n";

TEST(CliDiagnose, QTestOnAnImage) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    // Images below one cylinder (255 x 63 sectors) count as empty drives.
    const uint64_t nBytes = (8ull << 20) + 3 * 512;
    // One cylinder is 255 x 63 x 512 = 8,225,280 bytes; this image has 8,388,608 + 1,536 =
    // 8,390,144, just above it. The three extra sectors also make the size one that is not a whole
    // number of MiB.
    ASSERT_TRUE(MakeSparseFile(strImage, nBytes));
    std::string strOut;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "diagnose", "--qtest", "--yes", strImage}, &strOut), 0) << strOut;
    // Compares the whole output, so a new or reordered line fails here. WithoutSlowRegionLines is
    // applied first because how fast the machine runs cannot be fixed in the expected text.
    EXPECT_EQ(WithoutSlowRegionLines(strOut),
              "Trying to determine addressable size of media.\n"
              "Addressable size is:8390144 bytes,8.0MB.\n"
              "Test started.\n"
              "Test finished.\n" +
                  std::string(kNoErrorsBox) +
                  "No errors: every sector of the 8.0 MiB read back as written. This test does not check "
                  "the capacity (the ADDRESS pattern or the capacity probe does).\n");
    EXPECT_TRUE(AllBytes(strImage, 0, nBytes, 0x00));
}

TEST(CliDiagnose, PatternAndCycles) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    const uint64_t nBytes = (8ull << 20) + 3 * 512;
    ASSERT_TRUE(MakeSparseFile(strImage, nBytes));
    std::string strOut;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "diagnose", "--cycles", "2", "--pattern", "0x5a", "-y", strImage},
                         &strOut),
              0)
        << strOut;
    EXPECT_TRUE(Contains(strOut, "Test pattern: 0x5A\n")) << strOut;
    // The lower-case 0x5a is accepted and reported as 0x5A. The whole image is checked, with the
    // three sectors behind the last full MiB.
    EXPECT_TRUE(AllBytes(strImage, 0, nBytes, 0x5A));

    // Read only: nothing written, nothing compared.
    ASSERT_EQ(
        RunCommand({VORNIK_CLI_PATH, "diagnose", "--read-only", "--pattern", "11", "-y", strImage}, &strOut),
        0);
    // The pattern differs from what is on the image on purpose: a write would have left 0x11 here,
    // and a comparison with 0x11 would have found errors and spoiled the exit code 0 above.
    EXPECT_TRUE(AllBytes(strImage, 0, nBytes, 0x5A));
    EXPECT_TRUE(Contains(strOut, "every sector of the 8.0 MiB could be read (nothing was compared)"))
        << strOut;
    EXPECT_FALSE(Contains(strOut, "read back as written")) << strOut;
}

TEST(CliDiagnose, ConfirmationNamesTheDiskAndOnlyYesStarts) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 8 << 20));
    std::string strOut;
    // A plain no, the end of input (the empty string is typed as ^D) and a word that merely begins
    // with y. Each must leave the image at its initial zeros.
    for (const char* pszAnswer : {"n\n", "", "yess\n"}) {
        EXPECT_EQ(RunWithInput({"diagnose", "--pattern", "77", strImage}, pszAnswer, strOut), 3) << pszAnswer;
        // The abort message follows the prompt on the same line: the typed newline goes to the
        // terminal, not into the captured pipe.
        EXPECT_EQ(strOut,
                  "Test will erase ALL your data on the card/disk " + strImage +
                      ", 8388608 bytes (8.00 MB), continue any way? [y/N] Testing aborted by user.\n");
        EXPECT_TRUE(AllBytes(strImage, 0, 8 << 20, 0x00));
    }
    // The pattern argument is hexadecimal even without a prefix: 77 fills the image with 0x77, not
    // with decimal 77.
    EXPECT_EQ(RunWithInput({"diagnose", "--pattern", "77", strImage}, "y\n", strOut), 0) << strOut;
    EXPECT_TRUE(AllBytes(strImage, 0, 8 << 20, 0x77));
}

// Without a terminal nobody can answer: no, even to a "y" on the input, and nothing is written.
TEST(CliDiagnose, NoTerminalMeansNo) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 8 << 20));
    std::string strOut;
    // Exit code 3 is the same as for a typed no; the output differs in saying why nobody was asked
    // and which option to use.
    EXPECT_EQ(RunWithFileInput({"diagnose", "--pattern", "77", strImage}, "y\n", strOut), 3);
    EXPECT_EQ(strOut, "Test will erase ALL your data on the card/disk " + strImage +
                          ", 8388608 bytes (8.00 MB), continue any way? [y/N] no (no terminal; use --yes)\n"
                          "Testing aborted by user.\n");
    EXPECT_TRUE(AllBytes(strImage, 0, 8 << 20, 0x00));
}

TEST(CliDiagnose, BadIdsAndArguments) {
    std::string strOut;
    // Two kinds of refusal are told apart: a target that cannot be tested, because it is missing
    // or no disk, gives 3, while a malformed command line gives 105 or more.
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "diagnose", "-y", "/nonexistent/card.img"}, &strOut), 3);
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "diagnose", "-y", "/dev/null"}, &strOut), 3);
    // 1FF does not fit in one byte. The cases after it are a cycle count of zero and two options
    // that exclude each other.
    EXPECT_GE(RunCommand({VORNIK_CLI_PATH, "diagnose", "--pattern", "1FF", "-y", "x.img"}, &strOut), 105);
    EXPECT_GE(RunCommand({VORNIK_CLI_PATH, "diagnose", "--cycles", "0", "-y", "x.img"}, &strOut), 105);
    EXPECT_GE(
        RunCommand({VORNIK_CLI_PATH, "diagnose", "--stop-at-error", "--error-limit", "5", "x.img"}, &strOut),
        105);
}

TEST(CliDiagnose, InterruptStopsAtTheNextBlock) {
    CTempDir dir;
    std::string strImage = dir.File("card.img");
    // 64 MiB over 100 cycles without the quick mode is far more work than can finish before the
    // signal arrives.
    ASSERT_TRUE(MakeSparseFile(strImage, 64ull << 20));
    int pipeFd[2];
    ASSERT_EQ(::pipe2(pipeFd, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(pipeFd[1], 1);
        ::execl(VORNIK_CLI_PATH, VORNIK_CLI_PATH, "diagnose", "--no-quick", "--cycles", "100", "-y",
                strImage.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipeFd[1]);
    std::string strOut;
    char buf[4096];
    ssize_t n;
    bool bSignalled = false;
    while ((n = ::read(pipeFd[0], buf, sizeof buf)) > 0) {
        strOut.append(buf, static_cast<size_t>(n));
        // Searches the output collected so far and not the latest chunk, because a read may split
        // the marker in two. The flag keeps later chunks from sending a second signal.
        if (!bSignalled && Contains(strOut, "Test started.\n")) {
            ::kill(pid, SIGINT);
            bSignalled = true;
        }
    }
    ::close(pipeFd[0]);
    int nStatus = 0;
    ::waitpid(pid, &nStatus, 0);
    // The program has to catch SIGINT and leave by itself; the default action would kill it, and
    // this check would fail.
    ASSERT_TRUE(WIFEXITED(nStatus)) << strOut;
    EXPECT_EQ(WEXITSTATUS(nStatus), 2) << strOut;
    EXPECT_TRUE(
        Contains(strOut, "Test started.\nTest aborted by user.\nTest aborted by user with no errors found"))
        << strOut;
}

// A second run on an image that a live run is writing to is refused before it asks or writes
// anything, naming the other run's process: it never puts back that run's live journal.
TEST(CliDiagnose, SecondRunOnAnImageInUseIsRefused) {
    CTempDir dir;
    // Set before any journal path is worked out. The child processes inherit it, so they look for
    // the journal in the same place as this process.
    CScopedEnv cache("XDG_CACHE_HOME", dir.File("cache"));
    const std::string strImage = dir.File("card.img");
    {
        std::ofstream out(strImage, std::ios::binary);
        for (int i = 0; i < (8 << 20) / 8; ++i)
            out.write("userdata", 8);
    }
    int nErr = 0;
    // From here the test process plays the live run: it opens the image, creates the journal for
    // it and saves the first 64 KiB, all of which stay held while the CLI is started below.
    auto pDev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadWrite, nErr);
    ASSERT_TRUE(pDev) << nErr;
    std::filesystem::create_directories(dir.File("cache/vornik"));
    std::string strError;
    auto pJournal =
        CJournal::Create(JournalPathFor(strImage), GetJournalIdentity(strImage, *pDev), 0, strError);
    ASSERT_TRUE(pJournal) << strError;
    ASSERT_EQ(pJournal->Save(*pDev, 0, 65536).nErrno, 0);
    const std::string strOther = "Another Vornik run (process " + std::to_string(::getpid()) + ")";
    // The quick test is tried too: it does not ask for the data to be kept, yet must be refused
    // just as well.
    for (const char* pszMode : {"--non-destructive", "--qtest"}) {
        SCOPED_TRACE(pszMode);
        std::string strOut;
        EXPECT_EQ(RunCommand({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", VORNIK_CLI_PATH, "diagnose", pszMode,
                              "-y", strImage},
                             &strOut),
                  3)
            << strOut;
        EXPECT_TRUE(Contains(strOut, strOther)) << strOut;
    }
    std::string strOut;
    EXPECT_EQ(RunCommand({"sh", "-c", "exec \"$0\" \"$@\" 2>&1", VORNIK_CLI_PATH, "probe", "--yes", strImage},
                         &strOut),
              3)
        << strOut;
    EXPECT_TRUE(Contains(strOut, strOther)) << strOut;
    // The original text is intact and the journal still exists, so none of the three refused runs
    // restored or removed anything.
    EXPECT_TRUE(AllBytesEqualText(strImage, "userdata"));
    EXPECT_TRUE(std::filesystem::exists(pJournal->Path()));
}

class CliDiagnoseLoop : public ::testing::Test {
  protected:
    void SetUp() override { VORNIK_REQUIRE_LOOP(); }
    // A loop device declared in a test body is destroyed before this member, so it is gone before
    // the folder that holds its image.
    CTempDir m_dir;
};

TEST_F(CliDiagnoseLoop, WriteOnlyOnALoopDevice) {
    ASSERT_TRUE(MakeSparseFile(m_dir.File("disk.img"), 16ull << 20));
    CLoopDevice loop;
    ASSERT_TRUE(loop.Attach(m_dir.File("disk.img"))) << loop.Error();
    std::string strOut;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "diagnose", "--write-only", "--pattern", "AA", "-y", loop.Node()},
                         &strOut),
              0)
        << strOut;
    EXPECT_TRUE(Contains(strOut, "Addressable size is:16777216 bytes,16.0MB.\n")) << strOut;
    EXPECT_TRUE(Contains(strOut,
                         "No errors: the card holds the 16.0 MiB it claims, and every sector took the "
                         "writes (nothing was read back).\n"))
        << strOut;
    // The run read nothing back, so the test does it, through the backing file. The sparse file
    // began as zeros, so 0xAA everywhere shows that each byte was written.
    EXPECT_TRUE(AllBytes(m_dir.File("disk.img"), 0, 16 << 20, 0xAA));
}

// A write-protected card fails every write: a test that writes is refused before it starts (no
// "bad sectors" on a sound card), one that only reads runs.
TEST_F(CliDiagnoseLoop, WriteProtectedDiskIsRefusedForWriting) {
    ASSERT_TRUE(MakeSparseFile(m_dir.File("disk.img"), 8ull << 20));
    CLoopDevice loop;
    ASSERT_TRUE(loop.Attach(m_dir.File("disk.img"))) << loop.Error();
    // The flag outlives the attachment: it is cleared again before the device goes back, or the
    // next test to get this loop device would find it write-protected.
    struct CReadOnlyFlag {
        explicit CReadOnlyFlag(const std::string& strNode)
            : m_nFd(::open(strNode.c_str(), O_RDONLY | O_CLOEXEC)) {}
        // The object is declared after the loop device and so is destroyed before it, while the
        // node still belongs to this test. That holds on a failed assertion too.
        ~CReadOnlyFlag() {
            Set(0);
            if (m_nFd >= 0)
                ::close(m_nFd);
        }
        // BLKROSET takes a pointer to an int, non-zero for read-only. A descriptor that failed to
        // open gives false without a call.
        bool Set(int nReadOnly) const { return m_nFd >= 0 && ::ioctl(m_nFd, BLKROSET, &nReadOnly) == 0; }
        int m_nFd;
    } readOnly(loop.Node());
    ASSERT_TRUE(readOnly.Set(1)) << std::strerror(errno);
    struct {
        std::vector<std::string> args;
        int nExit;
    } cases[] = {
        {{"diagnose", "-y"}, 3},
        {{"diagnose", "--non-destructive", "-y"}, 3},
        {{"diagnose", "--qtest", "-y"}, 3},
        {{"probe", "--yes"}, 3},
        {{"diagnose", "--read-only", "-y"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" 2>&1", VORNIK_CLI_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(loop.Node());
        // Uses the first two arguments as the label, so each case needs at least two.
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::string strOut;
        EXPECT_EQ(RunCommand(argv, &strOut), c.nExit) << strOut;
        if (c.nExit == 3) {
            EXPECT_TRUE(Contains(strOut, "is read-only (a write-protected card?)")) << strOut;
        }
    }
}

// Raw writes under a mounted file system would corrupt it: the mount goes only after the answer.
TEST_F(CliDiagnoseLoop, MountedFileSystemIsUnmountedOnlyAfterYes) {
    ASSERT_TRUE(MakeSparseFile(m_dir.File("disk.img"), 16ull << 20));
    CLoopDevice loop;
    ASSERT_TRUE(loop.Attach(m_dir.File("disk.img"))) << loop.Error();
    ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", loop.Node()}), 0);
    std::string strMount = m_dir.File("mnt");
    std::filesystem::create_directory(strMount);
    ASSERT_EQ(::mount(loop.Node().c_str(), strMount.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);

    std::string strOut;
    EXPECT_EQ(RunWithInput({"diagnose", loop.Node()}, "n\n", strOut), 3);
    EXPECT_TRUE(Contains(strOut, "Its mounted file systems will be unmounted first: " + strMount +
                                     ". [y/N] Testing aborted by user.\n"))
        << strOut;
    // Unmounting succeeds if something is still mounted, so this is the proof that the declined
    // run left the mount alone. It has to be mounted again for the second half.
    bool bStillMounted = ::umount2(strMount.c_str(), 0) == 0;
    EXPECT_TRUE(bStillMounted);
    if (bStillMounted) {
        ASSERT_EQ(::mount(loop.Node().c_str(), strMount.c_str(), "ext4", 0, nullptr), 0)
            << std::strerror(errno);
    }

    int nExit = RunCommand({VORNIK_CLI_PATH, "diagnose", "--qtest", "-y", loop.Node()}, &strOut);
    // Detached before the assertion below can leave the test, or a failed run would leave the
    // mount behind in the temporary folder.
    if (nExit != 0)
        ::umount2(strMount.c_str(), MNT_DETACH);
    ASSERT_EQ(nExit, 0) << strOut;
    EXPECT_TRUE(Contains(strOut, "Unmounted " + strMount + ".\n")) << strOut;
    EXPECT_NE(::umount2(strMount.c_str(), 0), 0); // nothing left mounted there
    EXPECT_TRUE(AllBytes(m_dir.File("disk.img"), 0, 16 << 20, 0x00));
}

// Writes that the medium refuses are errors: an image on a file system too small to hold it.
TEST_F(CliDiagnoseLoop, RefusedWritesAreErrorsFound) {
    ASSERT_TRUE(MakeSparseFile(m_dir.File("fs.img"), 8ull << 20));
    ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", m_dir.File("fs.img")}), 0);
    CLoopDevice loop;
    ASSERT_TRUE(loop.Attach(m_dir.File("fs.img"))) << loop.Error();
    std::string strMount = m_dir.File("mnt");
    std::filesystem::create_directory(strMount);
    ASSERT_EQ(::mount(loop.Node().c_str(), strMount.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    std::string strImage = strMount + "/card.img";
    // A sparse file takes no blocks for its holes, so 32 MiB can be created on an 8 MiB file
    // system; the writes run out of room later. The result is asserted after the unmount, so a
    // failure does not leave the mount behind.
    bool bMade = MakeSparseFile(strImage, 32ull << 20);

    std::string strOut;
    int nExit = RunCommand(
        {VORNIK_CLI_PATH, "diagnose", "--write-only", "--error-limit", "5", "-y", strImage}, &strOut);
    ::umount2(strMount.c_str(), MNT_DETACH);
    ASSERT_TRUE(bMade);
    EXPECT_EQ(nExit, 1) << strOut;
    EXPECT_TRUE(Contains(strOut, " (No space left on device)\n")) << strOut;
    // The limit is the number of errors tolerated: with 5, the sixth ends the run.
    EXPECT_TRUE(Contains(strOut, "Test ended by the error rule after 6 errors.\n")) << strOut;
}

} // namespace

namespace {

class CliDiagnoseRig : public ::testing::Test {
  protected:
    void SetUp() override { VORNIK_REQUIRE_FUSE(); }
};

// 64 MiB at 20 ms per MiB, MiB 20-27 at 260 ms (13 times as long); the uniform card has no
// stretch. The summary names the stretch in both directions, in its text and its JSON.
TEST_F(CliDiagnoseRig, SlowStretchIsNamedInTheSummary) {
    for (bool bSlowStretch : {true, false}) {
        // Slow takes the first and last sector and a delay in microseconds. One MiB is 2048
        // sectors, hence the shift by 11: MiB 20 to 27 are sectors 40960 to 57343. The delays add
        // up, 20,000 + 240,000 = 260 ms.
        FAULTDISK_CONFIG config = FAULTDISK_CONFIG().ImageBytes(64 << 20).Slow(0, (64 << 11) - 1, 20000);
        if (bSlowStretch)
            config.Slow(20 << 11, (28 << 11) - 1, 240000);
        CFaultDisk disk(config);
        ASSERT_TRUE(disk.Start()) << disk.Error();
        std::string strOut;
        // The JSON on stdout, the closing lines on stderr: both are looked at.
        ASSERT_EQ(RunCommand({"sh", "-c",
                              std::string("'") + VORNIK_CLI_PATH + "' diagnose --pattern AA --json -y " +
                                  disk.Node() + " </dev/null 2>&1"},
                             &strOut),
                  0)
            << strOut;
        if (!bSlowStretch) {
            EXPECT_TRUE(Contains(strOut, "\"slow_regions\":[]")) << strOut;
            EXPECT_FALSE(Contains(strOut, "slower than")) << strOut;
            continue;
        }
        for (const char* psz :
             {"\nMiB 20\u201327: read ", "\nMiB 20\u201327: write ",
              "\"slow_regions\":[{\"first_mib\":20,\"last_mib\":27,\"direction\":\"read\","})
            EXPECT_TRUE(Contains(strOut, psz)) << psz << "\n" << strOut;
        // The stretch must end at MiB 27; one reported a MiB too long would show up here.
        EXPECT_FALSE(Contains(strOut, "MiB 28")) << strOut;
    }
}

} // namespace
