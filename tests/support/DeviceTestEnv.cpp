#include "tests/support/DeviceTestEnv.h"

#include <cstdlib>
#include <cstring>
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
