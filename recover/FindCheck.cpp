#include "recover/FindCheck.h"

#include "recover/FormatParse.h"
#include "recover/FsListing.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <jpeglib.h>

namespace {

// Larger finds are not read whole into memory for a check; they keep their parse's status.
constexpr uint64_t kMaxCheckedBytes = 256ull << 20;

struct JPEG_ERRORS {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    const uint8_t* pData = nullptr;
    size_t nBytes = 0;
    bool bDamaged = false;
    uint64_t nAt = 0;
};

// Where the decoder stands in the data. When the data has run out, libjpeg's memory source
// points at a fake end marker of its own.
uint64_t DecoderPosition(j_common_ptr pInfo, const JPEG_ERRORS& e) {
    const uint8_t* p = reinterpret_cast<j_decompress_ptr>(pInfo)->src->next_input_byte;
    if (p >= e.pData && p <= e.pData + e.nBytes)
        return static_cast<uint64_t>(p - e.pData);
    return e.nBytes;
}

void MarkDamage(j_common_ptr pInfo) {
    auto* e = reinterpret_cast<JPEG_ERRORS*>(pInfo->err);
    if (!e->bDamaged) {
        e->bDamaged = true;
        e->nAt = DecoderPosition(pInfo, *e);
    }
}

void OnJpegError(j_common_ptr pInfo) {
    MarkDamage(pInfo);
    std::longjmp(reinterpret_cast<JPEG_ERRORS*>(pInfo->err)->jump, 1);
}

// Level -1 is a warning: corrupt data the decoder went past. Higher levels are trace output.
void OnJpegMessage(j_common_ptr pInfo, int nLevel) {
    if (nLevel < 0)
        MarkDamage(pInfo);
}

} // namespace

FIND_STATUS CheckJpegBytes(const uint8_t* pData, size_t nBytes, uint64_t& nDamagedFrom) {
    jpeg_decompress_struct info{};
    JPEG_ERRORS errors;
    errors.pData = pData;
    errors.nBytes = nBytes;
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = OnJpegError;
    errors.mgr.emit_message = OnJpegMessage;
    jpeg_create_decompress(&info);
    if (setjmp(errors.jump) == 0) {
        jpeg_mem_src(&info, pData, static_cast<unsigned long>(nBytes));
        jpeg_read_header(&info, TRUE);
        // Every coefficient is still entropy-decoded; only the pixels are made small and fast.
        info.scale_num = 1;
        info.scale_denom = 8;
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&info);
        // The row lives in libjpeg's own pool, so a long jump leaves nothing of ours behind.
        JSAMPARRAY pRows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                     info.output_width * info.output_components, 1);
        while (info.output_scanline < info.output_height)
            jpeg_read_scanlines(&info, pRows, 1);
        jpeg_finish_decompress(&info);
    }
    jpeg_destroy_decompress(&info);
    nDamagedFrom = errors.bDamaged ? errors.nAt : 0;
    return errors.bDamaged ? FIND_DAMAGED : FIND_COMPLETE;
}

FIND_CHECK CheckFind(BlockDevice& device, const FoundImage& image, int nFind, FIND_STATUS eParsed,
                     uint64_t nParsedDamage, const std::vector<uint8_t>& held) {
    FIND_CHECK check{nFind, eParsed, nParsedDamage};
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
    if (bHeld) {
        check.eStatus = CheckJpegBytes(held.data(), held.size(), check.nDamagedFrom);
        return check;
    }
    if (!image.extents.empty()) {
        // Pieces apart on the disk (a scattered file, a rejoined photo): checked as joined.
        std::vector<uint8_t> joined;
        joined.reserve(static_cast<size_t>(image.Size()));
        std::vector<uint8_t> piece;
        for (const IMAGE_EXTENT& e : image.extents) {
            if (!ReadDiskBytes(device, e.nOffset, static_cast<size_t>(e.nLength), piece) ||
                piece.size() != e.nLength) {
                check.eStatus = FIND_UNCHECKED;
                return check;
            }
            joined.insert(joined.end(), piece.begin(), piece.end());
        }
        check.eStatus = CheckJpegBytes(joined.data(), joined.size(), check.nDamagedFrom);
        return check;
    }
    const uint32_t nSector = std::max<uint32_t>(device.SectorSize(), 1);
    uint64_t nFrom = image.nStart / nSector * nSector;
    uint64_t nTo = (image.nEnd + nSector - 1) / nSector * nSector;
    AlignedBuffer buffer(static_cast<size_t>(nTo - nFrom));
    IoResult r = device.Read(nFrom, buffer.data(), nTo - nFrom);
    if (r.nErrno != 0 || r.nDone < image.nEnd - nFrom) {
        check.eStatus = FIND_UNCHECKED;
        return check;
    }
    check.eStatus = CheckJpegBytes(buffer.data() + (image.nStart - nFrom), static_cast<size_t>(image.Size()),
                                   check.nDamagedFrom);
    return check;
}

CFindChecker::CFindChecker(BlockDevice& device, unsigned nThreads) : m_device(device) {
    for (unsigned i = 0; i < std::max(nThreads, 1u); ++i)
        m_threads.emplace_back([this] { Run(); });
}

CFindChecker::~CFindChecker() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.clear();
        m_bQuit = true;
    }
    m_cvWork.notify_all();
    for (auto& t : m_threads)
        t.join();
}

void CFindChecker::Submit(const FoundImage& image, int nFind, FIND_STATUS eParsed, uint64_t nParsedDamage,
                          std::vector<uint8_t> bytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_jobs.push_back({image, nFind, eParsed, nParsedDamage, std::move(bytes)});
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
            m_done.push_back({job.nFind, FIND_UNCHECKED, 0});
        m_jobs.clear();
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
        ++m_nRunning;
        lock.unlock();
        FIND_CHECK check =
            CheckFind(m_device, job.image, job.nFind, job.eParsed, job.nParsedDamage, job.bytes);
        lock.lock();
        --m_nRunning;
        m_done.push_back(check);
        m_cvDone.notify_all();
    }
}
