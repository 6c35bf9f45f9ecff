#pragma once

#include <cstddef>
#include <cstdint>

// True when every one of the n bytes equals by (also for n = 0). Runs at memory speed: a
// surface test compares every byte of the medium.
bool BlockMatchesPattern(const uint8_t* p, size_t n, uint8_t by);
