#pragma once

#include <gtest/gtest.h>

#include <string>

// Device tests need root and loop devices. Where those are missing they skip with the reason,
// unless VORNIK_REQUIRE_DEVICES=1 (CI), where a missing capability is a failure.
bool DevicesRequired();
// Empty when loop devices can be used here, otherwise why not.
std::string LoopUnavailableReason();

#define VORNIK_REQUIRE_LOOP()                                                                      \
    do {                                                                                           \
        std::string strWhyNot_ = LoopUnavailableReason();                                          \
        if (!strWhyNot_.empty()) {                                                                 \
            if (DevicesRequired())                                                                 \
                FAIL() << "VORNIK_REQUIRE_DEVICES=1 but " << strWhyNot_;                           \
            GTEST_SKIP() << strWhyNot_;                                                            \
        }                                                                                          \
    } while (0)
