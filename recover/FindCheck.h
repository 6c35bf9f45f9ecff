#pragma once

#include "common/RunControl.h"
#include "device/BlockDevice.h"
#include "recover/FoundImage.h"
#include "recover/JpegDecode.h"
#include "recover/JpegRejoin.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

// How a carved JPEG that stops decoding is pieced together (see RejoinJpeg).
struct REJOIN_SETUP {
    CLUSTER_GRID grid;
    CRunControl* pControl = nullptr; // its stop request and clock bound the search
};

// The chunks a scan has read most recently, shared with its checks, so that a photo's check takes
// its bytes from memory and reads from the disk only what is no longer held. A chunk is handed in
// by its pointer (the reader keeps its own reference, nothing is copied); the store holds at most
// MaxBytes of them (counted by their buffers' sizes) and drops the oldest first, so its memory
// depends neither on the number of photos nor on their size. With a budget, what it holds is
// also taken from it, and given back first when a decode needs it (see CJpegMemoryBudget).
// Thread-safe: checks copy out while the scan hands chunks in.
class CChunkStore {
  public:
    using CHUNK = std::shared_ptr<const AlignedBuffer>;
    explicit CChunkStore(size_t nMaxBytes) : m_nMaxBytes(nMaxBytes) {}
    size_t MaxBytes() const { return m_nMaxBytes; }
    // Takes what it holds from now on from pBudget (none: lets go of all it holds and takes
    // from no budget any more).
    void UseBudget(CJpegMemoryBudget* pBudget);
    // Lets go of the chunks that end before nOffset: nothing will ask for them (chunks are handed
    // in in the order of their offsets).
    void DropBefore(uint64_t nOffset);
    // Lets go of the oldest chunks, about nBytes of them; how many bytes (given back to the
    // budget).
    size_t Reclaim(size_t nBytes);
    // The first nBytes of chunk are the disk's bytes from nOffset on. A chunk larger than the
    // whole store is not kept.
    void Put(uint64_t nOffset, size_t nBytes, CHUNK chunk);
    // Copies to pOut up to nWant of the disk's bytes from nOffset on, as far as the chunk holding
    // nOffset reaches; how many (0: no chunk held holds it).
    size_t Copy(uint64_t nOffset, uint8_t* pOut, size_t nWant) const;

  private:
    struct HELD {
        uint64_t nOffset;
        size_t nBytes;
        CHUNK chunk;
    };
    // Drops the oldest chunk into dropped (let go of once the lock is released).
    void DropOldest(std::deque<HELD>& dropped);
    const size_t m_nMaxBytes;
    mutable std::shared_mutex m_mutex;
    std::deque<HELD> m_held; // oldest first
    size_t m_nHeldBytes = 0;
    CJpegMemoryBudget* m_pBudget = nullptr;
};

// What a check holds from one find to the next: the window its find's bytes are read through
// and the most the JPEG decoder may take besides (see DecodeJpeg), so that what the checks hold
// depends neither on the number of finds nor on their size.
struct CHECK_MEMORY {
    static constexpr size_t kWindowBytes = 256u << 10;
    // What a decode may take besides what it draws from pBudget (a single-scan image needs
    // little: a row of blocks at a time).
    static constexpr size_t kDecoderBytes = 2u << 20;
    AlignedBuffer window;
    size_t nMaxDecoderBytes = kDecoderBytes; // 0: no limit
    CJpegMemoryBudget* pBudget = nullptr;    // shared with the other checks; none: no such images
    // Where the find's bytes are taken from before the disk is read; none: always the disk.
    const CChunkStore* pStore = nullptr;
};

// Checks one find: a JPEG is decoded, a PNG's chunk CRCs are compared; other kinds keep the
// status their parser gave (eParsed, nParsedDamage), since their parse already followed them to
// their end. The find's bytes are taken from bytes when it holds them all, else read from the
// device. With pRejoin, a JPEG lying in one run that stops decoding is pieced together with its
// continuation where one is found (the check's rejoined pieces).
FIND_CHECK CheckFind(BlockDevice& device, const FoundImage& image, int nFind, FIND_STATUS eParsed,
                     uint64_t nParsedDamage, const std::vector<uint8_t>& bytes = {},
                     const REJOIN_SETUP* pRejoin = nullptr);
// The same, through memory's window (made when it has none), filled from memory's store where it
// holds the bytes, else from the device, and decoding within its limits.
FIND_CHECK CheckFind(BlockDevice& device, const FoundImage& image, int nFind, FIND_STATUS eParsed,
                     uint64_t nParsedDamage, const std::vector<uint8_t>& bytes, const REJOIN_SETUP* pRejoin,
                     CHECK_MEMORY& memory);

// A small pool of threads that check finds while the scan goes on, so that decoding never holds
// the scan up. The device is read concurrently with the scan (positional reads). Results are
// collected by the scan's thread. Rejoins are bounded by control (stop request, clock). The
// threads' windows and decoders hold about nMemoryBytes together, however many finds there are
// and however large (a photo goes through its thread's window, never held whole, but to be
// pieced together): a progressive JPEG's decode waits for the share of it the others leave, and
// one that would need more than all of it is left FIND_UNCHECKED.
class CFindChecker {
  public:
    static constexpr size_t kDefaultMemoryBytes = 64u << 20;
    // pStore: where the threads take a find's bytes from before reading the disk; it holds them
    // within nMemoryBytes (what the windows leave, shared with the decodes, which come first)
    // until the checker is destroyed, which makes it let go of all.
    CFindChecker(BlockDevice& device, unsigned nThreads, CRunControl& control,
                 size_t nMemoryBytes = kDefaultMemoryBytes, CChunkStore* pStore = nullptr);
    ~CFindChecker(); // drops what is not started and waits for the rest

    // bytes: the find's bytes when the caller has them in memory (else empty: read from the
    // device). rejoinGrid: piece the find together as CheckFind does, on this grid.
    void Submit(const FoundImage& image, int nFind, FIND_STATUS eParsed, uint64_t nParsedDamage,
                std::vector<uint8_t> bytes = {}, std::optional<CLUSTER_GRID> rejoinGrid = {});
    // The lowest start of the JPEGs submitted whose checks are not finished (UINT64_MAX: none):
    // what their checks may still take from a chunk store.
    uint64_t LowestJpegStart();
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
        std::optional<CLUSTER_GRID> rejoinGrid;
    };
    void Run();

    BlockDevice& m_device;
    CRunControl& m_control;
    CChunkStore* m_pStore;
    CJpegMemoryBudget m_budget; // what the windows and single-scan decodes leave of nMemoryBytes
    size_t m_nHeldBytes = 0;    // bytes held by the jobs not yet started
    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvDone;
    std::deque<JOB> m_jobs;
    std::multiset<uint64_t> m_jpegStarts; // of the JPEGs queued or being checked
    std::vector<FIND_CHECK> m_done;
    size_t m_nRunning = 0;
    bool m_bQuit = false;
    std::vector<std::thread> m_threads;
};
