/*
 * Each step builds on the one before: partition table, loop device, file system, directory, mount.
 * The first failure stores its reason and ends the sequence. The partition and mount point are
 * recorded only once the mount holds, so after a failed first Create the destructor has nothing to
 * unmount.
 */
#include "tests/support/MountedPartition.h"

#include "tests/support/TestUtil.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <thread>

CMountedPartition::~CMountedPartition() {
    if (!m_strMountPoint.empty())
        ::umount2(m_strMountPoint.c_str(), MNT_DETACH);
}

bool CMountedPartition::Create(CLoopDevice& loop, const std::string& strImage,
                               const std::string& strMountPoint, const std::string& strLabel) {
    // sfdisk reads its script from standard input only; the image path goes in as an argument.
    if (RunCommand({"sh", "-c", "printf 'start=2048, type=83\\n' | sfdisk -q \"$0\"", strImage}) != 0) {
        m_strError = "sfdisk failed on " + strImage;
        return false;
    }
    // The table is written before attaching, because the p1 node used below stands for the
    // partition it describes.
    if (!loop.Attach(strImage, 512, true)) {
        m_strError = loop.Error();
        return false;
    }
    const std::string strPartition = loop.Node() + "p1";
    std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F"};
    if (!strLabel.empty())
        mkfs.insert(mkfs.end(), {"-L", strLabel});
    mkfs.push_back(strPartition);
    if (RunCommand(mkfs) != 0) {
        m_strError = "mkfs.ext4 failed on " + strPartition;
        return false;
    }
    // A directory that already exists is accepted as the mount point.
    if (::mkdir(strMountPoint.c_str(), 0755) != 0 && errno != EEXIST) {
        m_strError = "cannot create " + strMountPoint + ": " + std::strerror(errno);
        return false;
    }
    if (::mount(strPartition.c_str(), strMountPoint.c_str(), "ext4", 0, nullptr) != 0) {
        m_strError = "cannot mount " + strPartition + ": " + std::strerror(errno);
        return false;
    }
    m_strPartition = strPartition;
    m_strMountPoint = strMountPoint;
    return true;
}

bool CMountedPartition::FileSystemClean() const {
    struct stat st {};
    // 50 tries 100 ms apart make the 5 s. If the node never returns, e2fsck still runs, fails on
    // it and the result is false.
    for (int i = 0; i < 50 && ::stat(m_strPartition.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return RunCommand({"e2fsck", "-fn", m_strPartition}) == 0;
}
