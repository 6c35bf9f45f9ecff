/*
 * Decides whether a disk may be written, in two stages. CheckDiskForWriting reads sysfs, the mount
 * table and the swap list and sorts the disk into one of four kinds without asking anything;
 * ApplyDiskGuard then turns the kind and the policy into a yes or no, putting a question to the
 * asker only for a fixed disk under Ask. The order of checks matters: reasons to forbid come
 * before the loop and removable tests, so a USB disk that holds the running system is still
 * refused.
 */
#include "device/DiskGuard.h"

#include "common/Text.h"
#include "device/Mounts.h"
#include "device/Sysfs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

std::atomic<EFixedDiskPolicy> g_eFixedDiskPolicy{EFixedDiskPolicy::Ask};

bool HasPrefix(const std::string& s, const char* pszPrefix) {
    return s.rfind(pszPrefix, 0) == 0;
}

// The sysfs entries of a disk and its partitions, by kernel name.
std::vector<std::pair<std::string, fs::path>> DiskEntries(const fs::path& classBlock,
                                                          const std::string& strName) {
    // The disk itself is the first entry, which callers rely on through entries.front().
    // Partitions are the subdirectories with a "partition" file, so sda gives sda, sda1, sda2. An
    // empty result means the disk has no sysfs entry.
    std::vector<std::pair<std::string, fs::path>> entries;
    std::error_code ec;
    fs::path real = fs::canonical(classBlock / strName, ec);
    if (ec)
        return entries;
    entries.emplace_back(strName, real);
    for (const auto& e : fs::directory_iterator(real, ec))
        if (fs::exists(e.path() / "partition"))
            entries.emplace_back(e.path().filename().string(), e.path());
    return entries;
}

// "device-mapper (dm-0)", "LVM (dm-1)", "RAID (md127)": who holds a block device.
std::string DescribeHolder(const fs::path& classBlock, const std::string& strHolder) {
    // RAID is told by its kernel name; the rest by the prefix of the device-mapper uuid, with
    // plain "device-mapper" when the uuid is absent or has another prefix.
    if (HasPrefix(strHolder, "md"))
        return "RAID (" + strHolder + ")";
    std::string strUuid = ReadSysfsValue(classBlock / strHolder / "dm/uuid");
    if (HasPrefix(strUuid, "LVM-"))
        return "LVM (" + strHolder + ")";
    if (HasPrefix(strUuid, "CRYPT-"))
        return "device-mapper encryption (" + strHolder + ")";
    return "device-mapper (" + strHolder + ")";
}

// Kernel names of the block devices in the swap list (/proc/swaps: a heading, then one area per
// line, its path first). Swap files live on a mounted file system, which the mount check covers.
std::vector<std::string> SwapDeviceNames(const std::string& strSwaps) {
    // Only the last path component is kept, to compare with sysfs names: "/dev/sda2" becomes
    // "sda2". An unreadable list gives no names.
    std::vector<std::string> names;
    std::ifstream in(strSwaps);
    std::string strLine;
    std::getline(in, strLine);
    while (std::getline(in, strLine)) {
        std::istringstream ss(strLine);
        std::string strPath, strType;
        ss >> strPath >> strType;
        if (strType == "partition" && !strPath.empty())
            names.push_back(fs::path(strPath).filename().string());
    }
    return names;
}

std::string NameFromSysfs(const std::string& strDisk, const fs::path& entry) {
    // Builds the name shown in the question, leaving out the model when the device tells none. A
    // size entry of 31116288 gives 31116288 * 512 = 15931539456 bytes.
    DEVICE_ID_STRINGS id = ReadSysfsIdStrings(entry.string());
    std::string strModel = id.strVendor;
    if (!id.strProduct.empty())
        strModel += (strModel.empty() ? "" : " ") + id.strProduct;
    // sysfs counts 512-byte units whatever the sector size.
    uint64_t nBytes = std::strtoull(ReadSysfsValue(entry / "size").c_str(), nullptr, 10) * 512;
    return strDisk + " (" + (strModel.empty() ? std::string() : strModel + ", ") + FormatDiskSize(nBytes) +
           ")";
}

} // namespace

void SetFixedDiskPolicy(EFixedDiskPolicy ePolicy) {
    g_eFixedDiskPolicy.store(ePolicy);
}

EFixedDiskPolicy GetFixedDiskPolicy() {
    return g_eFixedDiskPolicy.load();
}

// Classifies without writing to the disk or opening it. The first reason to forbid ends the
// search, so strReason names one cause even if several hold.
DISK_GUARD_CHECK CheckDiskForWriting(const std::string& strDisk, const GUARD_ROOTS& roots) {
    DISK_GUARD_CHECK c;
    c.strDiskName = strDisk;
    struct stat st {};
    // A regular file has no sysfs entry and would otherwise end up as Fixed below, so image files
    // are settled first.
    if (::stat(strDisk.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        c.eKind = DISK_GUARD_CHECK::LoopOrImage;
        return c;
    }
    const fs::path classBlock = fs::path(roots.strSys) / "class/block";
    const std::string strName = fs::path(strDisk).filename().string();
    auto entries = DiskEntries(classBlock, strName);
    if (entries.empty()) {
        // No sysfs entry: nothing tells what the disk is, so it is treated as fixed.
        c.eKind = DISK_GUARD_CHECK::Fixed;
        return c;
    }
    c.strDiskName = NameFromSysfs(strDisk, entries.front().second);

    // Mounts are matched by device number, not by source path, because the same device can appear
    // under several names. Partition numbers are collected too, since a system is usually mounted
    // from a partition such as 8:2 and not from the disk's own 8:0.
    std::vector<dev_t> devs;
    for (const auto& e : entries) {
        dev_t n = 0;
        if (ParseDevNumber(ReadSysfsValue(e.second / "dev"), n))
            devs.push_back(n);
    }
    for (const auto& m : ReadMountInfo(roots.strMountInfo)) {
        if (m.strMountPoint != "/" && m.strMountPoint != "/boot" && m.strMountPoint != "/usr")
            continue;
        if (std::find(devs.begin(), devs.end(), m.nDevice) != devs.end()) {
            c.eKind = DISK_GUARD_CHECK::Forbidden;
            c.strReason = strDisk + " holds the running system (" + m.strMountPoint + " is mounted from " +
                          m.strSource + "): Vornik does not write to it.";
            return c;
        }
    }
    // Swap has no mount point, so the mount loop above cannot see it.
    std::vector<std::string> swaps = SwapDeviceNames(roots.strSwaps);
    for (const auto& e : entries) {
        if (std::find(swaps.begin(), swaps.end(), e.first) != swaps.end()) {
            c.eKind = DISK_GUARD_CHECK::Forbidden;
            c.strReason = strDisk + " holds an active swap area (" +
                          (fs::path(roots.strDev) / e.first).string() + "): Vornik does not write to it.";
            return c;
        }
    }
    // Holders are looked up on the disk and on each partition, as a volume may be built on either.
    // A missing "holders" folder only sets ec and yields no entries.
    for (const auto& e : entries) {
        std::error_code ec;
        for (const auto& h : fs::directory_iterator(e.second / "holders", ec)) {
            c.eKind = DISK_GUARD_CHECK::Forbidden;
            c.strReason =
                strDisk + " is in use by " + DescribeHolder(classBlock, h.path().filename().string()) +
                (e.first == strName ? "" : " through " + e.first) + ": Vornik does not write to it.";
            return c;
        }
    }

    // Reached only after the checks above, so a loop device that carries a volume or active swap
    // is already forbidden.
    if (HasPrefix(strName, "loop")) {
        c.eKind = DISK_GUARD_CHECK::LoopOrImage;
        return c;
    }
    std::error_code ec;
    // Many USB disks report removable as 0, so the bus is read from the sysfs link target, whose
    // path runs through parts such as "/usb2/" or "/mmc_host/".
    std::string strLink = fs::read_symlink(classBlock / strName, ec).string();
    bool bRemovable = ReadSysfsValue(entries.front().second / "removable") == "1" ||
                      strLink.find("/usb") != std::string::npos || strLink.find("/mmc") != std::string::npos;
    c.eKind = bRemovable ? DISK_GUARD_CHECK::Removable : DISK_GUARD_CHECK::Fixed;
    return c;
}

// The check runs anew on each call, so the answer reflects the mounts and holders of that moment.
DISK_GUARD_RESULT GuardDiskForWriting(const std::string& strDisk, CAsker& asker, EFixedDiskPolicy ePolicy,
                                      const GUARD_ROOTS& roots) {
    return ApplyDiskGuard(strDisk, CheckDiskForWriting(strDisk, roots), asker, ePolicy);
}

// bOk starts false and is set only at the end, so each refusal just fills strError and returns.
// bDeclined separates a user's no from a refusal by rule.
DISK_GUARD_RESULT ApplyDiskGuard(const std::string& strDisk, const DISK_GUARD_CHECK& c, CAsker& asker,
                                 EFixedDiskPolicy ePolicy) {
    DISK_GUARD_RESULT r;
    switch (c.eKind) {
    // The policy is not consulted here: even Allowed does not open a forbidden disk.
    case DISK_GUARD_CHECK::Forbidden:
        r.strError = c.strReason;
        return r;
    case DISK_GUARD_CHECK::Fixed:
        if (ePolicy == EFixedDiskPolicy::Refuse) {
            r.strError = strDisk + " is a fixed disk, not a removable card or USB drive: it is written only "
                                   "with --allow-fixed-disk.";
            return r;
        }
        if (ePolicy == EFixedDiskPolicy::Ask) {
            ASK_MESSAGE q;
            q.strText = c.strDiskName +
                        " is a fixed disk, not a removable card or USB drive. Writing to it can destroy the "
                        "data of this computer. Write to this fixed disk anyway?";
            q.strCaption = "Fixed disk";
            q.eTone = ASK_MESSAGE::Warning;
            // An unthinking Enter must not start the write, so the question's default is no.
            q.bDefaultNo = true;
            if (!asker.Ask(q)) {
                r.bDeclined = true;
                r.strError = "Nothing was done: " + strDisk + " is a fixed disk.";
                return r;
            }
        }
        break;
    case DISK_GUARD_CHECK::Removable:
    case DISK_GUARD_CHECK::LoopOrImage:
        break;
    }
    r.bOk = true;
    return r;
}
