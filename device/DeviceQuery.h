#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Media types as the geometry record carries them.
enum : uint32_t { RemovableMedia = 11, FixedMedia = 12 };

struct DISK_GEOMETRY {
    int64_t Cylinders = 0;
    uint32_t MediaType = FixedMedia;
    uint32_t TracksPerCylinder = 0;
    uint32_t SectorsPerTrack = 0;
    uint32_t BytesPerSector = 0;
};

// The part of a disk that whole cylinders cover.
struct DISK_SIZE_INFO {
    uint64_t TotalSectors = 0;
    uint64_t TotalTracks = 0;
    uint32_t BytesPerSector = 0;
    uint32_t BytesPerTrack = 0;
    uint32_t Reserved = 0;
};

struct DEVICE_ID_STRINGS {
    std::string strVendor;
    std::string strProduct;
    std::string strRevision;
};

struct UDISKS_DRIVE;

// Heads and sectors per track used when the driver reports no geometry (USB and SD media,
// loop devices, image files).
constexpr uint32_t kFallbackHeads = 255;
constexpr uint32_t kFallbackSectorsPerTrack = 63;

// Where the running system keeps its sysfs tree; tests point these at a fake tree.
struct SYSTEM_ROOTS {
    std::string strSys = "/sys";
    std::string strDev = "/dev";
    std::string strMountInfo = "/proc/self/mountinfo";
};

// The whole disk a drive id lies on: a partition node gives its disk's node, a disk node
// itself, a disk image file its own path. Empty when the id names neither.
std::string GetWholeDisk(const std::string& strDriveId, const SYSTEM_ROOTS& roots = {});

// Geometry of a disk node or image file: HDIO_GETGEO heads and sectors where the driver answers,
// else 255 x 63; cylinders = whole cylinders the length covers. The out record is written only
// on success.
bool GetDriveGeometry(const std::string& strPath, DISK_GEOMETRY& out);
DISK_SIZE_INFO MakeDiskSizeInfo(const DISK_GEOMETRY& g);
bool GetDiskSizeInfo(DISK_SIZE_INFO& out, const std::string& strDriveId);
// Length of the whole disk in bytes, 0 on failure.
uint64_t GetDiskLength(const std::string& strDriveId);
// Vendor, product and revision of the whole disk from sysfs. False when the disk cannot be
// opened; true otherwise, with empty strings for what the device does not tell.
bool GetDeviceIdStrings(const std::string& strDriveId, DEVICE_ID_STRINGS& out,
                        const SYSTEM_ROOTS& roots = {});
// The udisks2 drive's identity over the sysfs one, field by field where the service has one.
void MergeUdisksIdStrings(const UDISKS_DRIVE& drive, DEVICE_ID_STRINGS& ids);
// Identity strings of a sysfs block entry (sys/class/block/NAME); empty where absent.
DEVICE_ID_STRINGS ReadSysfsIdStrings(const std::string& strSysBlockDir);

// How a question names the disk it is about to write: node, maker and model where the device
// tells them, and size, e.g. "/dev/sdb (SanDisk Ultra, 15193.50 MB)". With two cards in the
// readers, the answer must be about the disk the user means.
std::string NameDiskForQuestion(const std::string& strDisk, const SYSTEM_ROOTS& roots = {});

// Per-user folders, created when missing; each ends in '/', so callers append a file name.
std::string GetConfigFolder();
std::string GetCacheFolder();

// Folders that may hold the files installed beside the programs (the default pattern file, the
// manual), in search order, each ending in '/': $VORNIK_DATA_DIR alone when it is set; else the
// installed data folder relative to the program (so a package or a moved prefix works), the
// build folder's copy beside the program, then the configured installation folder.
std::vector<std::string> GetDataFolders(const std::string& strProgramFolder);
// The first readable strName in GetDataFolders() of the running program; empty when none.
std::string FindDataFile(const std::string& strName);

// The system's text for an errno, followed by a line break.
std::string GetSystemErrorText(int nErrno);
