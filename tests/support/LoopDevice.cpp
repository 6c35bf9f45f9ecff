#include "tests/support/LoopDevice.h"

#include "tests/support/TestUtil.h"

CLoopDevice::~CLoopDevice() {
    Detach();
}

bool CLoopDevice::Attach(const std::string& strImage, unsigned nSectorSize, bool bPartitions) {
    std::vector<std::string> argv = {
        "losetup", "-f", "--show", "--direct-io=on", "--sector-size", std::to_string(nSectorSize)};
    if (bPartitions)
        argv.push_back("--partscan");
    argv.push_back(strImage);
    std::string strOut;
    if (RunCommand(argv, &strOut) != 0) {
        m_strError = "losetup failed for " + strImage;
        return false;
    }
    while (!strOut.empty() && (strOut.back() == '\n' || strOut.back() == ' '))
        strOut.pop_back();
    m_strNode = strOut;
    // The kernel on these machines sets the partscan flag but adds no partitions by itself:
    // partx asks for them explicitly (harmless where they exist already).
    if (bPartitions)
        RunCommand({"partx", "-a", m_strNode});
    return !m_strNode.empty();
}

void CLoopDevice::Detach() {
    if (m_strNode.empty())
        return;
    RunCommand({"losetup", "-d", m_strNode});
    m_strNode.clear();
}
