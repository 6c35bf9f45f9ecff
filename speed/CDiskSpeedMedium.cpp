#include "speed/CDiskSpeedMedium.h"

#include "device/Mounts.h"
#include "device/PosixBlockDevice.h"
#include "device/PrepareWrite.h"
#include "speed/CPacketFile.h"

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

CDiskSpeedMedium::CDiskSpeedMedium(std::string strDisk, std::string strPacketFolder, bool bUnmountAllowed)
    : m_strDisk(std::move(strDisk)), m_strPacketFolder(std::move(strPacketFolder)),
      m_bUnmountAllowed(bUnmountAllowed) {}

std::unique_ptr<BlockDevice> CDiskSpeedMedium::OpenDisk(int& nErrno) {
    nErrno = 0;
    // Refused before anything is unmounted: a write-protected card is left as it was.
    m_strError = ReadOnlyRefusal(m_strDisk, "the raw speed test");
    if (!m_strError.empty()) {
        nErrno = EROFS;
        return nullptr;
    }
    auto mounts = GetDiskMounts(m_strDisk);
    if (!mounts.empty()) {
        // O_EXCL guards block devices, but an image file under a mounted loop device has no such
        // guard: refuse here in both cases rather than write under a file system.
        if (!m_bUnmountAllowed) {
            m_strError = mounts.front().strMountPoint + " is mounted";
            nErrno = EBUSY;
            return nullptr;
        }
        if (!UnmountDisk(m_strDisk, m_strError)) {
            nErrno = EBUSY;
            return nullptr;
        }
        m_bUnmounted = true;
    }
    auto pDisk = PosixBlockDevice::Open(m_strDisk, PosixBlockDevice::ReadWrite, nErrno);
    if (!pDisk)
        m_strError = OpenForWritingErrorText(m_strDisk, nErrno);
    return pDisk;
}

std::string CDiskSpeedMedium::PacketFilePath() const {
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
        if (::stat(strNode.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
            continue;
        for (const auto& m : mounts)
            if (m.nDevice == st.st_rdev)
                return m.strMountPoint;
    }
    return mounts.front().strMountPoint;
}
