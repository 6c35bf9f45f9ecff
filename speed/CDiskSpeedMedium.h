#pragma once

#include "device/PrepareWrite.h"
#include "speed/CSpeedMedium.h"

#include <string>

// How the speed test prepares a disk for raw writing (device/PrepareWrite.h): confirmed at the
// start, opened when the run first writes raw sectors.
PREPARE_WRITE_REQUEST SpeedWriteRequest(const std::string& strDisk);

// The selected disk as the speed test sees it: the raw node (or image file) for direct transfers
// and "TMP.DAT" in the root of a mounted file system of the disk for file mode.
class CDiskSpeedMedium : public CSpeedMedium {
  public:
    // strPacketFolder: where "TMP.DAT" goes (FindPacketFolder), empty when file mode cannot run.
    // bUnmountAllowed: the user agreed to unmount the disk's file systems for raw writing;
    // without that, a disk with a mounted file system is never opened for writing. The start
    // step confirmed the disk for writing (guard, read-only, journal, question); OpenDisk does
    // the rest of that preparation (OpenConfirmedDisk).
    CDiskSpeedMedium(std::string strDisk, std::string strPacketFolder, bool bUnmountAllowed);

    std::unique_ptr<BlockDevice> OpenDisk(int& nErrno) override;
    std::unique_ptr<BlockDevice> OpenPacketFile(bool bCreate, int& nErrno) override;
    void DeletePacketFile() override;

    std::string PacketFilePath() const;
    // Why the last OpenDisk failed (names the disk or mount point, what failed and why).
    const std::string& LastError() const { return m_strError; }
    // True when the last OpenDisk had to unmount file systems.
    bool Unmounted() const { return m_bUnmounted; }

    // The mount point of the disk's first mounted partition (partition order; a file system on
    // the whole disk counts as the first), empty when none is mounted.
    static std::string FindPacketFolder(const std::string& strDisk);

  private:
    std::string m_strDisk;
    std::string m_strPacketFolder;
    bool m_bUnmountAllowed;
    bool m_bUnmounted = false;
    std::string m_strError;
};
