#pragma once

#include "device/BlockDevice.h"
#include "device/DeviceQuery.h"
#include "diagnose/TestOptions.h"

#include <cstdint>

enum : int { PASS_READ = 1, PASS_WRITE = 2 };
enum : uint32_t { ERR_SEEK = 0, ERR_READ = 1, ERR_WRITE = 2, ERR_VERIFY = 3 };

constexpr uint32_t kMaxPasses = 100;

// One pass over a sector range; first = last = 0 means the whole medium.
struct TEST_PASS {
    int nAction = 0;
    uint8_t byPattern = 0;
    uint64_t nFirstSector = 0;
    uint64_t nLastSector = 0;
};

// What the worker runs. The owner keeps it (and the options and device it points to) unchanged
// while the worker runs; the worker itself writes only nCurrentSector.
struct TEST_JOB {
    DISK_SIZE_INFO SizeInfo;
    BlockDevice* hDevice = nullptr;
    TEST_PASS Passes[kMaxPasses];
    uint32_t nPassCount = 0;
    uint32_t nCycles = 0;
    uint64_t nCurrentSector = 0;
    const TEST_OPTIONS* pOptions = nullptr;
};

// One failed block. dwError is the errno of the failing transfer; 0 when nothing failed in the
// system (a compare that found other data, or a transfer that moved fewer bytes than asked).
struct TEST_ERROR {
    uint64_t nSector = 0;
    uint32_t nKind = ERR_SEEK;
    uint32_t dwError = 0;
};
