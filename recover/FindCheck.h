#pragma once

#include "device/BlockDevice.h"
#include "recover/FoundImage.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

// The outcome of checking find number nFind of a scan.
struct FIND_CHECK {
    int nFind = 0;
    FIND_STATUS eStatus = FIND_UNCHECKED;
    uint64_t nDamagedFrom = 0;
};

// Decodes a whole JPEG with libjpeg-turbo. FIND_DAMAGED with nDamagedFrom the position of the
// decoder in the data when it first met something that does not make sense (a corrupt or
// missing piece, a premature end).
FIND_STATUS CheckJpegBytes(const uint8_t* pData, size_t nBytes, uint64_t& nDamagedFrom);

// Checks one find: a JPEG is decoded, a PNG's chunk CRCs are compared; other kinds keep the
// status their parser gave (eParsed, nParsedDamage), since their parse already followed them to
// their end. The find's bytes are taken from bytes when it holds them all, else read from the
// device.
FIND_CHECK CheckFind(BlockDevice& device, const FoundImage& image, int nFind, FIND_STATUS eParsed,
                     uint64_t nParsedDamage, const std::vector<uint8_t>& bytes = {});

// A small pool of threads that check finds while the scan goes on. The device is read
// concurrently with the scan (positional reads). Results are collected by the scan's thread.
class CFindChecker {
  public:
    CFindChecker(BlockDevice& device, unsigned nThreads);
    ~CFindChecker(); // drops what is not started and waits for the rest

    // bytes: the find's bytes when the caller has them in memory (else empty: read from the device).
    void Submit(const FoundImage& image, int nFind, FIND_STATUS eParsed, uint64_t nParsedDamage,
                std::vector<uint8_t> bytes = {});
    // Checks finished since the last call, in any order; never waits.
    std::vector<FIND_CHECK> TakeDone();
    // Waits until every submitted find has its result and returns those not yet taken. With
    // bDropPending, finds whose check has not started come back FIND_UNCHECKED at once.
    std::vector<FIND_CHECK> Drain(bool bDropPending);

  private:
    struct JOB {
        FoundImage image;
        int nFind;
        FIND_STATUS eParsed;
        uint64_t nParsedDamage;
        std::vector<uint8_t> bytes;
    };
    void Run();

    BlockDevice& m_device;
    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvDone;
    std::deque<JOB> m_jobs;
    std::vector<FIND_CHECK> m_done;
    size_t m_nRunning = 0;
    bool m_bQuit = false;
    std::vector<std::thread> m_threads;
};
