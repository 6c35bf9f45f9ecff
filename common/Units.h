#pragma once

#include <cstdint>

// Sizes shown as "MB" throughout the program are MiB: 1048576 bytes. Packet speeds, which count
// 10^6 bytes per MB, say so where they are computed.
constexpr uint64_t kMiB = 1048576;
