/*
 * Checks that a non-destructive test leaves the disk as it was, whether it ends normally, is
 * interrupted or is killed outright. The fixture fills an image with random bytes, keeps a copy in
 * memory and attaches the image to a loop device; each test then runs the CLI on that device and
 * compares the backing file with the copy. Run feeds the growing output to a callback, which picks
 * the moment for a signal. The journal path depends on the cache variable set in SetUp, so it must
 * be worked out after that.
 */
#include "device/Journal.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::vector<char> ReadAll(const std::string& strPath) {
    std::ifstream in(strPath, std::ios::binary);
    // A file that cannot be opened gives an empty vector, which Unchanged then reports as a
    // difference.
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

// A loop device over an image of random bytes; the journal and the saved state go to a cache
// folder of the test's own.
class CliKeep : public ::testing::Test {
  protected:
    void SetUp() override {
        VORNIK_REQUIRE_LOOP();
        ::setenv("XDG_CACHE_HOME", m_dir.File("cache").c_str(), 1);
        std::vector<char> v(kSize);
        // The fixed seed gives the same contents on each run, so a failure can be repeated. Random
        // bytes make a misplaced or lost chunk visible, which a uniform fill would hide.
        std::mt19937_64 rng(7);
        for (auto& c : v)
            c = static_cast<char>(rng());
        // The temporary stream closes at the end of this statement, so the image is complete
        // before it is attached.
        std::ofstream(m_dir.File("disk.img"), std::ios::binary).write(v.data(), std::streamsize(v.size()));
        m_before = v;
        ASSERT_TRUE(m_loop.Attach(m_dir.File("disk.img"))) << m_loop.Error();
    }
    void TearDown() override { ::unsetenv("XDG_CACHE_HOME"); }
    bool Unchanged() { return ReadAll(m_dir.File("disk.img")) == m_before; }
    // Starts the CLI with these arguments; onLine sees the output as it grows and may signal.
    int Run(const std::vector<std::string>& args, std::string& strOut,
            const std::function<void(pid_t, const std::string&)>& onOutput) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        std::vector<std::string> all = {VORNIK_CLI_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::dup2(fds[1], 2);
            ::execv(VORNIK_CLI_PATH, argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
            strOut.append(buf, size_t(n));
            // Called on the reading thread with the whole output so far. While the callback sleeps
            // nobody empties the pipe, so it must not wait for further output.
            onOutput(pid, strOut);
        }
        ::close(fds[0]);
        int nStatus = 0;
        ::waitpid(pid, &nStatus, 0);
        // A signal comes back as its negative number, SIGKILL as -9, which keeps it apart from the
        // exit codes.
        return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -WTERMSIG(nStatus);
    }
    static constexpr size_t kSize = 48 << 20;
    // Declared before the loop device and so destroyed after it, which keeps the image's folder in
    // place while the device exists.
    CTempDir m_dir;
    CLoopDevice m_loop;
    std::vector<char> m_before;
};

TEST_F(CliKeep, FullRunKeepsEveryByte) {
    std::string strOut;
    EXPECT_EQ(
        Run({"diagnose", "--non-destructive", "-y", m_loop.Node()}, strOut, [](pid_t, const std::string&) {}),
        0)
        << strOut;
    EXPECT_TRUE(Unchanged());
    // The journal holds originals while they are off the disk; a completed run has put them back
    // and must leave none behind.
    EXPECT_FALSE(std::filesystem::exists(JournalPathFor(m_loop.Node()))) << strOut;
}

TEST_F(CliKeep, CtrlCKeepsEveryByteAndResumeFinishes) {
    std::string strOut;
    bool bSent = false;
    int nExit = Run({"diagnose", "--non-destructive", "--no-quick", "-y", m_loop.Node()}, strOut,
                    [&](pid_t pid, const std::string& s) {
                        if (!bSent && s.find("Test started.") != std::string::npos) {
                            // The marker is printed as the test starts; the short wait lets the
                            // run get into its work before it is interrupted.
                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                            ::kill(pid, SIGINT);
                            bSent = true;
                        }
                    });
    EXPECT_EQ(nExit, 2) << strOut;
    EXPECT_TRUE(Unchanged());
    EXPECT_NE(strOut.find("vornik-cli diagnose --resume"), std::string::npos) << strOut;

    std::string strResumed;
    EXPECT_EQ(
        Run({"diagnose", "--resume", "-y", m_loop.Node()}, strResumed, [](pid_t, const std::string&) {}), 0)
        << strResumed;
    EXPECT_NE(strResumed.find("Continuing the stopped test from sector "), std::string::npos) << strResumed;
    EXPECT_TRUE(Unchanged());
    // A finished run leaves nothing to continue.
    std::string strAgain;
    // Exit code 3 here means that the resumed run cleared the saved state when it finished.
    EXPECT_EQ(Run({"diagnose", "--resume", "-y", m_loop.Node()}, strAgain, [](pid_t, const std::string&) {}),
              3)
        << strAgain;
    EXPECT_NE(strAgain.find("no stopped test of this disk"), std::string::npos) << strAgain;
}

TEST_F(CliKeep, KillNineThenRestoreFromTheJournal) {
    const std::string strJournal = JournalPathFor(m_loop.Node());
    std::string strOut;
    bool bKilled = false;
    Run({"diagnose", "--non-destructive", "--no-quick", "-y", m_loop.Node()}, strOut,
        [&](pid_t pid, const std::string& s) {
            // Waits for the marker, then up to 20000 x 100 microseconds, about 2 seconds, for the
            // journal to appear. SIGKILL cannot be caught, so the CLI has no chance to put
            // anything back itself.
            if (bKilled || s.find("Test started.") == std::string::npos)
                return;
            // Killed while a chunk is out on the disk, its original only in the journal.
            for (int i = 0; i < 20000 && !std::filesystem::exists(strJournal); ++i)
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            ::kill(pid, SIGKILL);
            bKilled = true;
        });
    ASSERT_TRUE(bKilled) << strOut;
    // The kill may land when no journal exists. Then nothing is restored, and the disk must
    // already be unchanged, which the check below covers in both cases.
    if (std::filesystem::exists(strJournal)) {
        std::string strRestore;
        EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "probe", "--restore", strJournal, "--yes"}, &strRestore), 0)
            << strRestore << " journal size " << std::filesystem::file_size(strJournal);
    }
    EXPECT_TRUE(Unchanged());
    EXPECT_FALSE(std::filesystem::exists(strJournal));
}

} // namespace
