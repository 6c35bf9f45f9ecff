#pragma once

#include "common/RunControl.h"
#include "common/Units.h"
#include "device/BlockDevice.h"

#include <cstdint>
#include <string>

// Random 4 KiB transfers inside one test area: how many a card serves per second, read and
// write, one at a time (queue depth 1) and with 32 in flight. Small random transfers are what an
// application on the card does, and the figures the A1/A2 classes are judged on.
enum RANDOM_IO_TEST : int { RIO_READ_Q1 = 0, RIO_READ_Q32, RIO_WRITE_Q1, RIO_WRITE_Q32, RIO_TEST_COUNT };

struct RANDOM_IO_PARAMS {
    uint64_t nAreaBytes = 256 * kMiB; // the test area, cut to what the medium holds
    double dSecondsPerTest = 10.0;    // each of the four tests runs this long
    uint32_t nBlockBytes = 4096;
    uint32_t nQueueDepth = 32; // of the deep tests
    uint64_t nSeed = 0x5eed;   // block positions; the same seed gives the same positions
    // The salt of the journal that holds the area's data: every sector written carries it
    // (MarkJournalSectors), so a later put-back can prove the disk. 0: none.
    uint64_t nMarkSalt = 0;
};

struct RANDOM_IO_RESULT {
    // Transfers per second by RANDOM_IO_TEST; negative where the test did not run.
    double dIops[RIO_TEST_COUNT] = {-1.0, -1.0, -1.0, -1.0};
    uint64_t nAreaOffset = 0;
    uint64_t nAreaBytes = 0;
    bool bStopped = false;
    int nErrno = 0;        // of the transfer that failed, 0 when none did
    std::string strError;  // a sentence for the user when something failed or could not run
    std::string strNotice; // e.g. why the deep tests fell back to one transfer at a time
    bool Measured(int nTest) const { return dIops[nTest] >= 0.0; }
};

// Runs the four tests, reads before writes, inside [nAreaOffset, nAreaOffset + nAreaBytes) of
// dev. With nFd >= 0 (the descriptor behind dev, opened O_DIRECT) the transfers go through
// io_uring so 32 can be in flight; with nFd < 0, or where the kernel refuses io_uring, they go
// one at a time through dev and the deep tests are left unmeasured with a notice. The writes
// overwrite the area: the caller saves what it holds first. Stops at the next completion once
// the control asks, with the tests finished so far kept.
RANDOM_IO_RESULT MeasureRandomIo(BlockDevice& dev, int nFd, uint64_t nAreaOffset, uint64_t nAreaBytes,
                                 const RANDOM_IO_PARAMS& params, CRunControl& control);

// Where the area of a disk of nDiskBytes lies: its middle, away from the file system's tables at
// the start, aligned to 4 MiB, and never past the end. nBytes is cut to the disk.
void PlaceRandomIoArea(uint64_t nDiskBytes, uint64_t nWantedBytes, uint64_t& nOffset, uint64_t& nBytes);

// "Read QD1", "Read QD32", "Write QD1", "Write QD32".
const char* RandomIoTestName(int nTest);
