#include "recover/FindCheck.h"

#include "recover/FormatParse.h"
#include "recover/FsListing.h"

#include <algorithm>

namespace {

// Larger finds are not read whole into memory for a check; they keep their parse's status.
constexpr uint64_t kMaxCheckedBytes = 256ull << 20;

// Bytes the jobs waiting for a check may hold at most; beyond, a job reads its find again, so
// that a scan far ahead of its checks does not fill the memory.
constexpr size_t kMaxHeldBytes = 64u << 20;

} // namespace

FIND_CHECK CheckFind(BlockDevice& device, const FoundImage& image, int nFind, FIND_STATUS eParsed,
                     uint64_t nParsedDamage, const std::vector<uint8_t>& held, const REJOIN_SETUP* pRejoin) {
    FIND_CHECK check{nFind, eParsed, nParsedDamage, {}, 0};
    const bool bHeld = held.size() == image.Size();
    if (image.eType == FIND_PNG) {
        CFindBytes bytes = bHeld ? CFindBytes(held.data(), held.size(), nullptr, 0, held.size())
                                 : CFindBytes(nullptr, 0, &device, image.nStart, image.nEnd);
        PARSED_FIND f = CheckPngCrcs(bytes);
        check.eStatus = f.bComplete ? FIND_COMPLETE : FIND_DAMAGED;
        check.nDamagedFrom = f.bComplete ? 0 : f.nDamagedFrom;
        return check;
    }
    if (image.eType != FIND_JPEG || image.Size() > kMaxCheckedBytes)
        return check;
    // The JPEG's bytes: held, or read piece by piece (one piece unless it lies scattered).
    std::vector<uint8_t> read;
    if (!bHeld) {
        std::vector<uint8_t> piece;
        for (const IMAGE_EXTENT& e : image.Pieces()) {
            if (!ReadDiskBytes(device, e.nOffset, static_cast<size_t>(e.nLength), piece)) {
                check.eStatus = FIND_UNCHECKED;
                return check;
            }
            if (read.empty())
                read.swap(piece);
            else
                read.insert(read.end(), piece.begin(), piece.end());
        }
    }
    const uint8_t* pData = bHeld ? held.data() : read.data();
    const size_t nBytes = static_cast<size_t>(image.Size());
    JPEG_DECODE decode = DecodeJpeg(pData, nBytes);
    check.eStatus = decode.bWhole ? FIND_COMPLETE : FIND_DAMAGED;
    check.nDamagedFrom = decode.bWhole ? 0 : decode.nFirstBad;
    if (decode.bWhole || !pRejoin || !image.extents.empty())
        return check;
    auto readAfter = [&device](uint64_t nOffset, size_t nWant, std::vector<uint8_t>& out) {
        uint64_t nDisk = device.Size();
        return nOffset < nDisk &&
               ReadDiskBytes(device, nOffset, static_cast<size_t>(std::min<uint64_t>(nWant, nDisk - nOffset)),
                             out);
    };
    check.rejoined =
        RejoinJpeg(image.nStart, pData, nBytes, decode, pRejoin->grid, readAfter, *pRejoin->pControl);
    if (!check.rejoined.empty()) {
        // Only joined bytes that decode whole are taken.
        check.eStatus = FIND_COMPLETE;
        check.nDamagedFrom = 0;
    }
    return check;
}

CFindChecker::CFindChecker(BlockDevice& device, unsigned nThreads, CRunControl& control)
    : m_device(device), m_control(control) {
    for (unsigned i = 0; i < std::max(nThreads, 1u); ++i)
        m_threads.emplace_back([this] { Run(); });
}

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
}

void CFindChecker::Submit(const FoundImage& image, int nFind, FIND_STATUS eParsed, uint64_t nParsedDamage,
                          std::vector<uint8_t> bytes, std::optional<CLUSTER_GRID> rejoinGrid) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_nHeldBytes + bytes.size() > kMaxHeldBytes)
            bytes = {};
        m_nHeldBytes += bytes.size();
        m_jobs.push_back({image, nFind, eParsed, nParsedDamage, std::move(bytes), rejoinGrid});
    }
    m_cvWork.notify_one();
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
        for (const JOB& job : m_jobs)
            m_done.push_back({job.nFind, FIND_UNCHECKED, 0, {}, 0});
        m_jobs.clear();
        m_nHeldBytes = 0;
    }
    m_cvDone.wait(lock, [&] { return m_jobs.empty() && m_nRunning == 0; });
    std::vector<FIND_CHECK> done;
    done.swap(m_done);
    return done;
}

void CFindChecker::Run() {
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
                                     job.bytes, rejoin ? &*rejoin : nullptr);
        lock.lock();
        --m_nRunning;
        m_done.push_back(std::move(check));
        m_cvDone.notify_all();
    }
}
