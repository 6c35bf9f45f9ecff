/*
 * Finds the partitions, mounts and file systems of a disk, and unmounts it. DiskSysEntries is the
 * base: it turns a disk node or image file into sysfs entries, from which come the device numbers
 * and partition nodes. GetDiskMounts keeps the mountinfo lines whose device number is among them,
 * and both GetFilesystemUsage and UnmountDisk work on that list. ProbeFilesystem takes another
 * path and reads the nodes through libblkid, so it also finds file systems that are not mounted.
 * SYSTEM_ROOTS supplies the places where sysfs, the device nodes and mountinfo are looked up.
 */
#include "device/Mounts.h"

#include "device/DiskAccess.h"
#include "device/Sysfs.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// mountinfo escapes space, tab, newline and backslash as \ooo.
std::string Unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs three digits after the backslash; anything else is copied as it stands. The bound
        // i + 3 < size still accepts an escape at the very end of the string.
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
            // The digits are octal: \040 gives 0*64 + 4*8 + 0 = 32, a space, and \134 gives 64 +
            // 24 + 4 = 92, the backslash itself.
            out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The sysfs entries (disk, then partitions) that make up a disk node or an image file's loops.
std::vector<fs::path> DiskSysEntries(const std::string& strDisk, const SYSTEM_ROOTS& roots) {
    std::vector<fs::path> disks;
    fs::path classBlock = fs::path(roots.strSys) / "class/block";
    std::error_code ec;
    struct stat st {};
    // An image file has no sysfs entry of its own. It is found through the loop devices whose
    // backing file is its canonical path, and there may be none or several of them.
    if (::stat(strDisk.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        fs::path image = fs::canonical(strDisk, ec);
        for (const auto& e : fs::directory_iterator(classBlock, ec)) {
            std::string strBacking = ReadSysfsValue(e.path() / "loop/backing_file");
            if (!strBacking.empty() && strBacking == image.string())
                disks.push_back(e.path());
        }
    } else {
        // Only the last part of the path counts: /dev/sdb leads to class/block/sdb.
        disks.push_back(classBlock / fs::path(strDisk).filename());
    }
    std::vector<fs::path> entries;
    for (const auto& d : disks) {
        entries.push_back(d);
        // The class/block entry is a symlink; partitions are subdirectories of the real device
        // directory. If it cannot be resolved, the disk's own entry still stays in the list.
        fs::path real = fs::canonical(d, ec);
        if (ec)
            continue;
        std::vector<std::pair<int, fs::path>> parts;
        for (const auto& e : fs::directory_iterator(real, ec))
            if (fs::exists(e.path() / "partition"))
                parts.emplace_back(std::atoi(ReadSysfsValue(e.path() / "partition").c_str()), e.path());
        // Sorts by partition number, since by name sdb10 would come before sdb2.
        std::sort(parts.begin(), parts.end());
        for (auto& p : parts)
            entries.push_back(p.second);
    }
    return entries;
}

} // namespace

// A file that cannot be opened gives an empty list, the same as one with no mounts. Lines whose
// device number does not parse are left out.
std::vector<MOUNT_ENTRY> ReadMountInfo(const std::string& strMountInfoPath) {
    std::vector<MOUNT_ENTRY> mounts;
    std::ifstream in(strMountInfoPath);
    std::string strLine;
    while (std::getline(in, strLine)) {
        // id parent major:minor root mountpoint options [optional...] - fstype source superopts
        std::istringstream ss(strLine);
        std::string strId, strParent, strDev, strRoot, strPoint;
        ss >> strId >> strParent >> strDev >> strRoot >> strPoint;
        MOUNT_ENTRY m;
        if (!ParseDevNumber(strDev, m.nDevice))
            continue;
        m.strMountPoint = Unescape(strPoint);
        std::string strTok;
        // The number of optional fields varies, so everything up to the lone "-" is skipped, mount
        // options included. In "rw shared:1 - vfat /dev/sdb1 rw" the type is vfat and the source
        // /dev/sdb1.
        while (ss >> strTok && strTok != "-") {
        }
        ss >> m.strFsType >> m.strSource;
        m.strSource = Unescape(m.strSource);
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::vector<dev_t> GetDiskDeviceNumbers(const std::string& strDisk, const SYSTEM_ROOTS& roots) {
    std::vector<dev_t> devs;
    for (const auto& e : DiskSysEntries(strDisk, roots)) {
        dev_t n;
        if (ParseDevNumber(ReadSysfsValue(e / "dev"), n))
            devs.push_back(n);
    }
    return devs;
}

// Matches by device number and not by source name, because the source text in mountinfo need not
// be the node's path. The order of mountinfo is kept, and UnmountDisk depends on it.
std::vector<MOUNT_ENTRY> GetDiskMounts(const std::string& strDisk, const SYSTEM_ROOTS& roots) {
    std::vector<dev_t> devs = GetDiskDeviceNumbers(strDisk, roots);
    std::vector<MOUNT_ENTRY> result;
    for (auto& m : ReadMountInfo(roots.strMountInfo))
        if (std::find(devs.begin(), devs.end(), m.nDevice) != devs.end())
            result.push_back(std::move(m));
    return result;
}

// The two outputs are written only on success, so a caller's values survive a false return.
bool GetFilesystemUsage(const std::string& strDisk, uint64_t& nTotalBytes, uint64_t& nFreeBytes,
                        const SYSTEM_ROOTS& roots) {
    std::vector<dev_t> seen;
    uint64_t nTotal = 0, nFree = 0;
    for (const auto& m : GetDiskMounts(strDisk, roots)) {
        // A file system mounted at several places (bind mounts) counts once.
        if (std::find(seen.begin(), seen.end(), m.nDevice) != seen.end())
            continue;
        struct statvfs sv {};
        // A failed mount point is not added to seen, so another mount of the same file system can
        // still supply the numbers.
        if (::statvfs(m.strMountPoint.c_str(), &sv) != 0)
            continue;
        seen.push_back(m.nDevice);
        nTotal += uint64_t(sv.f_blocks) * sv.f_frsize;
        // f_bfree also counts the blocks reserved for root, so this can be more than an ordinary
        // user could fill.
        nFree += uint64_t(sv.f_bfree) * sv.f_frsize;
    }
    if (seen.empty())
        return false;
    nTotalBytes = nTotal;
    nFreeBytes = nFree;
    return true;
}

// Stops at the first mount that cannot be released. A disk without mounts succeeds at once.
bool UnmountDisk(const std::string& strDisk, std::string& strError, const SYSTEM_ROOTS& roots) {
    std::vector<MOUNT_ENTRY> mounts = GetDiskMounts(strDisk, roots);
    // Later mounts may sit on top of earlier ones: release them first.
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) {
        if (!UnmountMount(*it, strError))
            return false;
    }
    return true;
}

std::vector<std::string> GetPartitionNodes(const std::string& strDisk, const SYSTEM_ROOTS& roots) {
    std::vector<std::string> nodes;
    struct stat st {};
    if (::stat(strDisk.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return nodes;
    auto entries = DiskSysEntries(strDisk, roots);
    // Entry 0 is the disk itself, so partitions start at 1. This holds because image files, which
    // can yield several disks in the list, have already returned.
    for (size_t i = 1; i < entries.size(); ++i)
        nodes.push_back((fs::path(roots.strDev) / entries[i].filename()).string());
    return nodes;
}

namespace {
// Probes [nOffset, nOffset + nSize) of an open node for a file system; nSize 0 means to the end.
bool ProbeRange(int fd, uint64_t nOffset, uint64_t nSize, FILESYSTEM_PROBE& out) {
    blkid_probe pr = blkid_new_probe();
    if (!pr)
        return false;
    bool bFound = false;
    if (blkid_probe_set_device(pr, fd, static_cast<blkid_loff_t>(nOffset),
                               static_cast<blkid_loff_t>(nSize)) == 0) {
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE);
        const char* pszType = nullptr;
        // The safe probe returns 0 only for one clear result; finding nothing, or signatures of
        // several file systems that conflict, counts as not found.
        if (blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "TYPE", &pszType, nullptr) == 0 &&
            pszType) {
            bFound = true;
            // The value belongs to the probe, so it is copied before blkid_free_probe.
            out.strType = pszType;
            const char* pszLabel = nullptr;
            if (blkid_probe_lookup_value(pr, "LABEL", &pszLabel, nullptr) == 0 && pszLabel)
                out.strLabel = pszLabel;
        }
    }
    blkid_free_probe(pr);
    return bFound;
}

// The first partition of a partition table on an open node (image files have no partition
// nodes of their own): false when there is no table.
bool FirstPartitionRange(int fd, uint64_t& nOffset, uint64_t& nSize) {
    blkid_probe pr = blkid_new_probe();
    if (!pr)
        return false;
    bool bFound = false;
    if (blkid_probe_set_device(pr, fd, 0, 0) == 0) {
        blkid_probe_enable_superblocks(pr, 0);
        blkid_probe_enable_partitions(pr, 1);
        blkid_partlist ls = blkid_probe_get_partitions(pr);
        // A table with no partitions in it also gives false, and the caller then probes the whole
        // node.
        if (ls && blkid_partlist_numof_partitions(ls) > 0) {
            blkid_partition par = blkid_partlist_get_partition(ls, 0);
            // libblkid counts in 512-byte units whatever the disk's sector size: a start of 2048
            // becomes byte offset 1048576.
            nOffset = static_cast<uint64_t>(blkid_partition_get_start(par)) * 512;
            nSize = static_cast<uint64_t>(blkid_partition_get_size(par)) * 512;
            bFound = true;
        }
    }
    blkid_free_probe(pr);
    return bFound;
}

bool ProbeNode(const std::string& strNode, bool bLookInsideTable, FILESYSTEM_PROBE& out) {
    int nErrno = 0;
    int fd = OpenDiskNode(strNode, O_RDONLY | O_CLOEXEC, nErrno, false);
    if (fd < 0)
        return false;
    bool bFound = false;
    uint64_t nOffset = 0, nSize = 0;
    if (bLookInsideTable && FirstPartitionRange(fd, nOffset, nSize))
        bFound = ProbeRange(fd, nOffset, nSize, out);
    // Also reached when the first partition was found but holds no known file system.
    if (!bFound)
        bFound = ProbeRange(fd, 0, 0, out);
    ::close(fd);
    return bFound;
}
} // namespace

// Partition nodes are tried in number order and the first file system found wins. The disk itself
// is probed only if none of them had one, and its table is read only when there were no nodes to
// try.
FILESYSTEM_PROBE ProbeFilesystem(const std::string& strDisk, const SYSTEM_ROOTS& roots) {
    FILESYSTEM_PROBE probe;
    std::vector<std::string> nodes = GetPartitionNodes(strDisk, roots);
    for (const auto& n : nodes)
        if (ProbeNode(n, false, probe))
            break;
    // No partition nodes (an image file, or a disk the kernel has not split): look through the
    // partition table ourselves, then at the whole disk (a card formatted without a table).
    if (!probe.strType.empty() || ProbeNode(strDisk, nodes.empty(), probe))
        probe.bFound = true;
    return probe;
}

std::string JoinMountPoints(const std::vector<MOUNT_ENTRY>& mounts) {
    std::string s;
    for (const MOUNT_ENTRY& m : mounts)
        s += (s.empty() ? "" : ", ") + m.strMountPoint;
    return s;
}
