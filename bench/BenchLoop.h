#pragma once

// A loop device with direct I/O over an image in a private folder of its own, for the
// benchmarks that time a command of ours against a system tool on the same device. Detaches
// exactly the node it attached and removes its folder.
#include "tests/support/TestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

class CBenchLoop {
  public:
    // fnFill makes the image at the path it is given; false stops there.
    CBenchLoop(const std::string& strDir, const std::string& strName,
               const std::function<bool(const std::string&)>& fnFill) {
        std::string strTemplate = strDir + "/vornik-" + strName + "-XXXXXX";
        if (!::mkdtemp(strTemplate.data())) {
            std::perror("mkdtemp");
            return;
        }
        m_strFolder = strTemplate;
        const std::string strImage = m_strFolder + "/card.img";
        if (!fnFill(strImage) ||
            RunCommand({"losetup", "-f", "--show", "--direct-io=on", strImage}, &m_strNode) != 0) {
            std::fprintf(stderr, "%s: cannot attach a loop device over %s (needs root)\n", strName.c_str(),
                         strImage.c_str());
            m_strNode.clear();
            return;
        }
        while (!m_strNode.empty() && (m_strNode.back() == '\n' || m_strNode.back() == ' '))
            m_strNode.pop_back();
    }
    ~CBenchLoop() {
        if (!m_strNode.empty())
            RunCommand({"losetup", "-d", m_strNode});
        if (!m_strFolder.empty())
            std::filesystem::remove_all(m_strFolder);
    }
    CBenchLoop(const CBenchLoop&) = delete;
    CBenchLoop& operator=(const CBenchLoop&) = delete;

    // Empty when the device could not be made.
    const std::string& Node() const { return m_strNode; }

  private:
    std::string m_strFolder;
    std::string m_strNode;
};
