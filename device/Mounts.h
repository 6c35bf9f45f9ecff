#pragma once

#include "device/DeviceQuery.h"

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct MOUNT_ENTRY {
    dev_t nDevice = 0;         // major:minor of the mounted block device
    std::string strMountPoint; // unescaped
    std::string strSource;     // e.g. /dev/sdb1
    std::string strFsType;
};

struct FILESYSTEM_PROBE {
    bool bFound = false;  // a file system on the disk or one of its partitions
    std::string strType;  // of the first one found, e.g. "vfat"
    std::string strLabel; // of the first partition's file system (or the disk's own)
};

std::vector<MOUNT_ENTRY> ReadMountInfo(const std::string& strMountInfoPath = "/proc/self/mountinfo");

// Device numbers of a disk and all its partitions. For a disk image file: those of the loop
// devices backed by it and their partitions.
std::vector<dev_t> GetDiskDeviceNumbers(const std::string& strDisk, const SYSTEM_ROOTS& roots = {});
// Mounts of a disk's partitions (and of the disk itself), in mount order.
std::vector<MOUNT_ENTRY> GetDiskMounts(const std::string& strDisk, const SYSTEM_ROOTS& roots = {});
// "/media/a, /media/b": the mount points as every question and message names them.
std::string JoinMountPoints(const std::vector<MOUNT_ENTRY>& mounts);
// Sum of statvfs over the disk's mounted file systems; false when none is mounted.
bool GetFilesystemUsage(const std::string& strDisk, uint64_t& nTotalBytes, uint64_t& nFreeBytes,
                        const SYSTEM_ROOTS& roots = {});
// Unmounts every mount of the disk (deepest first). On failure strError names the mount point
// and the reason, and mounts that were already released stay released.
bool UnmountDisk(const std::string& strDisk, std::string& strError, const SYSTEM_ROOTS& roots = {});
// libblkid look at the disk and its partitions (needs read access to the nodes).
FILESYSTEM_PROBE ProbeFilesystem(const std::string& strDisk, const SYSTEM_ROOTS& roots = {});
// Partition nodes of a disk in partition-number order (empty for image files).
std::vector<std::string> GetPartitionNodes(const std::string& strDisk, const SYSTEM_ROOTS& roots = {});
