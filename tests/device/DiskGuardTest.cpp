/*
 * Checks the guard that decides whether a disk may be written to, against a made-up machine in a
 * temporary directory. SetUp lays out a sysfs-like tree, a mount table and a swap list, and
 * m_roots hands their paths to GuardDiskForWriting in place of the host's own. Each test passes a
 * disk node or an image path with a policy and a recording asker, then compares the result with
 * what was asked on the way.
 */
#include "device/DiskGuard.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace fs = std::filesystem;

namespace {

// Creates missing parent directories, so callers can name a deep attribute path straight away, and
// ends the text with a newline as sysfs attributes do.
void WriteFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << s << "\n";
}

// Gives one fixed answer and keeps every message. Ask and Tell share the list, so an empty
// m_questions proves that the guard neither asked nor announced anything.
class CRecordingAsker : public CAsker {
  public:
    explicit CRecordingAsker(bool bAnswer) : m_bAnswer(bAnswer) {}
    bool Ask(const ASK_MESSAGE& m) override {
        m_questions.push_back(m.strText);
        return m_bAnswer;
    }
    void Tell(const ASK_MESSAGE& m) override { m_questions.push_back("tell: " + m.strText); }
    std::vector<std::string> m_questions;

  private:
    bool m_bAnswer;
};

// A machine with its system on sda (/ and /boot), swap on sdc2, an LVM volume over sde1, a
// second SATA disk sdf, a USB stick sdb and a loop device.
class DiskGuardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        m_roots.strSys = m_dir.File("sys");
        m_roots.strDev = m_dir.File("dev");
        m_roots.strMountInfo = m_dir.File("mountinfo");
        m_roots.strSwaps = m_dir.File("swaps");
        const std::string strAta = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
        AddDisk("sda", strAta, "0", "8:0");
        AddPartition("sda", "sda1", 1, "8:1");
        AddPartition("sda", "sda2", 2, "8:2");
        AddDisk("sdc", "pci0000:00/0000:00:17.0/ata3/host2/target2:0:0/2:0:0:0", "0", "8:32");
        AddPartition("sdc", "sdc2", 2, "8:34");
        AddDisk("sde", "pci0000:00/0000:00:17.0/ata5/host4/target4:0:0/4:0:0:0", "0", "8:64");
        AddPartition("sde", "sde1", 1, "8:65");
        AddDisk("dm-0", "virtual", "0", "253:0");
        // The "LVM-" prefix marks the mapper device as a logical volume, and the refusal for sde
        // is expected to name LVM.
        WriteFile(m_dir.File("sys/devices/virtual/block/dm-0/dm/uuid"), "LVM-abcdef");
        // The holder hangs on the partition, not on the disk, so the guard has to look below sde
        // to find it; hence "through sde1" in the expected reason.
        fs::create_directories(m_dir.File("sys/devices/") + m_diskDirs["sde"].string() + "/sde1/holders");
        fs::create_directory_symlink("../../../../dm-0", m_dir.File("sys/devices/") +
                                                             m_diskDirs["sde"].string() +
                                                             "/sde1/holders/dm-0");
        AddDisk("sdf", "pci0000:00/0000:00:17.0/ata6/host5/target5:0:0/5:0:0:0", "0", "8:80");
        // Vendor and model carry trailing blanks here, while the question is expected to show "ATA
        // BigDisk 1T" without them.
        WriteFile(m_dir.File("sys/devices/") + m_diskDirs["sdf"].string() + "/device/vendor", "ATA     ");
        WriteFile(m_dir.File("sys/devices/") + m_diskDirs["sdf"].string() + "/device/model", "BigDisk 1T ");
        AddDisk("sdb", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", "1", "8:16");
        // The removable flag is 0, yet a later test expects this card to be writable under Refuse,
        // so that flag alone cannot decide what counts as fixed.
        AddDisk("mmcblk0", "platform/soc/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa", "0", "179:0");
        AddDisk("loop0", "virtual", "0", "7:0");
        // The third field is the device number that ties a mount to a dev file in the tree: 8:2 is
        // sda2, so / makes sda the system disk. /home sits on 253:0, which is dm-0.
        WriteFile(m_roots.strMountInfo, "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                                        "23 22 8:1 / /boot rw - vfat /dev/sda1 rw\n"
                                        "24 22 253:0 / /home rw - ext4 /dev/mapper/vg-home rw\n"
                                        "91 22 0:45 / /tmp rw - tmpfs tmpfs rw");
        // One swap partition and one swap file: only the first line names a disk partition, and it
        // is what makes sdc refused.
        WriteFile(m_roots.strSwaps, "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                                    "/dev/sdc2                               partition\t8388604\t\t0\t\t-2\n"
                                    "/swapfile                               file\t\t1048572\t\t0\t\t-3");
        MakeSparseFile(m_dir.File("card.img"), 1 << 20);
    }

    // Builds the disk's directory under sys/devices and links to it from sys/class/block, as sysfs
    // does. The link target is relative to sys/class/block, so "../../devices" leads back to
    // sys/devices. The path is remembered in m_diskDirs for the partitions.
    void AddDisk(const std::string& strName, const std::string& strParent, const std::string& strRemovable,
                 const std::string& strDev) {
        fs::path dir = fs::path(m_dir.File("sys/devices")) / strParent / "block" / strName;
        WriteFile(dir / "removable", strRemovable);
        WriteFile(dir / "size", "2097152"); // 1 GiB
        WriteFile(dir / "dev", strDev);
        fs::create_directories(m_dir.File("sys/class/block"));
        fs::create_directory_symlink(fs::path("../../devices") / strParent / "block" / strName,
                                     m_dir.File("sys/class/block/" + strName));
        m_diskDirs[strName] = fs::path(strParent) / "block" / strName;
    }
    // Call AddDisk for strDisk first: it fills m_diskDirs and creates sys/class/block. Without it
    // the lookup would insert an empty path and the partition would land outside its disk.
    void AddPartition(const std::string& strDisk, const std::string& strName, int nNumber,
                      const std::string& strDev) {
        fs::path rel = m_diskDirs[strDisk] / strName;
        WriteFile(fs::path(m_dir.File("sys/devices")) / rel / "partition", std::to_string(nNumber));
        WriteFile(fs::path(m_dir.File("sys/devices")) / rel / "dev", strDev);
        fs::create_directory_symlink(fs::path("../../devices") / rel,
                                     m_dir.File("sys/class/block/" + strName));
    }
    // Only a path is formed; SetUp creates no file there, so these cases rest on the name and the
    // tree rather than on an openable node.
    std::string Node(const std::string& strName) const { return m_roots.strDev + "/" + strName; }

    CTempDir m_dir;
    GUARD_ROOTS m_roots;
    std::map<std::string, fs::path> m_diskDirs;
};

// The asker would say yes, so a refusal cannot come from the answer. bDeclined must stay false,
// since it stands for a person's no and nobody was asked. All three policies are tried because
// even Allowed must not open these disks.
TEST_F(DiskGuardTest, RefusesSystemSwapAndHeldDisksBeforeAnyQuestionWhateverThePolicy) {
    struct {
        const char* pszDisk;
        const char* pszReasonPart;
    } cases[] = {
        {"sda", "holds the running system (/ is mounted from /dev/sda2)"},
        {"sdc", "holds an active swap area"},
        {"sde", "is in use by LVM (dm-0) through sde1"},
    };
    for (const auto& c : cases) {
        for (EFixedDiskPolicy ePolicy :
             {EFixedDiskPolicy::Ask, EFixedDiskPolicy::Refuse, EFixedDiskPolicy::Allowed}) {
            SCOPED_TRACE(std::string(c.pszDisk) + " policy " + std::to_string(int(ePolicy)));
            CRecordingAsker asker(true);
            DISK_GUARD_RESULT r = GuardDiskForWriting(Node(c.pszDisk), asker, ePolicy, m_roots);
            EXPECT_FALSE(r.bOk);
            EXPECT_FALSE(r.bDeclined);
            EXPECT_NE(r.strError.find(c.pszReasonPart), std::string::npos) << r.strError;
            EXPECT_TRUE(asker.m_questions.empty());
        }
    }
}

// Rows expected to pass without a question carry the answer no, so a pass there cannot be owed to
// the asker. The Refuse row for sdf does the reverse: its asker would say yes, but must not be
// reached.
TEST_F(DiskGuardTest, FixedDiskNeedsTheAllowanceRemovableLoopAndImageDoNot) {
    const std::string strImage = m_dir.File("card.img");
    struct {
        std::string strDisk;
        EFixedDiskPolicy ePolicy;
        bool bAnswer;
        bool bOk;
        bool bAsked;
        const char* pszErrorPart;
    } cases[] = {
        {Node("sdf"), EFixedDiskPolicy::Ask, true, true, true, ""},
        {Node("sdf"), EFixedDiskPolicy::Ask, false, false, true, "is a fixed disk"},
        {Node("sdf"), EFixedDiskPolicy::Refuse, true, false, false, "--allow-fixed-disk"},
        {Node("sdf"), EFixedDiskPolicy::Allowed, false, true, false, ""},
        {Node("sdb"), EFixedDiskPolicy::Refuse, false, true, false, ""},
        {Node("mmcblk0"), EFixedDiskPolicy::Refuse, false, true, false, ""},
        {Node("loop0"), EFixedDiskPolicy::Refuse, false, true, false, ""},
        {strImage, EFixedDiskPolicy::Refuse, false, true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.strDisk + " policy " + std::to_string(int(c.ePolicy)));
        CRecordingAsker asker(c.bAnswer);
        DISK_GUARD_RESULT r = GuardDiskForWriting(c.strDisk, asker, c.ePolicy, m_roots);
        EXPECT_EQ(r.bOk, c.bOk) << r.strError;
        EXPECT_EQ(asker.m_questions.size(), c.bAsked ? 1u : 0u);
        // Declined means asked and answered no. For sdf, Ask with a no sets it, while Refuse fails
        // without setting it because no question was put.
        EXPECT_EQ(r.bDeclined, c.bAsked && !c.bAnswer);
        EXPECT_NE(r.strError.find(c.pszErrorPart), std::string::npos) << r.strError;
    }
}

TEST_F(DiskGuardTest, FixedDiskQuestionNamesModelAndSize) {
    CRecordingAsker asker(false);
    GuardDiskForWriting(Node("sdf"), asker, EFixedDiskPolicy::Ask, m_roots);
    ASSERT_EQ(asker.m_questions.size(), 1u);
    // The size comes from the 2097152 sectors written by AddDisk: times 512 bytes that is 2^30, or
    // 1024.00 MB of 2^20 bytes.
    EXPECT_NE(asker.m_questions[0].find(Node("sdf") + " (ATA BigDisk 1T, 1024.00 MB) is a fixed disk"),
              std::string::npos)
        << asker.m_questions[0];
}

} // namespace
