// The udisks2 access path against a real udisksd on a private system bus, started around this
// executable by tools/udisks-test-env.sh (which also runs udevd, so the service sees loop
// devices). Root gets what it asks for from a service without polkit, an unprivileged uid is
// refused: both outcomes can be checked here, the password dialog in between cannot.
#include "device/Udisks.h"
#include "device/DiskAccess.h"
#include "device/Mounts.h"
#include "diagnose/FormatDisk.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/MountedPartition.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

std::string UdisksUnavailableReason() {
    if (const char* p = std::getenv("VORNIK_UDISKS_UNAVAILABLE"); p && *p)
        return p;
    if (!std::getenv("VORNIK_UDISKS_ENV_DIR"))
        return "not started by tools/udisks-test-env.sh (ctest -L udisks does that)";
    return LoopUnavailableReason();
}

#define VORNIK_REQUIRE_UDISKS() VORNIK_REQUIRE(UdisksUnavailableReason())

std::string Quote(const std::string& s) {
    return "'" + s + "'";
}

// The command line, stderr joined to stdout, no terminal; strPrefix runs before it (env, setpriv).
int Cli(const std::string& strPrefix, const std::string& strArgs, std::string& strOut) {
    return RunCommand(
        {"sh", "-c", strPrefix + " " + Quote(VORNIK_CLI_PATH) + " " + strArgs + " </dev/null 2>&1"}, &strOut);
}

std::string DeviceHash(const std::string& strNode) {
    std::string strOut;
    RunCommand({"sh", "-c", "dd if=" + Quote(strNode) + " bs=1M iflag=direct status=none | sha256sum"},
               &strOut);
    return strOut.substr(0, 64);
}

// udisksd hears of a new loop device through udev a moment after losetup returns; loop nodes
// are reused, so the object may exist already and still describe the detached device until
// udev has passed the attach on (Format then waits in vain for its own change to show).
bool WaitUntilServiceKnows(const std::string& strNode) {
    RunCommand({"udevadm", "settle", "--timeout=10"});
    for (int i = 0; i < 100; ++i) {
        int fd = -1;
        if (UdisksOpenDevice(strNode, O_RDONLY, false, fd).Ok()) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

class UdisksLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        VORNIK_REQUIRE_UDISKS();
        m_strImage = m_dir.File("card.img");
        ASSERT_EQ(RunCommand({"sh", "-c", "head -c 32M /dev/urandom > " + Quote(m_strImage)}), 0);
        ASSERT_TRUE(m_loop.Attach(m_strImage)) << m_loop.Error();
        ASSERT_TRUE(WaitUntilServiceKnows(m_loop.Node())) << "udisksd never listed " << m_loop.Node();
    }
    void TearDown() override { SetDiskAccessPolicy(DiskAccessPolicy::Auto); }
    CTempDir m_dir;
    std::string m_strImage;
    CLoopDevice m_loop;
};

// Every command goes through the service with --access udisks; what each must leave behind
// tells that the descriptor it got was the real, writable, exclusive disk.
TEST_F(UdisksLoop, CommandsRunOnADescriptorFromTheService) {
    const std::string strBefore = DeviceHash(m_loop.Node());
    std::string strOut;
    ASSERT_EQ(Cli("", "--access udisks report --lf " + m_loop.Node(), strOut), 0) << strOut;
    EXPECT_NE(strOut.find("33554432"), std::string::npos) << strOut; // the size, read through the fd

    ASSERT_EQ(Cli("", "speed --access udisks --direct --no-range --yes " + m_loop.Node(), strOut), 0)
        << strOut;
    EXPECT_NE(strOut.find("packet 4M"), std::string::npos) << strOut;
    EXPECT_EQ(DeviceHash(m_loop.Node()), strBefore) << "the speed test must put every byte back";

    ASSERT_EQ(Cli("", "--access udisks diagnose --qtest --yes " + m_loop.Node(), strOut), 0) << strOut;
    std::string strZeros;
    RunCommand({"sh", "-c", "head -c 32M /dev/zero | sha256sum"}, &strZeros);
    EXPECT_EQ(DeviceHash(m_loop.Node()), strZeros.substr(0, 64))
        << "the surface test ends with 0x00 everywhere";
}

TEST_F(UdisksLoop, RefusalsSayWhichPathFailedAndWhy) {
    const std::string strNobody = "setpriv --reuid=nobody --regid=nogroup --clear-groups";
    const std::string strNoBus = "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + m_dir.File("no-bus");
    struct {
        const char* pszWho;
        std::string strPrefix, strAccess;
        std::vector<std::string> expected, absent;
    } cases[] = {
        {"nobody, auto",
         strNobody,
         "auto",
         {"direct open: Permission denied", "udisks2: authorization was refused", "not uid 0"},
         {}},
        {"nobody, udisks only", strNobody, "udisks", {"udisks2: authorization was refused"}, {"direct open"}},
        {"nobody, direct only", strNobody, "direct", {"Permission denied"}, {"udisks2"}},
        {"root, no service", strNoBus, "udisks", {"udisks2: udisks2 is not running"}, {}},
    };
    for (const auto& c : cases) {
        std::string strOut;
        EXPECT_EQ(Cli(c.strPrefix, "--access " + c.strAccess + " report " + m_loop.Node(), strOut), 3)
            << c.pszWho << ": " << strOut;
        for (const auto& s : c.expected)
            EXPECT_NE(strOut.find(s), std::string::npos)
                << c.pszWho << " should say '" << s << "': " << strOut;
        for (const auto& s : c.absent)
            EXPECT_EQ(strOut.find(s), std::string::npos)
                << c.pszWho << " should not say '" << s << "': " << strOut;
    }

    int fd = -1;
    UDISKS_RESULT r = UdisksOpenDevice("/dev/vornik-no-such-node", O_RDONLY, false, fd);
    EXPECT_EQ(r.eStatus, UdisksStatus::NoSuchDrive);
    EXPECT_NE(r.strError.find("no such drive"), std::string::npos) << r.strError;
}

TEST_F(UdisksLoop, ExclusiveOpenThroughTheServiceStillExcludes) {
    SetDiskAccessPolicy(DiskAccessPolicy::Udisks);
    int nErrno = 0;
    int fd = OpenDiskNode(m_loop.Node(), O_RDWR | O_EXCL | O_CLOEXEC, nErrno);
    ASSERT_GE(fd, 0) << DiskAccessErrorText(nErrno);
    int fd2 = OpenDiskNode(m_loop.Node(), O_RDWR | O_EXCL | O_CLOEXEC, nErrno);
    EXPECT_LT(fd2, 0) << "a second exclusive open of the same disk must fail";
    EXPECT_EQ(nErrno, EBUSY) << DiskAccessErrorText(nErrno);
    if (fd2 >= 0)
        ::close(fd2);
    ::close(fd);
}

TEST(UdisksMounted, PartitionIsUnmountedThroughTheService) {
    VORNIK_REQUIRE_UDISKS();
    CTempDir dir;
    CLoopDevice loop;
    CMountedPartition part;
    ASSERT_TRUE(MakeSparseFile(dir.File("card.img"), 32ull << 20));
    ASSERT_TRUE(part.Create(loop, dir.File("card.img"), dir.File("mnt"))) << part.Error();
    ASSERT_TRUE(WaitUntilServiceKnows(part.Partition()));
    ASSERT_EQ(GetDiskMounts(loop.Node()).size(), 1u);

    SetDiskAccessPolicy(DiskAccessPolicy::Udisks);
    std::string strError;
    // Without the service the same request fails and says so: the unmount below was its work.
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + dir.File("no-bus")).c_str(), 1);
    std::string strAddress = std::getenv("VORNIK_UDISKS_ENV_DIR") + std::string("/bus");
    EXPECT_FALSE(UnmountDisk(loop.Node(), strError));
    EXPECT_NE(strError.find("udisks2 is not running"), std::string::npos) << strError;
    ASSERT_EQ(GetDiskMounts(loop.Node()).size(), 1u);

    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + strAddress).c_str(), 1);
    EXPECT_TRUE(UnmountDisk(loop.Node(), strError)) << strError;
    EXPECT_TRUE(GetDiskMounts(loop.Node()).empty());
    SetDiskAccessPolicy(DiskAccessPolicy::Auto);
}

TEST_F(UdisksLoop, FormatThroughTheServiceGivesOneLabelledFatPartition) {
    SetDiskAccessPolicy(DiskAccessPolicy::Udisks);
    std::string strError;
    ASSERT_EQ(FormatDisk(m_loop.Node(), true, true, strError, "VORNIKCARD"), FORMAT_DONE) << strError;
    std::string strOut;
    RunCommand({"sfdisk", "--dump", m_loop.Node()}, &strOut);
    EXPECT_NE(strOut.find("label: dos"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("start=        2048"), std::string::npos) << strOut;
    EXPECT_NE(strOut.find("type=c"), std::string::npos) << strOut;
    FILESYSTEM_PROBE probe = ProbeFilesystem(m_loop.Node());
    EXPECT_EQ(probe.strType, "vfat");
    EXPECT_EQ(probe.strLabel, "VORNIKCARD");
}

} // namespace
