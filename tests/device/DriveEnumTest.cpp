/*
 * Checks drive enumeration and mount lookup against a sysfs tree, mount table and device directory
 * built in a temporary directory, so no real drive is needed. SetUp fills the tree through AddDisk
 * and AddPartition, and the fixture's tests pass m_roots to the functions under test to point them
 * at it. A disk must be added before its partitions, since AddPartition looks up the disk's
 * directory in m_diskDirs. The last test uses no tree and converts between drive ids and display
 * names.
 */
#include "device/DriveEnum.h"
#include "device/Mounts.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Creates missing parent directories, so attributes can be written in any order. The added newline
// matches real sysfs attributes; the expected strings have none, so the reader must strip it.
void WriteFile(const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << s << "\n";
}

// A small sysfs tree: what a laptop with a USB stick, an SD card, an empty reader slot, a SATA
// disk, a system disk booted from USB and a loop device shows.
class FakeSysfs : public ::testing::Test {
  protected:
    void SetUp() override {
        m_roots.strSys = m_dir.File("sys");
        m_roots.strDev = m_dir.File("dev");
        m_roots.strMountInfo = m_dir.File("mountinfo");
        // The size attribute counts 512-byte sectors: 31250000 * 512 = 16000000000 bytes.
        AddDisk("sdb", "pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0", "1", "31250000",
                "8:16");
        AddPartition("sdb", "sdb1", 1, "8:17");
        // Vendor and model are padded with blanks to 8 and 16 characters, as in a SCSI inquiry
        // reply; the expected strings are trimmed.
        WriteFile(m_dir.File("sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/"
                             "block/sdb/device/vendor"),
                  "SanDisk ");
        WriteFile(m_dir.File("sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/"
                             "block/sdb/device/model"),
                  "Cruzer Blade    ");
        WriteFile(m_dir.File("sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/host6/target6:0:0/6:0:0:0/"
                             "block/sdb/device/rev"),
                  "1.00");
        // SD cards in an mmc slot report removable 0: the bus decides.
        AddDisk("mmcblk0", "platform/soc/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa", "0", "15523840", "179:0");
        std::string strMmc =
            "sys/devices/platform/soc/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa/block/mmcblk0/device/";
        WriteFile(m_dir.File(strMmc + "manfid"), "0x000003");
        // Two ASCII characters in one number: 0x53 is 'S' and 0x44 is 'D', hence "OEM SD" in the
        // expected vendor.
        WriteFile(m_dir.File(strMmc + "oemid"), "0x5344");
        WriteFile(m_dir.File(strMmc + "name"), "SC16G");
        WriteFile(m_dir.File(strMmc + "fwrev"), "0x0");
        // Has its own block entry under the same card as mmcblk0, yet must not be offered as a
        // second drive.
        AddDisk("mmcblk0boot0", "platform/soc/fe340000.mmc/mmc_host/mmc0/mmc0:aaaa", "0", "8192", "179:8");
        // Removable and on USB like sdb; only the size of 0 marks the slot as empty.
        AddDisk("sdc", "pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/host7/target7:0:0/7:0:0:0", "1", "0",
                "8:32");
        AddDisk("sda", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0", "0", "1000215216", "8:0");
        // Looks like the stick in bus and removable flag. What rules it out is its partition 8:50,
        // mounted at / in the table below.
        AddDisk("sdd", "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host8/target8:0:0/8:0:0:0", "1", "62500000",
                "8:48");
        AddPartition("sdd", "sdd2", 2, "8:50");
        AddDisk("loop0", "virtual", "1", "131072", "7:0");
        // The third field is the device number that ties a mount to a partition's dev attribute.
        // The file itself holds \040, the octal escape for a blank in a mount point.
        WriteFile(m_roots.strMountInfo,
                  "22 1 8:50 / / rw,relatime shared:1 - ext4 /dev/sdd2 rw\n"
                  "90 22 8:17 / /media/user/MY\\040CARD rw,nosuid - vfat /dev/sdb1 rw,fmask=0022\n"
                  "91 22 0:45 / /tmp rw - tmpfs tmpfs rw");
    }

    void AddDisk(const std::string& strName, const std::string& strParent, const std::string& strRemovable,
                 const std::string& strSize, const std::string& strDev) {
        fs::path dir = fs::path(m_dir.File("sys/devices")) / strParent / "block" / strName;
        WriteFile(dir / "removable", strRemovable);
        WriteFile(dir / "size", strSize);
        WriteFile(dir / "dev", strDev);
        fs::create_directories(m_dir.File("sys/class/block"));
        // The target is relative to sys/class/block, so ../../devices leads to sys/devices inside
        // the temporary tree.
        fs::create_directory_symlink(fs::path("../../devices") / strParent / "block" / strName,
                                     m_dir.File("sys/class/block/" + strName));
        m_diskDirs[strName] = fs::path(strParent) / "block" / strName;
    }
    // Nests the partition's directory in its disk's, which is what shows the disk it belongs to;
    // the links in class/block are flat. An unknown strDisk yields an empty path, putting the
    // partition directly under sys/devices.
    void AddPartition(const std::string& strDisk, const std::string& strName, int nNumber,
                      const std::string& strDev) {
        fs::path rel = m_diskDirs[strDisk] / strName;
        fs::path dir = fs::path(m_dir.File("sys/devices")) / rel;
        WriteFile(dir / "partition", std::to_string(nNumber));
        WriteFile(dir / "dev", strDev);
        fs::create_directory_symlink(fs::path("../../devices") / rel,
                                     m_dir.File("sys/class/block/" + strName));
    }

    CTempDir m_dir;
    SYSTEM_ROOTS m_roots;
    // Disk name to its directory, relative to sys/devices, so that it serves both for the real
    // path and for the link target.
    std::map<std::string, fs::path> m_diskDirs;
};

// Two of the seven disks remain. mmcblk0 comes before sdb although SetUp adds sdb first, so the
// indices below rely on the order of the result.
TEST_F(FakeSysfs, OffersOnlyRemovableMediaDisks) {
    std::vector<DRIVE_INFO> drives = EnumerateRemovableDrives(m_roots);
    ASSERT_EQ(drives.size(), 2u);

    const DRIVE_INFO& sd = drives[0];
    EXPECT_EQ(sd.strId, m_roots.strDev + "/mmcblk0");
    EXPECT_EQ(sd.strDisplayName, "Removable Disk (" + m_roots.strDev + "/mmcblk0)");
    EXPECT_EQ(sd.nSize, 15523840ull * 512);
    EXPECT_EQ(sd.ids.strVendor, "SanDisk (MID 0x03, OEM SD)");
    EXPECT_EQ(sd.ids.strProduct, "SC16G");
    EXPECT_EQ(sd.ids.strRevision, "0x0");
    EXPECT_TRUE(sd.mountPoints.empty());

    const DRIVE_INFO& stick = drives[1];
    EXPECT_EQ(stick.strId, m_roots.strDev + "/sdb");
    EXPECT_EQ(stick.ids.strVendor, "SanDisk");
    EXPECT_EQ(stick.ids.strProduct, "Cruzer Blade");
    EXPECT_EQ(stick.ids.strRevision, "1.00");
    EXPECT_EQ(stick.mountPoints, std::vector<std::string>{"/media/user/MY CARD"});
    // The fake tree has no device nodes, so nothing opens.
    EXPECT_FALSE(stick.bAccessible);
    EXPECT_EQ(stick.nAccessErrno, ENOENT);
}

TEST_F(FakeSysfs, DiskMountsFollowPartitions) {
    auto mounts = GetDiskMounts(m_roots.strDev + "/sdb", m_roots);
    ASSERT_EQ(mounts.size(), 1u);
    // The source is the mount table's own text, so it starts with /dev and not with
    // m_roots.strDev.
    EXPECT_EQ(mounts[0].strSource, "/dev/sdb1");
    EXPECT_EQ(mounts[0].strFsType, "vfat");
    EXPECT_TRUE(GetDiskMounts(m_roots.strDev + "/mmcblk0", m_roots).empty());
    std::vector<std::string> parts = GetPartitionNodes(m_roots.strDev + "/sdb", m_roots);
    EXPECT_EQ(parts, std::vector<std::string>{m_roots.strDev + "/sdb1"});
}

// Counting back from the final parenthesis, "(copy)" opens and closes inside the outer pair, so
// the id starts after "Disk (". Text without parentheses is itself the id.
TEST(DriveDisplayName, IdIsInsideTheLastBalancedParentheses) {
    struct {
        const char* pszText;
        const char* pszId;
    } cases[] = {
        {"Removable Disk (/dev/sdb)", "/dev/sdb"},
        {"CAM (1) (/dev/sdc)", "/dev/sdc"},
        {"Removable Disk (/home/me/card (copy).img)", "/home/me/card (copy).img"},
        {"/dev/sdb", "/dev/sdb"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DriveIdFromDisplayName(c.pszText), c.pszId) << c.pszText;
    EXPECT_EQ(MakeDriveDisplayName("", "/dev/sdb"), "Removable Disk (/dev/sdb)");
    EXPECT_EQ(MakeDriveDisplayName("CARD", "/dev/sdb"), "CARD (/dev/sdb)");
}

} // namespace
