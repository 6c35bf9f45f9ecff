/*
 * Checks finds on a pool of threads: JPEGs by decoding them, PNGs by their chunk CRCs. Submit
 * queues a job, Run takes it and calls CheckFind without the lock, and the result waits in m_done
 * for TakeDone or Drain. A decode reads either the bytes held with the job or, through the
 * thread's window, the chunk store and then the disk. The store and the decodes draw on one memory
 * budget, and the store gives way by dropping its oldest chunks. The store must outlive the
 * checker, whose destructor detaches it from the budget.
 */
#include "recover/FindCheck.h"

#include "recover/FormatParse.h"
#include "recover/FsListing.h"

#include <algorithm>
#include <cstring>

namespace {

// Bytes the jobs waiting for a check may hold at most; beyond, a job reads its find again, so
// that a scan far ahead of its checks does not fill the memory.
constexpr size_t kMaxHeldBytes = 64u << 20;

// A find's bytes through a window, piece by piece in their order: copied from the scan's recent
// chunks where they are held, else read from the disk. What the window holds is served again
// without a copy or a read: a decode asks for its header's bytes and then for its scan data
// from the header's end.
class CDiskJpegSource : public CJpegSource {
  public:
    CDiskJpegSource(BlockDevice& device, std::vector<IMAGE_EXTENT> pieces, AlignedBuffer& window,
                    const CChunkStore* pStore)
        : m_device(device), m_pieces(std::move(pieces)), m_window(window), m_pStore(pStore) {
        for (const IMAGE_EXTENT& e : m_pieces)
            m_nSize += e.nLength;
    }
    uint64_t Size() const override { return m_nSize; }
    bool Get(uint64_t nPos, const uint8_t*& pBytes, size_t& nBytes) override {
        uint64_t nPieceStart = 0;
        for (const IMAGE_EXTENT& e : m_pieces) {
            // nPos never lies before nPieceStart here, so the unsigned subtraction cannot wrap.
            // With pieces of 100 bytes at 1000 and 50 at 5000, nPos 120 fails the first test, then
            // gives disk offset 5020 in the second piece.
            if (nPos - nPieceStart < e.nLength) {
                const uint64_t nDisk = e.nOffset + (nPos - nPieceStart);
                const uint64_t nPieceEnd = e.nOffset + e.nLength;
                if (!(nDisk >= m_nWindowAt && nDisk - m_nWindowAt < m_nWindowBytes) &&
                    !Fill(nDisk, nPieceEnd))
                    return false;
                pBytes = m_window.data() + (nDisk - m_nWindowAt);
                // Cut at the piece's end, since a window read in whole sectors can hold bytes past
                // it that are not the find's next ones.
                nBytes = static_cast<size_t>(std::min(m_nWindowAt + m_nWindowBytes, nPieceEnd) - nDisk);
                return true;
            }
            nPieceStart += e.nLength;
        }
        return false;
    }

  private:
    // Fills the window with bytes from nDisk on (at most to nPieceEnd, in whole sectors when
    // read from the disk); false when the disk cannot give the one at nDisk.
    bool Fill(uint64_t nDisk, uint64_t nPieceEnd) {
        // Emptied first, so that after a failed read Get does not serve overwritten bytes under
        // the old offset.
        m_nWindowBytes = 0;
        if (m_pStore) {
            const size_t nWant = static_cast<size_t>(std::min<uint64_t>(m_window.size(), nPieceEnd - nDisk));
            if (size_t nCopied = m_pStore->Copy(nDisk, m_window.data(), nWant)) {
                m_nWindowAt = nDisk;
                m_nWindowBytes = nCopied;
                return true;
            }
        }
        const uint32_t nSector = std::max<uint32_t>(m_device.SectorSize(), 1);
        const uint64_t nFrom = nDisk / nSector * nSector;
        // For nDisk 1000, a piece ending at 1300 and 512-byte sectors, this reads from 512 to
        // 1536; the read must then give more than 488 bytes to reach nDisk.
        const uint64_t nTo =
            std::min<uint64_t>(nFrom + m_window.size(), (nPieceEnd + nSector - 1) / nSector * nSector);
        IoResult r = m_device.Read(nFrom, m_window.data(), nTo - nFrom);
        if (r.nErrno != 0 || r.nDone <= nDisk - nFrom)
            return false;
        m_nWindowAt = nFrom;
        m_nWindowBytes = static_cast<size_t>(r.nDone);
        return true;
    }

    BlockDevice& m_device;
    std::vector<IMAGE_EXTENT> m_pieces;
    // Borrowed, and used again by the next source; the offset and count below belong to this
    // source alone, so another find's leftovers are never served.
    AlignedBuffer& m_window;
    const CChunkStore* m_pStore;
    uint64_t m_nSize = 0;
    uint64_t m_nWindowAt = 0;  // the disk offset of the window's first byte
    size_t m_nWindowBytes = 0; // bytes of the window that hold the disk's
};

class CHeldJpegSource : public CJpegSource {
  public:
    // Keeps a reference, so the bytes must outlive the source. Get hands out all that is left from
    // nPos, so nPos must not pass the end.
    explicit CHeldJpegSource(const std::vector<uint8_t>& bytes) : m_bytes(bytes) {}
    uint64_t Size() const override { return m_bytes.size(); }
    bool Get(uint64_t nPos, const uint8_t*& pBytes, size_t& nBytes) override {
        pBytes = m_bytes.data() + nPos;
        nBytes = static_cast<size_t>(m_bytes.size() - nPos);
        return true;
    }

  private:
    const std::vector<uint8_t>& m_bytes;
};

} // namespace

// The caller holds the lock exclusively and has made sure that a chunk is held. The size given
// back is the buffer's, as Put took it, not the nBytes in use, so the budget's count stays even.
void CChunkStore::DropOldest(std::deque<HELD>& dropped) {
    const size_t nSize = m_held.front().chunk->size();
    m_nHeldBytes -= nSize;
    if (m_pBudget)
        m_pBudget->Give(nSize);
    dropped.push_back(std::move(m_held.front()));
    m_held.pop_front();
}

void CChunkStore::Put(uint64_t nOffset, size_t nBytes, CHUNK chunk) {
    std::deque<HELD> dropped; // let go of outside the lock: the last reference frees the buffer
    {
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        const size_t nSize = chunk ? chunk->size() : 0;
        if (nSize == 0 || nSize > m_nMaxBytes || nBytes > nSize)
            return;
        // Ends at the latest with an empty store, since nSize alone fits. With a limit of 100 and
        // chunks of 60 and 30 held, a new one of 30 drops only the 60.
        while (m_nHeldBytes + nSize > m_nMaxBytes)
            DropOldest(dropped);
        // The budget may refuse though the store has room, as decodes draw on it too. Older chunks
        // go until it agrees; when none is left, the new chunk is not kept.
        while (m_pBudget && !m_pBudget->TryTake(nSize)) {
            if (m_held.empty())
                return;
            DropOldest(dropped);
        }
        m_nHeldBytes += nSize;
        m_held.push_back({nOffset, nBytes, std::move(chunk)});
    }
}

void CChunkStore::DropBefore(uint64_t nOffset) {
    std::deque<HELD> dropped;
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    while (!m_held.empty() && m_held.front().nOffset + m_held.front().nBytes <= nOffset)
        DropOldest(dropped);
    lock.unlock();
}

size_t CChunkStore::Reclaim(size_t nBytes) {
    std::deque<HELD> dropped;
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    size_t nGot = 0;
    while (nGot < nBytes && !m_held.empty()) {
        nGot += m_held.front().chunk->size();
        DropOldest(dropped);
    }
    lock.unlock();
    return nGot;
}

void CChunkStore::UseBudget(CJpegMemoryBudget* pBudget) {
    std::deque<HELD> dropped;
    std::unique_lock<std::shared_mutex> lock(m_mutex);
    // Emptied before the switch, so that each chunk's bytes go back to the budget they were taken
    // from.
    while (!m_held.empty())
        DropOldest(dropped);
    m_pBudget = pBudget;
    lock.unlock();
}

size_t CChunkStore::Copy(uint64_t nOffset, uint8_t* pOut, size_t nWant) const {
    // Copied under the lock, so that a chunk dropped meanwhile is never held beyond the store's
    // bound by a check still copying from it.
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    // Newest first, so the latest chunk wins where two hold the same offset. A chunk of 500 bytes
    // at 1000, asked for 300 from 1400, gives 100; the caller has to ask again for the rest.
    for (auto it = m_held.rbegin(); it != m_held.rend(); ++it) {
        if (nOffset >= it->nOffset && nOffset - it->nOffset < it->nBytes) {
            const size_t nAt = static_cast<size_t>(nOffset - it->nOffset);
            const size_t n = std::min(nWant, it->nBytes - nAt);
            std::memcpy(pOut, it->chunk->data() + nAt, n);
            return n;
        }
    }
    return 0;
}

FIND_CHECK CheckFind(BlockDevice& device, const FoundImage& image, int nFind, FIND_STATUS eParsed,
                     uint64_t nParsedDamage, const std::vector<uint8_t>& held, const REJOIN_SETUP* pRejoin) {
    CJpegMemoryBudget budget(CFindChecker::kDefaultMemoryBytes);
    CHECK_MEMORY memory;
    memory.pBudget = &budget;
    return CheckFind(device, image, nFind, eParsed, nParsedDamage, held, pRejoin, memory);
}

FIND_CHECK CheckFind(BlockDevice& device, const FoundImage& image, int nFind, FIND_STATUS eParsed,
                     uint64_t nParsedDamage, const std::vector<uint8_t>& held, const REJOIN_SETUP* pRejoin,
                     CHECK_MEMORY& memory) {
    FIND_CHECK check{nFind, eParsed, nParsedDamage, {}, 0};
    // Bytes of any other size than the find's are treated as not held.
    const bool bHeld = held.size() == image.Size();
    if (image.eType == FIND_PNG) {
        // The find's end is passed as the disk's, so that the CRC check cannot run on into what
        // follows.
        CFindBytes bytes = bHeld ? CFindBytes(held.data(), held.size(), nullptr, 0, held.size())
                                 : CFindBytes(nullptr, 0, &device, image.nStart, image.nEnd);
        PARSED_FIND f = CheckPngCrcs(bytes);
        check.eStatus = f.bComplete ? FIND_COMPLETE : FIND_DAMAGED;
        check.nDamagedFrom = f.bComplete ? 0 : f.nDamagedFrom;
        return check;
    }
    if (image.eType != FIND_JPEG)
        return check;
    if (!bHeld && memory.window.empty()) {
        const uint32_t nSector = std::max<uint32_t>(device.SectorSize(), 1);
        memory.window = AlignedBuffer((CHECK_MEMORY::kWindowBytes + nSector - 1) / nSector * nSector);
    }
    JPEG_DECODE decode;
    if (bHeld) {
        CHeldJpegSource source(held);
        decode = DecodeJpeg(source, memory.nMaxDecoderBytes, memory.pBudget);
    } else {
        CDiskJpegSource source(device, image.Pieces(), memory.window, memory.pStore);
        decode = DecodeJpeg(source, memory.nMaxDecoderBytes, memory.pBudget);
    }
    // An undecided decode is tested first: it says nothing about the photo, so it must not count
    // as damage.
    check.eStatus = decode.bUnknown ? FIND_UNCHECKED : decode.bWhole ? FIND_COMPLETE : FIND_DAMAGED;
    check.nDamagedFrom = check.eStatus == FIND_DAMAGED ? decode.nFirstBad : 0;
    // Piecing together needs the photo's bytes at hand; it takes no photo longer than its limit.
    if (check.eStatus != FIND_DAMAGED || !pRejoin || !image.extents.empty() ||
        image.Size() > REJOIN_LIMITS{}.nMaxImageBytes)
        return check;
    std::vector<uint8_t> read;
    if (!bHeld && !ReadDiskBytes(device, image.nStart, static_cast<size_t>(image.Size()), read))
        return check;
    const std::vector<uint8_t>& bytes = bHeld ? held : read;
    // Shortens a request that runs over the disk's end and refuses one that starts at or after it.
    auto readAfter = [&device](uint64_t nOffset, size_t nWant, std::vector<uint8_t>& out) {
        uint64_t nDisk = device.Size();
        return nOffset < nDisk &&
               ReadDiskBytes(device, nOffset, static_cast<size_t>(std::min<uint64_t>(nWant, nDisk - nOffset)),
                             out);
    };
    check.rejoined = RejoinJpeg(image.nStart, bytes.data(), bytes.size(), decode, pRejoin->grid, readAfter,
                                *pRejoin->pControl);
    if (!check.rejoined.empty()) {
        // Only joined bytes that decode whole are taken.
        check.eStatus = FIND_COMPLETE;
        check.nDamagedFrom = 0;
    }
    return check;
}

// The windows and decoders are set aside first: 64 MiB with 4 threads leaves 64 - 4 * 2.25 = 55
// MiB for the budget. The inner minimum makes the result zero, not a wrapped number, when the
// threads' share is larger than nMemoryBytes.
CFindChecker::CFindChecker(BlockDevice& device, unsigned nThreads, CRunControl& control, size_t nMemoryBytes,
                           CChunkStore* pStore)
    : m_device(device), m_control(control), m_pStore(pStore),
      m_budget(nMemoryBytes -
               std::min(nMemoryBytes, std::max(nThreads, 1u) *
                                          (CHECK_MEMORY::kWindowBytes + CHECK_MEMORY::kDecoderBytes))) {
    if (m_pStore) {
        m_budget.SetReclaim([pStore = m_pStore](size_t nBytes) { return pStore->Reclaim(nBytes); });
        m_pStore->UseBudget(&m_budget);
    }
    for (unsigned i = 0; i < std::max(nThreads, 1u); ++i)
        m_threads.emplace_back([this] { Run(); });
}

// Queued jobs are dropped without a result, and running checks are waited for. Only then does the
// store let go of the budget, which is a member and still alive here to take the bytes back.
CFindChecker::~CFindChecker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.clear();
        m_nHeldBytes = 0;
        m_bQuit = true;
    }
    m_cvWork.notify_all();
    for (auto& t : m_threads)
        t.join();
    if (m_pStore)
        m_pStore->UseBudget(nullptr);
}

void CFindChecker::Submit(const FoundImage& image, int nFind, FIND_STATUS eParsed, uint64_t nParsedDamage,
                          std::vector<uint8_t> bytes, std::optional<CLUSTER_GRID> rejoinGrid) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_nHeldBytes + bytes.size() > kMaxHeldBytes)
            bytes = {};
        m_nHeldBytes += bytes.size();
        // Job and start go in under one lock, so LowestJpegStart never overlooks a queued JPEG.
        m_jobs.push_back({image, nFind, eParsed, nParsedDamage, std::move(bytes), rejoinGrid});
        if (image.eType == FIND_JPEG)
            m_jpegStarts.insert(image.nStart);
    }
    m_cvWork.notify_one();
}

uint64_t CFindChecker::LowestJpegStart() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_jpegStarts.empty() ? UINT64_MAX : *m_jpegStarts.begin();
}

std::vector<FIND_CHECK> CFindChecker::TakeDone() {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<FIND_CHECK> done;
    done.swap(m_done);
    return done;
}

std::vector<FIND_CHECK> CFindChecker::Drain(bool bDropPending) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (bDropPending) {
        // Dropped finds still get a result, and it is unchecked even where the parse had reached a
        // verdict.
        for (const JOB& job : m_jobs)
            m_done.push_back({job.nFind, FIND_UNCHECKED, 0, {}, 0});
        // Erased through an iterator, since erasing by value would also remove the starts of other
        // finds at the same offset.
        for (const JOB& job : m_jobs)
            if (job.image.eType == FIND_JPEG)
                m_jpegStarts.erase(m_jpegStarts.find(job.image.nStart));
        m_jobs.clear();
        m_nHeldBytes = 0;
    }
    // An empty queue is not enough: Run takes a job out before checking it, and counts it in
    // m_nRunning under the same lock.
    m_cvDone.wait(lock, [&] { return m_jobs.empty() && m_nRunning == 0; });
    std::vector<FIND_CHECK> done;
    done.swap(m_done);
    return done;
}

void CFindChecker::Run() {
    // The window is the thread's own from its first find to its last.
    CHECK_MEMORY memory;
    memory.pBudget = &m_budget;
    memory.pStore = m_pStore;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_cvWork.wait(lock, [&] { return m_bQuit || !m_jobs.empty(); });
        if (m_bQuit)
            return;
        JOB job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_nHeldBytes -= job.bytes.size();
        ++m_nRunning;
        lock.unlock();
        std::optional<REJOIN_SETUP> rejoin;
        if (job.rejoinGrid)
            rejoin = REJOIN_SETUP{*job.rejoinGrid, &m_control};
        FIND_CHECK check = CheckFind(m_device, job.image, job.nFind, job.eParsed, job.nParsedDamage,
                                     job.bytes, rejoin ? &*rejoin : nullptr, memory);
        lock.lock();
        --m_nRunning;
        if (job.image.eType == FIND_JPEG)
            m_jpegStarts.erase(m_jpegStarts.find(job.image.nStart));
        // Stored in the same locked stretch that lowers m_nRunning, so that Drain cannot wake
        // between the two and miss this result.
        m_done.push_back(std::move(check));
        m_cvDone.notify_all();
    }
}
