/*
 * Probes whether this machine can run the device tests, returning the first obstacle as text or an
 * empty string. The FUSE probe starts with the loop probe, so its answer covers both.
 */
#include "tests/support/DeviceTestEnv.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <unistd.h>

bool DevicesRequired() {
    const char* p = std::getenv("VORNIK_REQUIRE_DEVICES");
    return p && std::strcmp(p, "1") == 0;
}

std::string LoopUnavailableReason() {
    if (::geteuid() != 0)
        return "loop device tests need root";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0)
        return "/dev/loop-control is missing";
    if (std::system("command -v losetup >/dev/null 2>&1") != 0)
        return "losetup (util-linux) is not installed";
    return {};
}

std::string FuseUnavailableReason() {
    std::string strWhyNot = LoopUnavailableReason();
    if (!strWhyNot.empty())
        return strWhyNot;
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        return "/dev/fuse is missing (no FUSE in this kernel or container)";
    std::ifstream fs("/proc/filesystems");
    std::string strLine;
    bool bFuse = false;
    // The leading tab makes the match exact: "nodev", tab, "fuse" passes, while the fuseblk and
    // fusectl entries do not count.
    while (std::getline(fs, strLine))
        if (strLine.size() >= 5 && strLine.compare(strLine.size() - 5, 5, "\tfuse") == 0)
            bFuse = true;
    if (!bFuse)
        return "the kernel offers no fuse file system (modprobe fuse)";
    return {};
}
