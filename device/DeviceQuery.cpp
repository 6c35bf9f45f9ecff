/*
 * Answers what a disk node or image file is: its whole disk, geometry, length and identity, and
 * also finds the program's own folders and data files. Most disk queries first pass the id through
 * GetWholeDisk, which maps a partition to its disk and leaves a regular file as it is, then open
 * the result with OpenDiskNode. Failures come back as false, 0 or an empty string. Identity
 * strings are read from sysfs first and then overlaid with what the udisks service knows, unless
 * the access policy is Direct.
 */
#include "device/DeviceQuery.h"

#include "device/DiskAccess.h"
#include "device/Sysfs.h"
#include "device/Udisks.h"

#include "common/Text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Closes the descriptor on every way out of a function. A negative one is left alone, so the
// result of a failed open can be held and tested here. Keep one object per descriptor: a copy
// would close it a second time.
struct Fd {
    int n = -1;
    explicit Fd(int f) : n(f) {}
    ~Fd() {
        if (n >= 0)
            ::close(n);
    }
};

// SD/MMC manufacturer ids of the makers most often met on cards.
const char* SdMakerName(unsigned long nManfid) {
    switch (nManfid) {
    case 0x02:
        return "Toshiba";
    case 0x03:
        return "SanDisk";
    case 0x1b:
        return "Samsung";
    case 0x1d:
        return "ADATA";
    case 0x27:
        return "Phison";
    case 0x28:
        return "Lexar";
    case 0x41:
        return "Kingston";
    case 0x74:
        return "Transcend";
    default:
        return nullptr;
    }
}

// "0x000003" with "0x5344" gives "SanDisk (MID 0x03, OEM SD)". An unknown maker is shown by its
// ids alone, and the OEM part appears only when both of its characters are printable.
std::string SdMakerString(const std::string& strManfid, const std::string& strOemid) {
    if (strManfid.empty() && strOemid.empty())
        return {};
    std::string strOem;
    unsigned long nOem = std::strtoul(strOemid.c_str(), nullptr, 16);
    char a = static_cast<char>((nOem >> 8) & 0xff), b = static_cast<char>(nOem & 0xff);
    if (a >= 0x20 && a < 0x7f && b >= 0x20 && b < 0x7f)
        strOem = std::string{a, b};
    unsigned long nManfid = std::strtoul(strManfid.c_str(), nullptr, 16);
    char szIds[64];
    std::snprintf(szIds, sizeof szIds, "MID 0x%02lx%s%s", nManfid, strOem.empty() ? "" : ", OEM ",
                  strOem.c_str());
    const char* pszName = SdMakerName(nManfid);
    return pszName ? std::string(pszName) + " (" + szIds + ")" : std::string(szIds);
}

// A regular file's length is its st_size; a block device has to be asked by ioctl, since its
// st_size does not hold the capacity. The result 0 stands for a failed query and for other file
// types as well as for an empty file.
uint64_t LengthOfFd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return 0;
    if (S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    uint64_t n = 0;
    return S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &n) == 0 ? n : 0;
}

} // namespace

std::string GetWholeDisk(const std::string& strDriveId, const SYSTEM_ROOTS& roots) {
    struct stat st {};
    if (strDriveId.empty() || ::stat(strDriveId.c_str(), &st) != 0)
        return {};
    if (S_ISREG(st.st_mode))
        return strDriveId;
    if (!S_ISBLK(st.st_mode))
        return {};
    std::error_code ec;
    // Looking the device up by number works whatever path or link named the node. For partition 1
    // of mmcblk0 the resolved directory is .../mmcblk0/mmcblk0p1; its parent names the disk, and
    // the result is mmcblk0 under the dev root.
    fs::path sysDir =
        fs::canonical(fs::path(roots.strSys) / "dev/block" /
                          (std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev))),
                      ec);
    if (ec)
        return {};
    if (fs::exists(sysDir / "partition"))
        sysDir = sysDir.parent_path();
    return (fs::path(roots.strDev) / sysDir.filename()).string();
}

bool GetDriveGeometry(const std::string& strPath, DISK_GEOMETRY& out) {
    int nErrno = 0;
    Fd fd(OpenDiskNode(strPath, O_RDONLY | O_CLOEXEC, nErrno));
    if (fd.n < 0)
        return false;
    struct stat st {};
    if (::fstat(fd.n, &st) != 0)
        return false;
    DISK_GEOMETRY g;
    // These values serve an image file as they are. A block device must report its own sector
    // size, but keeps the fallback heads and sectors unless the driver gives both above zero,
    // because they are divisors below.
    g.BytesPerSector = 512;
    g.TracksPerCylinder = kFallbackHeads;
    g.SectorsPerTrack = kFallbackSectorsPerTrack;
    if (S_ISBLK(st.st_mode)) {
        int nSector = 0;
        if (::ioctl(fd.n, BLKSSZGET, &nSector) != 0 || nSector <= 0)
            return false;
        g.BytesPerSector = static_cast<uint32_t>(nSector);
        struct hd_geometry hd {};
        if (::ioctl(fd.n, HDIO_GETGEO, &hd) == 0 && hd.heads > 0 && hd.sectors > 0) {
            g.TracksPerCylinder = hd.heads;
            g.SectorsPerTrack = hd.sectors;
        }
        std::string strName = fs::path(strPath).filename().string();
        if (ReadSysfsValue(fs::path("/sys/class/block") / strName / "removable") == "1")
            g.MediaType = RemovableMedia;
    } else if (!S_ISREG(st.st_mode)) {
        return false;
    }
    // Only whole cylinders are counted. With 255 heads and 63 sectors, 256 MiB is 524288 sectors
    // or 32 full cylinders, which hold 514080. Sizes derived from the geometry can therefore be
    // smaller than GetDiskLength, which gives the exact bytes.
    uint64_t nSectors = LengthOfFd(fd.n) / g.BytesPerSector;
    // hd_geometry's cylinder field is 16 bits and overflows on any modern card: derive it.
    g.Cylinders = static_cast<int64_t>(nSectors / (uint64_t(g.TracksPerCylinder) * g.SectorsPerTrack));
    // Written only once everything succeeded, so a failed call leaves the caller's geometry
    // untouched.
    out = g;
    return true;
}

DISK_SIZE_INFO MakeDiskSizeInfo(const DISK_GEOMETRY& g) {
    DISK_SIZE_INFO d;
    // Widened to 64 bits before multiplying, so that the track and sector totals are not cut to 32
    // bits. 32 cylinders of 255 heads make 8160 tracks, and at 63 sectors each 514080 sectors.
    d.TotalTracks = static_cast<uint64_t>(g.Cylinders) * g.TracksPerCylinder;
    d.TotalSectors = d.TotalTracks * g.SectorsPerTrack;
    d.BytesPerSector = g.BytesPerSector;
    d.BytesPerTrack = g.SectorsPerTrack * g.BytesPerSector;
    d.Reserved = 0;
    return d;
}

bool GetDiskSizeInfo(DISK_SIZE_INFO& out, const std::string& strDriveId) {
    DISK_GEOMETRY g;
    if (!GetDriveGeometry(GetWholeDisk(strDriveId), g))
        return false;
    out = MakeDiskSizeInfo(g);
    return true;
}

uint64_t GetDiskLength(const std::string& strDriveId) {
    std::string strDisk = GetWholeDisk(strDriveId);
    if (strDisk.empty())
        return 0;
    int nErrno = 0;
    Fd fd(OpenDiskNode(strDisk, O_RDONLY | O_CLOEXEC, nErrno));
    return fd.n < 0 ? 0 : LengthOfFd(fd.n);
}

void MergeUdisksIdStrings(const UDISKS_DRIVE& drive, DEVICE_ID_STRINGS& ids) {
    // The service decodes what udev read from the device (USB descriptors, SD registers); sysfs
    // keeps whatever the service leaves empty.
    for (auto [pFrom, pTo] :
         {std::pair{&drive.strVendor, &ids.strVendor}, std::pair{&drive.strModel, &ids.strProduct},
          std::pair{&drive.strRevision, &ids.strRevision}})
        if (!pFrom->empty())
            *pTo = *pFrom;
}

DEVICE_ID_STRINGS ReadSysfsIdStrings(const std::string& strSysBlockDir) {
    fs::path dev = fs::path(strSysBlockDir) / "device";
    DEVICE_ID_STRINGS ids;
    // Either of these attributes marks an SD/MMC card, which has no vendor, model and rev files of
    // the SCSI kind. Its firmware revision is preferred, with the hardware revision in its place
    // where that is empty.
    if (fs::exists(dev / "manfid") || fs::exists(dev / "oemid")) {
        ids.strVendor = SdMakerString(ReadSysfsValue(dev / "manfid"), ReadSysfsValue(dev / "oemid"));
        ids.strProduct = ReadSysfsValue(dev / "name");
        ids.strRevision = ReadSysfsValue(dev / "fwrev");
        if (ids.strRevision.empty())
            ids.strRevision = ReadSysfsValue(dev / "hwrev");
    } else {
        ids.strVendor = ReadSysfsValue(dev / "vendor");
        ids.strProduct = ReadSysfsValue(dev / "model");
        ids.strRevision = ReadSysfsValue(dev / "rev");
    }
    return ids;
}

bool GetDeviceIdStrings(const std::string& strDriveId, DEVICE_ID_STRINGS& out, const SYSTEM_ROOTS& roots) {
    std::string strDisk = GetWholeDisk(strDriveId, roots);
    if (strDisk.empty())
        return false;
    int nErrno = 0;
    // The descriptor is needed only to prove that the disk opens and to see what type it is; the
    // strings themselves come from elsewhere.
    Fd fd(OpenDiskNode(strDisk, O_RDONLY | O_CLOEXEC, nErrno));
    if (fd.n < 0)
        return false;
    struct stat st {};
    // An image file has no sysfs entry: the call still returns true, and out stays as the caller
    // passed it.
    if (::fstat(fd.n, &st) == 0 && S_ISBLK(st.st_mode)) {
        out = ReadSysfsIdStrings(
            (fs::path(roots.strSys) / "class/block" / fs::path(strDisk).filename()).string());
        std::vector<UDISKS_DRIVE> drives;
        std::string strWhyNot;
        // A service that does not answer is no failure, since the sysfs strings are already in
        // out; the reason in strWhyNot is not passed on. Drives are matched by node, so strDisk
        // must be the whole disk's path.
        if (GetDiskAccessPolicy() != DiskAccessPolicy::Direct && UdisksListDrives(drives, strWhyNot))
            for (const UDISKS_DRIVE& d : drives)
                if (d.strNode == strDisk)
                    MergeUdisksIdStrings(d, out);
    }
    return true;
}

namespace {
std::string UserFolder(const char* pszXdgVar, const char* pszDefault) {
    fs::path base;
    // Only an absolute path in the variable counts; a relative one would depend on the working
    // directory. Next comes the default below HOME, and /tmp when HOME is unset or empty.
    if (const char* p = std::getenv(pszXdgVar); p && *p == '/')
        base = p;
    else if (const char* h = std::getenv("HOME"); h && *h)
        base = fs::path(h) / pszDefault;
    else
        base = "/tmp";
    fs::path dir = base / "vornik";
    std::error_code ec;
    // A failure here is not reported: the path is returned all the same, and the caller notices
    // when it opens a file in it. The slash at the end lets callers append a file name directly.
    fs::create_directories(dir, ec);
    return dir.string() + "/";
}
} // namespace

std::string GetConfigFolder() {
    return UserFolder("XDG_CONFIG_HOME", ".config");
}
std::string GetCacheFolder() {
    return UserFolder("XDG_CACHE_HOME", ".cache");
}

#ifndef VORNIK_DATADIR
#define VORNIK_DATADIR "/usr/local/share/vornik"
#endif
#ifndef VORNIK_DATADIR_FROM_BINDIR
// Taken relative to the program's folder, so an installed tree can be moved as a whole and still
// find its data.
#define VORNIK_DATADIR_FROM_BINDIR "../share/vornik"
#endif

std::vector<std::string> GetDataFolders(const std::string& strProgramFolder) {
    // The variable replaces the whole list instead of heading it, so no other folder is searched.
    // Joining an empty name gives the path its closing slash, which FindDataFile relies on.
    if (const char* p = std::getenv("VORNIK_DATA_DIR"); p && *p)
        return {(fs::path(p) / "").string()};
    std::vector<std::string> folders;
    if (!strProgramFolder.empty()) {
        const fs::path program(strProgramFolder);
        // For a program in /opt/x/bin the default settings give /opt/x/share/vornik/, then
        // /opt/x/bin/share/vornik/, then /usr/local/share/vornik/. The ".." is resolved in the
        // text alone, without looking at the disk.
        folders.push_back((program / VORNIK_DATADIR_FROM_BINDIR / "").lexically_normal().string());
        folders.push_back((program / "share/vornik/").lexically_normal().string());
    }
    folders.push_back((fs::path(VORNIK_DATADIR) / "").string());
    return folders;
}

std::string FindDataFile(const std::string& strName) {
    std::error_code ec;
    // The kernel's link to the running binary does not depend on the working directory or on how
    // the program was called. If it cannot be read, the empty folder name leaves out the two
    // places beside the program.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    // The order of the folders decides: the first readable file wins, and an empty result means
    // that none was found.
    for (const std::string& strFolder : GetDataFolders(ec ? std::string() : exe.parent_path().string()))
        if (::access((strFolder + strName).c_str(), R_OK) == 0)
            return strFolder + strName;
    return {};
}

std::string GetSystemErrorText(int nErrno) {
    return DiskAccessErrorText(nErrno) + "\n";
}

std::string NameDiskForQuestion(const std::string& strDisk, const SYSTEM_ROOTS& roots) {
    DEVICE_ID_STRINGS id;
    // The result can be ignored because id stays empty on failure, and the answer then shows the
    // path and size alone. With strings it reads like "/dev/sdb (Generic Reader, 256.00 MB)"; a
    // length that cannot be read shows as 0.00 MB.
    GetDeviceIdStrings(strDisk, id, roots);
    std::string strModel = id.strVendor;
    if (!id.strProduct.empty())
        strModel += (strModel.empty() ? "" : " ") + id.strProduct;
    return strDisk + " (" + (strModel.empty() ? std::string() : strModel + ", ") +
           FormatDiskSize(GetDiskLength(strDisk)) + ")";
}
