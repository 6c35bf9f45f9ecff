#pragma once

#include "device/BlockDevice.h"

#include <memory>

// Where the speed test does its transfers: the raw disk (direct-mode packet passes and the full
// range test) and the "TMP.DAT" file of file mode. Each pass opens its target anew.
class CSpeedMedium {
  public:
    virtual ~CSpeedMedium() = default;
    // The raw disk for reading and writing; nullptr with the errno when it cannot be opened.
    virtual std::unique_ptr<BlockDevice> OpenDisk(int& nErrno) = 0;
    // "TMP.DAT" for file mode. bCreate (write pass): created when missing, an existing one is
    // overwritten from its start; otherwise it must exist.
    virtual std::unique_ptr<BlockDevice> OpenPacketFile(bool bCreate, int& nErrno) = 0;
    virtual void DeletePacketFile() = 0;
};
