/*
 * Reads short sysfs text attributes and turns device numbers written as text into dev_t values.
 */
#include "device/Sysfs.h"

#include <cstdio>
#include <fstream>
#include <sys/sysmacros.h>

std::string ReadSysfsValue(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string s;
    std::getline(in, s);
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool ParseDevNumber(const std::string& s, dev_t& nOut) {
    unsigned nMajor = 0, nMinor = 0;
    // Text after the second number is ignored, and nOut keeps its old value on failure.
    if (std::sscanf(s.c_str(), "%u:%u", &nMajor, &nMinor) != 2)
        return false;
    nOut = makedev(nMajor, nMinor);
    return true;
}
