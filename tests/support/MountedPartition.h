#pragma once

#include "tests/support/LoopDevice.h"

#include <string>

// A card whose one partition holds a mounted ext4 file system, as the unmount questions and the
// file-system figures need (this kernel mounts no FAT). Destruction releases the mount lazily,
// whatever the test did to it; declare it after the loop device so it goes first.
class CMountedPartition {
  public:
    CMountedPartition() = default;
    ~CMountedPartition();
    CMountedPartition(const CMountedPartition&) = delete;
    CMountedPartition& operator=(const CMountedPartition&) = delete;

    // Writes a DOS table with one partition from sector 2048 to strImage, attaches it to loop
    // with its partitions, makes ext4 (labelled when strLabel is given) and mounts it at
    // strMountPoint (created). False with the reason in Error().
    bool Create(CLoopDevice& loop, const std::string& strImage, const std::string& strMountPoint,
                const std::string& strLabel = {});
    const std::string& Partition() const { return m_strPartition; }
    // True when e2fsck finds the partition's file system clean. After a writer that opened the
    // whole disk exclusively closes it, the kernel reads the partition table again and the
    // partition's node is gone for a moment: it is waited for (up to 5 s) first.
    bool FileSystemClean() const;
    const std::string& MountPoint() const { return m_strMountPoint; }
    const std::string& Error() const { return m_strError; }

  private:
    std::string m_strPartition;
    std::string m_strMountPoint;
    std::string m_strError;
};
