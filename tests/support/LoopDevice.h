#pragma once

#include <string>

// A loop device attached by the test itself over an image file, detached by its exact name on
// destruction. Attached with direct I/O on, as the fault rig's measurements advise.
class CLoopDevice {
  public:
    CLoopDevice() = default;
    ~CLoopDevice();
    CLoopDevice(const CLoopDevice&) = delete;
    CLoopDevice& operator=(const CLoopDevice&) = delete;

    // False (with the reason in Error()) when losetup fails.
    bool Attach(const std::string& strImage, unsigned nSectorSize = 512, bool bPartitions = false);
    void Detach();
    const std::string& Node() const { return m_strNode; }
    const std::string& Error() const { return m_strError; }

  private:
    std::string m_strNode;
    std::string m_strError;
};
