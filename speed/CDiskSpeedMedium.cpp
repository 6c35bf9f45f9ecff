/*
 * Opens the two targets of a speed run on one disk: the node itself through the write preparation,
 * and a packet file in a mounted folder. PacketFilePath is the one place that builds the file's
 * path, and an empty folder turns file mode off in both methods that use it. FindPacketFolder is
 * static, so it can supply the folder before an object exists.
 */
#include "speed/CDiskSpeedMedium.h"

#include "device/Mounts.h"
#include "device/PosixBlockDevice.h"
#include "speed/CPacketFile.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

CDiskSpeedMedium::CDiskSpeedMedium(std::string strDisk, std::string strPacketFolder, bool bUnmountAllowed)
    : m_strDisk(std::move(strDisk)), m_strPacketFolder(std::move(strPacketFolder)),
      m_bUnmountAllowed(bUnmountAllowed) {}

PREPARE_WRITE_REQUEST SpeedWriteRequest(const std::string& strDisk) {
    PREPARE_WRITE_REQUEST request;
    request.strDriveId = strDisk;
    request.strPurpose = "the raw speed test";
    // The random transfers put back what they overwrite under a journal of the disk's name: one
    // an earlier run left must go back first.
    request.eLeftJournal = ELeftJournal::Required;
    return request;
}

std::unique_ptr<BlockDevice> CDiskSpeedMedium::OpenDisk(int& nErrno) {
    PREPARED_DISK disk;
    disk.bOk = true;
    disk.strDisk = m_strDisk;
    disk.bUnmountAgreed = m_bUnmountAllowed;
    OpenConfirmedDisk(disk, SpeedWriteRequest(m_strDisk));
    // Stays true once set: a later open may find nothing left to unmount, and must not erase that
    // an earlier one did.
    m_bUnmounted = m_bUnmounted || disk.bUnmounted;
    m_strError = disk.strError;
    nErrno = disk.nErrno;
    return std::move(disk.pDevice);
}

std::string CDiskSpeedMedium::PacketFilePath() const {
    // back() below is undefined on an empty string. Otherwise "/media/card" and "/media/card/"
    // both give "/media/card/TMP.DAT".
    if (m_strPacketFolder.empty())
        return {};
    std::string strPath = m_strPacketFolder;
    if (strPath.back() != '/')
        strPath += '/';
    return strPath + "TMP.DAT";
}

std::unique_ptr<BlockDevice> CDiskSpeedMedium::OpenPacketFile(bool bCreate, int& nErrno) {
    std::string strPath = PacketFilePath();
    if (strPath.empty()) {
        nErrno = ENOENT;
        return nullptr;
    }
    return CPacketFile::Open(strPath, bCreate, nErrno);
}

void CDiskSpeedMedium::DeletePacketFile() {
    std::string strPath = PacketFilePath();
    if (!strPath.empty())
        ::unlink(strPath.c_str());
}

std::string CDiskSpeedMedium::FindPacketFolder(const std::string& strDisk) {
    auto mounts = GetDiskMounts(strDisk);
    if (mounts.empty())
        return {};
    std::vector<std::string> nodes = GetPartitionNodes(strDisk);
    nodes.insert(nodes.begin(), strDisk);
    for (const auto& strNode : nodes) {
        struct stat st {};
        // An image file or a vanished node has no device number to match.
        if (::stat(strNode.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
            continue;
        // Compares device numbers, not paths, so a mount listed under another name of the node
        // still matches.
        for (const auto& m : mounts)
            if (m.nDevice == st.st_rdev)
                return m.strMountPoint;
    }
    // Something is mounted but no node matched: take the first mount listed.
    return mounts.front().strMountPoint;
}
