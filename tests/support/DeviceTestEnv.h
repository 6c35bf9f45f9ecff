#pragma once

#include <gtest/gtest.h>

#include <string>

// Device tests need root and loop devices. Where those are missing they skip with the reason,
// unless VORNIK_REQUIRE_DEVICES=1 (CI), where a missing capability is a failure.
bool DevicesRequired();
// Empty when loop devices can be used here, otherwise why not.
std::string LoopUnavailableReason();
// Empty when the FUSE fault rig (loop devices plus FUSE) can run here, otherwise why not.
std::string FuseUnavailableReason();

// Skips the GoogleTest test with the reason when strWhyNot (an expression giving std::string) is
// not empty, or fails it under VORNIK_REQUIRE_DEVICES=1.
#define VORNIK_REQUIRE(strWhyNot)                                                                            \
    do {                                                                                                     \
        const std::string strWhyNot_ = (strWhyNot);                                                          \
        if (!strWhyNot_.empty()) {                                                                           \
            if (DevicesRequired())                                                                           \
                FAIL() << "VORNIK_REQUIRE_DEVICES=1 but " << strWhyNot_;                                     \
            GTEST_SKIP() << strWhyNot_;                                                                      \
        }                                                                                                    \
    } while (0)

#define VORNIK_REQUIRE_LOOP() VORNIK_REQUIRE(LoopUnavailableReason())
// For tests on the fault rig (tests/support/FaultDisk.h): loop devices and FUSE.
#define VORNIK_REQUIRE_FUSE() VORNIK_REQUIRE(FuseUnavailableReason())
