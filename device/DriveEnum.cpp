/*
 * Finds the removable disks to offer and describes a single disk named by the user.
 * EnumerateRemovableDrives walks the sysfs block entries, drops partitions, virtual devices and
 * the disks under the root file system, then decides what is removable from udisks2 if it answers,
 * else from sysfs. Both it and DescribeDrive end in FillCommon, which adds label, mount points and
 * access state. The display text built here can be turned back into a drive id, so the two
 * functions for that must stay in step.
 */
#include "device/DriveEnum.h"

#include "device/DiskAccess.h"
#include "device/Mounts.h"
#include "device/Sysfs.h"
#include "device/Udisks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

bool HasPrefix(const std::string& s, const char* pszPrefix) {
    return s.rfind(pszPrefix, 0) == 0;
}

// Matches by prefix, so "md" covers md127 and "sr" covers sr0. The mmcblk test needs a second
// word: mmcblk0 stays in the list, mmcblk0boot0 does not.
bool IsExcludedKind(const std::string& strName) {
    for (const char* p : {"loop", "ram", "zram", "dm-", "md", "sr", "fd", "nbd"})
        if (HasPrefix(strName, p))
            return true;
    // eMMC boot and replay-protected areas show up as whole disks beside the user area.
    return HasPrefix(strName, "mmcblk") &&
           (strName.find("boot") != std::string::npos || strName.find("rpmb") != std::string::npos);
}

// The whole disks under a block entry: itself, or for device-mapper and md devices the disks
// of their slaves.
void CollectDisks(const fs::path& classBlock, const std::string& strName, std::vector<std::string>& out,
                  int nDepth = 0) {
    // Works down recursively: for a root on dm-0 whose slave is sda3, the call for sda3 moves up
    // to sda, finds no slaves there and adds "sda". The same disk may be added twice, which does
    // no harm as the list is only searched. The depth limit ends the walk on an unexpectedly deep
    // or circular tree.
    std::error_code ec;
    fs::path real = fs::canonical(classBlock / strName, ec);
    if (ec || nDepth > 8)
        return;
    // A partition's resolved folder lies inside its disk's folder, so the parent is the disk.
    if (fs::exists(real / "partition"))
        real = real.parent_path();
    bool bSlaves = false;
    for (const auto& s : fs::directory_iterator(real / "slaves", ec)) {
        bSlaves = true;
        CollectDisks(classBlock, s.path().filename().string(), out, nDepth + 1);
    }
    if (!bSlaves)
        out.push_back(real.filename().string());
}

// Names of the disks that hold the root file system.
std::vector<std::string> SystemDisks(const SYSTEM_ROOTS& roots) {
    std::vector<std::string> disks;
    fs::path classBlock = fs::path(roots.strSys) / "class/block";
    for (const auto& m : ReadMountInfo(roots.strMountInfo)) {
        if (m.strMountPoint != "/")
            continue;
        // The mount table gives a device number, not a kernel name, so the block entries are
        // searched for the one whose "dev" value matches.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(classBlock, ec)) {
            dev_t nDev = 0;
            if (ParseDevNumber(ReadSysfsValue(e.path() / "dev"), nDev) && nDev == m.nDevice)
                CollectDisks(classBlock, e.path().filename().string(), disks);
        }
    }
    return disks;
}

// Checks without a password prompt; a disk that would open after a password counts as accessible,
// with errno 0.
void CheckAccess(const std::string& strNode, DRIVE_INFO& d) {
    d.nAccessErrno = CheckDiskAccess(strNode);
    d.bAccessible = d.nAccessErrno == 0;
}

void FillCommon(const std::string& strNode, DRIVE_INFO& d, const SYSTEM_ROOTS& roots) {
    d.strId = strNode;
    d.strLabel = ProbeFilesystem(strNode, roots).strLabel;
    d.strDisplayName = MakeDriveDisplayName(d.strLabel, strNode);
    for (const auto& m : GetDiskMounts(strNode, roots))
        d.mountPoints.push_back(m.strMountPoint);
    CheckAccess(strNode, d);
}

} // namespace

// An empty label gives "Removable Disk (/dev/sdb)". DriveIdFromDisplayName relies on the id
// standing last, in parentheses.
std::string MakeDriveDisplayName(const std::string& strLabel, const std::string& strId) {
    return (strLabel.empty() ? std::string("Removable Disk") : strLabel) + " (" + strId + ")";
}

// Takes what stands between the last ')' and its matching '(', so parentheses in the label or the
// id do no harm: "A (/tmp/a(1).img)" gives "/tmp/a(1).img". Text without such a pair comes back
// unchanged, so a plain id can be passed too.
std::string DriveIdFromDisplayName(const std::string& strText) {
    size_t nClose = strText.rfind(')');
    if (nClose == std::string::npos)
        return strText;
    int nDepth = 0;
    // Starts at the last ')' itself, which raises the depth to 1; testing i before the decrement
    // lets the unsigned index stop after 0.
    for (size_t i = nClose + 1; i-- > 0;) {
        if (strText[i] == ')')
            ++nDepth;
        else if (strText[i] == '(' && --nDepth == 0)
            return strText.substr(i + 1, nClose - i - 1);
    }
    return strText;
}

// Must run on the thread where the access failed, before another failure there, to get the
// detailed reason. The hint is chosen by errno alone; ECONNREFUSED stands for a service that is
// not running.
std::string DescribeAccessError(int nErrno) {
    std::string s = DiskAccessErrorText(nErrno);
    if (nErrno == EACCES || nErrno == EPERM || nErrno == ECONNREFUSED)
        s += " (Vornik asks the udisks2 service, which asks for your password; where that service "
             "is missing: run Vornik as root, or add your user to the group 'disk' and log in again)";
    else if (nErrno == EROFS)
        s += " (the medium is write-protected: check the card's lock switch)";
    else if (nErrno == ENOMEDIUM)
        s += " (insert a card)";
    return s;
}

std::vector<DRIVE_INFO> EnumerateRemovableDrives(const SYSTEM_ROOTS& roots,
                                                 const std::set<std::string>& skip) {
    std::vector<DRIVE_INFO> drives;
    // The service's view of what is removable (and the identity it decoded) comes first; a fake
    // sysfs tree in tests and systems without the service use sysfs alone.
    std::vector<UDISKS_DRIVE> udisksDrives;
    std::string strWhyNot;
    // The service describes the real machine only, so it is left out when the sysfs root is
    // another tree, and also when the policy is Direct.
    const bool bUdisks = roots.strSys == SYSTEM_ROOTS().strSys &&
                         GetDiskAccessPolicy() != DiskAccessPolicy::Direct &&
                         UdisksListDrives(udisksDrives, strWhyNot);
    fs::path classBlock = fs::path(roots.strSys) / "class/block";
    std::vector<std::string> systemDisks = SystemDisks(roots);
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(classBlock, ec))
        names.push_back(e.path().filename().string());
    // Directory order is arbitrary; sorting keeps the list stable between scans. It is by text, so
    // sdaa comes before sdb.
    std::sort(names.begin(), names.end());
    for (const auto& strName : names) {
        fs::path entry = classBlock / strName;
        if (fs::exists(entry / "partition") || IsExcludedKind(strName) ||
            std::find(systemDisks.begin(), systemDisks.end(), strName) != systemDisks.end())
            continue;
        std::string strLink = fs::read_symlink(entry, ec).string();
        bool bRemovable = ReadSysfsValue(entry / "removable") == "1" ||
                          strLink.find("/usb") != std::string::npos ||
                          strLink.find("/mmc") != std::string::npos;
        const std::string strNode = (fs::path(roots.strDev) / strName).string();
        // Tested before anything opens the node, so a skipped disk is not touched by the label
        // probe or the access check.
        if (skip.count(strNode))
            continue;
        const UDISKS_DRIVE* pUdisks = nullptr;
        for (const UDISKS_DRIVE& u : udisksDrives)
            if (u.strNode == strNode)
                pUdisks = &u;
        // When the service answered, its view replaces the sysfs one entirely: a disk it does not
        // list is left out, even if sysfs calls it removable.
        if (bUdisks)
            bRemovable =
                pUdisks && (pUdisks->bRemovable || pUdisks->bMediaRemovable ||
                            pUdisks->strConnectionBus == "usb" || pUdisks->strConnectionBus == "sdio");
        if (!bRemovable)
            continue;
        // A missing or empty size entry also parses as 0, and is passed over like an empty slot.
        uint64_t nSectors = std::strtoull(ReadSysfsValue(entry / "size").c_str(), nullptr, 10);
        if (nSectors == 0)
            continue; // an empty card reader slot
        DRIVE_INFO d;
        d.nSize = nSectors * 512; // sysfs counts 512-byte units whatever the sector size
        d.ids = ReadSysfsIdStrings(entry.string());
        if (pUdisks)
            MergeUdisksIdStrings(*pUdisks, d.ids);
        FillCommon(strNode, d, roots);
        drives.push_back(std::move(d));
    }
    return drives;
}

// Accepts a partition and describes its whole disk. Unlike the list, it does not filter by kind or
// removability, so a fixed disk or image file can be described. False means that the id names no
// disk, and out is then untouched; a disk that cannot be read still gives true, with size 0 and
// the reason in nAccessErrno.
bool DescribeDrive(const std::string& strId, DRIVE_INFO& out, const SYSTEM_ROOTS& roots) {
    std::string strDisk = GetWholeDisk(strId, roots);
    if (strDisk.empty())
        return false;
    DRIVE_INFO d;
    d.nSize = GetDiskLength(strDisk);
    GetDeviceIdStrings(strDisk, d.ids, roots);
    FillCommon(strDisk, d, roots);
    out = std::move(d);
    return true;
}
