#include "recover/TargetDisk.h"

#include "device/Mounts.h"
#include "device/Sysfs.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace fs = std::filesystem;

namespace {

// Every block device the data of device nDev is stored on: itself, what it is mapped over
// (slaves), the disk of a partition, and for a loop device the devices under its backing file.
void CollectBacking(dev_t nDev, std::set<dev_t>& devices, int nDepth = 0) {
    if (nDepth > 16 || !devices.insert(nDev).second)
        return;
    std::error_code ec;
    fs::path sys = fs::canonical(
        fs::path("/sys/dev/block") / (std::to_string(major(nDev)) + ":" + std::to_string(minor(nDev))), ec);
    if (ec)
        return;
    if (fs::exists(sys / "partition", ec)) {
        dev_t nParent;
        if (ParseDevNumber(ReadSysfsValue(sys.parent_path() / "dev"), nParent))
            CollectBacking(nParent, devices, nDepth + 1);
    }
    for (const auto& e : fs::directory_iterator(sys / "slaves", ec)) {
        dev_t nSlave;
        if (ParseDevNumber(ReadSysfsValue(e.path() / "dev"), nSlave))
            CollectBacking(nSlave, devices, nDepth + 1);
    }
    std::string strBacking = ReadSysfsValue(sys / "loop" / "backing_file");
    struct stat st {};
    if (!strBacking.empty() && ::stat(strBacking.c_str(), &st) == 0)
        CollectBacking(st.st_dev, devices, nDepth + 1);
}

} // namespace

bool IsFolderOnDisk(const std::string& strFolder, const std::string& strDisk) {
    // A folder still to be made lands on the file system of its nearest existing parent: that
    // is the one to judge, before anything is created there.
    std::error_code ec;
    fs::path folder = fs::absolute(strFolder, ec);
    struct stat st {};
    if (ec)
        return false;
    while (::stat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT || folder == folder.parent_path())
            return false;
        folder = folder.parent_path();
    }
    std::set<dev_t> devices;
    CollectBacking(st.st_dev, devices);
    for (dev_t nDisk : GetDiskDeviceNumbers(strDisk))
        if (devices.count(nDisk))
            return true;
    return false;
}
