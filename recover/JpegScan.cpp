#include "recover/JpegScan.h"

#include "recover/ExifName.h"
#include "recover/FileSystemPass.h"
#include "recover/FindCheck.h"
#include "recover/FormatParse.h"
#include "recover/JpegWalk.h"
#include "recover/PhotoNames.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

bool MatchesSignature(const ScanParams& params, const uint8_t* pSector, uint32_t nSectorBytes) {
    int nBits = params.nSignatureBits;
    if (nBits <= 0 || nBits > 64)
        return false;
    uint32_t nBytes = static_cast<uint32_t>(nBits + 7) / 8;
    if (nBytes > nSectorBytes)
        return false;
    for (uint32_t i = 0; i < nBytes; ++i) {
        uint8_t byMask = 0xFF;
        if (i == nBytes - 1 && nBits % 8 != 0)
            byMask = static_cast<uint8_t>(0xFF << (8 - nBits % 8));
        if ((pSector[i] & byMask) != params.bySignature[i])
            return false;
    }
    return true;
}

// A check thread decodes about 90 MB/s of photos, so a few of them keep pace with a fast USB
// disk; more than 8 would only hold more photos in memory.
unsigned ScanCheckThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

namespace {

// Bytes kept of a carved JPEG while it is walked: its Exif segment is read from them, and a
// photo no longer than this goes to its check with them. A longer one is read again by the
// check, so that waiting checks do not hold much memory.
constexpr size_t kKeptBytes = 8u << 20;

// The search through the chunks: signatures at sector starts (or at every byte in a deep scan),
// a JPEG followed by its walk across chunks, any other kind sized by its parser. After a find
// the search goes on past its end, so nothing inside a file (an Exif thumbnail, a RAW's
// preview) becomes a find of its own. Positions inside photos already found through the file
// system are passed over. Carved JPEGs are named from their Exif data where it has a date; their
// checks piece together one that stops decoding with its continuation when one is found.
class CFindScan {
  public:
    CFindScan(const ScanParams& params, CScanReceiver& receiver, BlockDevice& device, uint64_t nDiskBytes,
              CFindChecker& checker)
        : m_params(params), m_receiver(receiver), m_device(device), m_nDiskBytes(nDiskBytes),
          m_checker(checker), m_nFamilies(FamiliesOf(params.nTypes)) {}

    CPhotoNames& Names() { return m_names; }
    // Positions inside these runs belong to photos already found through the file system.
    void SetClaimed(std::vector<FS_EXTENT> claimed) { m_claimed = std::move(claimed); }
    // Where the card's clusters lie, for rejoining photos; the first volume holding a photo's
    // start gives its grid, else 4 KiB steps from the start of the disk.
    void SetVolumes(std::vector<FS_VOLUME> volumes) { m_volumes = std::move(volumes); }
    // A photo found through the file system: reported and checked like a carved one.
    void ReportListed(FoundImage image) {
        image.eType = FIND_JPEG;
        int nFind = m_nFind++;
        m_checker.Submit(image, nFind, FIND_UNCHECKED, 0);
        m_receiver.OnImageFound(std::move(image));
        DeliverChecks(m_checker.TakeDone());
    }

    void DeliverChecks(std::vector<FIND_CHECK> checks) {
        for (const FIND_CHECK& c : checks)
            m_receiver.OnImageChecked(c);
    }

    void Report(uint64_t nStart, uint64_t nSize, FIND_TYPE eType, FIND_STATUS eParsed, uint64_t nDamage) {
        FoundImage image;
        image.nStart = nStart;
        image.nEnd = nStart + nSize;
        image.eType = eType;
        char szName[32];
        std::snprintf(szName, sizeof szName, "IMG_%d.%s", m_nFind, FindTypeExtension(eType));
        image.szDevice = m_params.szDevice;
        std::vector<uint8_t> bytes;
        std::optional<CLUSTER_GRID> rejoinGrid;
        if (eType == FIND_JPEG) {
            NameJpeg(image, szName);
            if (m_data.size() == image.Size())
                bytes = std::move(m_data);
            m_data.clear();
            if (m_params.bRejoinFragments)
                rejoinGrid = GridAt(image.nStart);
        } else {
            image.szName = m_names.Claim(szName);
            // A find that lies in the chunk in hand goes to its check as a copy: no second read.
            if (eType == FIND_PNG && nStart >= m_nChunkOffset && image.nEnd <= m_nChunkOffset + m_nChunkBytes)
                bytes.assign(m_pChunk + (nStart - m_nChunkOffset), m_pChunk + (image.nEnd - m_nChunkOffset));
        }
        int nFind = m_nFind++;
        m_checker.Submit(image, nFind, eParsed, nDamage, std::move(bytes), rejoinGrid);
        m_receiver.OnImageFound(std::move(image));
        DeliverChecks(m_checker.TakeDone());
    }
    void ReportJpeg() {
        m_bOpen = false;
        Report(m_nStart, m_walk.nImageLength, FIND_JPEG, FIND_UNCHECKED, 0);
    }

    // Looks for finds in one chunk read at byte offset nOffset.
    void ScanChunk(const uint8_t* pChunk, uint64_t nOffset, size_t nBytes, uint32_t nSectorBytes) {
        m_pChunk = pChunk;
        m_nChunkOffset = nOffset;
        m_nChunkBytes = nBytes;
        const size_t nStep = m_params.bDeep ? 1 : nSectorBytes;
        // The first position to test at or after nRel (counted from the chunk's start).
        auto Next = [nStep](uint64_t nRel) {
            return static_cast<size_t>((nRel + nStep - 1) / nStep * nStep);
        };
        size_t q = 0;
        size_t nConsumed = 0;
        if (m_bOpen) {
            if (m_data.size() < kKeptBytes)
                m_data.insert(m_data.end(), pChunk, pChunk + std::min(kKeptBytes - m_data.size(), nBytes));
            switch (WalkJpeg(m_walk, pChunk, nBytes, nConsumed)) {
            case WALK_MORE:
                return;
            case WALK_END:
                ReportJpeg();
                q = Next(nConsumed);
                break;
            case WALK_BROKEN:
                // The broken image began in an earlier chunk, so every sector of this one may
                // still start a photo, the first included (often the very one that cut it).
                ReportJpeg();
                q = 0;
                break;
            }
        } else if (m_nResumeAt > nOffset) {
            uint64_t nRel = m_nResumeAt - nOffset;
            if (nRel >= nBytes)
                return;
            q = Next(nRel);
        }
        while (q < nBytes) {
            if (m_params.bDeep) {
                q = NextCandidate(pChunk, q, nBytes);
                if (q >= nBytes)
                    break;
            }
            if (!m_claimed.empty() && IsClaimed(m_claimed, nOffset + q)) {
                q += nStep;
                continue;
            }
            const uint8_t* p = pChunk + q;
            SIGNATURE_FAMILY eFamily = Identify(p, nBytes - q, nOffset + q);
            if (eFamily == SIG_NONE) {
                q += nStep;
                continue;
            }
            if (eFamily == SIG_JPEG) {
                m_nStart = nOffset + q;
                m_data.assign(p, p + std::min(kKeptBytes, nBytes - q));
                m_walk.Reset();
                m_bOpen = true;
                switch (WalkJpeg(m_walk, p, nBytes - q, nConsumed)) {
                case WALK_MORE:
                    return;
                case WALK_END:
                    ReportJpeg();
                    q = Next(q + nConsumed);
                    break;
                case WALK_BROKEN:
                    ReportJpeg();
                    q += nStep;
                    break;
                }
                continue;
            }
            CFindBytes bytes(p, nBytes - q, &m_device, nOffset + q, m_nDiskBytes);
            PARSED_FIND f = ParseFamily(eFamily, bytes);
            if (!f.bFound || f.nSize == 0) {
                q += nStep;
                continue;
            }
            // A kind not asked for is passed over whole all the same: what it holds is its own.
            if (m_params.nTypes & FindTypeBit(f.eType))
                Report(nOffset + q, f.nSize, f.eType, f.bComplete ? FIND_COMPLETE : FIND_DAMAGED,
                       f.nDamagedFrom);
            uint64_t nEndRel = q + f.nSize;
            if (nEndRel >= nBytes) {
                m_nResumeAt = nOffset + nEndRel;
                return;
            }
            q = Next(nEndRel);
        }
    }

  private:
    CLUSTER_GRID GridAt(uint64_t nOffset) const {
        for (const auto& v : m_volumes)
            if (nOffset >= v.nDataOffset && nOffset < v.nDataOffset + v.nClusters * v.nClusterBytes)
                return {v.nDataOffset, v.nClusterBytes};
        return {};
    }

    // Names a carved JPEG from its Exif date taken and camera model, else szNumbered.
    void NameJpeg(FoundImage& image, const char* szNumbered) {
        if (m_data.size() > image.Size())
            m_data.resize(static_cast<size_t>(image.Size()));
        EXIF_NAMING exif;
        std::string strExifName;
        if (m_params.bNameFromExif && ReadExifNaming(m_data.data(), m_data.size(), exif))
            strExifName = ExifPhotoName(exif);
        if (!strExifName.empty()) {
            image.szName = m_names.Claim(strExifName);
            image.eNameSource = NAME_EXIF;
            image.bHasModified = ExifTakenToUnix(exif.strTaken, image.nModified);
        } else {
            image.szName = m_names.Claim(szNumbered);
        }
    }

    // The family whose signature starts at p (nLeft bytes of the chunk from there), among the
    // families asked for. Near the chunk's end the signature's bytes are read from the disk.
    SIGNATURE_FAMILY Identify(const uint8_t* p, size_t nLeft, uint64_t nAt) {
        uint8_t head[kSignatureBytes] = {};
        if (nLeft < kSignatureBytes) {
            CFindBytes bytes(p, nLeft, &m_device, nAt, m_nDiskBytes);
            size_t nHave = static_cast<size_t>(std::min<uint64_t>(kSignatureBytes, bytes.Limit()));
            if (!bytes.Read(0, head, nHave))
                std::memcpy(head, p, nLeft);
            p = head;
        }
        if ((m_nFamilies & FamilyBit(SIG_JPEG)) && MatchesSignature(m_params, p, kSignatureBytes))
            return SIG_JPEG;
        if (m_nFamilies == FamilyBit(SIG_JPEG))
            return SIG_NONE;
        SIGNATURE_FAMILY e = IdentifySignature(p);
        return (m_nFamilies & FamilyBit(e)) ? e : SIG_NONE;
    }

    // A deep scan's next position at or after q whose first byte may start a signature: FF for
    // the JPEG, the first byte of the others, or 'f' four bytes on for an ISO 'ftyp' box.
    size_t NextCandidate(const uint8_t* pChunk, size_t q, size_t nBytes) const {
        if (m_nFamilies == FamilyBit(SIG_JPEG)) {
            const void* pFF = std::memchr(pChunk + q, m_params.bySignature[0], nBytes - q);
            return pFF ? static_cast<size_t>(static_cast<const uint8_t*>(pFF) - pChunk) : nBytes;
        }
        static const std::array<bool, 256> kFirst = [] {
            std::array<bool, 256> a{};
            for (int by : {0xFF, 0x89, int('I'), int('M'), int('F'), int('R')})
                a[by] = true;
            return a;
        }();
        const bool bIso = (m_nFamilies & FamilyBit(SIG_ISO)) != 0;
        for (; q < nBytes; ++q)
            if (kFirst[pChunk[q]] || (bIso && (q + 4 >= nBytes || pChunk[q + 4] == 'f')))
                return q;
        return nBytes;
    }

    const ScanParams& m_params;
    CScanReceiver& m_receiver;
    BlockDevice& m_device;
    uint64_t m_nDiskBytes;
    CFindChecker& m_checker;
    uint32_t m_nFamilies;
    JpegWalkState m_walk;
    bool m_bOpen = false;
    uint64_t m_nStart = 0;
    uint64_t m_nResumeAt = 0; // a find ran past the chunk: the search goes on from here
    int m_nFind = 0;          // finds reported so far, listed ones included: the next find's number
    CPhotoNames m_names;
    std::vector<FS_EXTENT> m_claimed;
    std::vector<uint8_t> m_data; // the open JPEG's bytes so far (at most kKeptBytes)
    std::vector<FS_VOLUME> m_volumes;
    const uint8_t* m_pChunk = nullptr; // the chunk being searched
    uint64_t m_nChunkOffset = 0;
    size_t m_nChunkBytes = 0;
};

// Reads the disk's chunks in order on its own thread, a few ahead of the search, so that the
// disk never waits for the walk. Chunk i lands in slot i % kSlots and stays there until the
// search releases it. Chunks are read kChunksPerRead at a time: handing each chunk from one
// thread to the other on its own costs a fast disk a fifth of its speed. A group whose read
// fails is read again chunk by chunk, so the search gets as far as the disk can be read.
class CReadAhead {
  public:
    static constexpr uint64_t kChunksPerRead = 4;
    static constexpr uint64_t kSlots = 2 * kChunksPerRead;

    CReadAhead(BlockDevice& device, uint64_t nDiskBytes, size_t nChunkBytes)
        : m_device(device), m_nDiskBytes(nDiskBytes), m_nChunkBytes(nChunkBytes),
          m_slots(nChunkBytes * kSlots) {
        m_thread = std::thread([this] { Run(); });
    }
    ~CReadAhead() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bQuit = true;
        }
        m_cv.notify_all();
        m_thread.join();
    }

    size_t ChunkBytes(uint64_t i) const {
        return static_cast<size_t>(std::min<uint64_t>(m_nChunkBytes, m_nDiskBytes - i * m_nChunkBytes));
    }
    // Chunk i once it has been read, or null when its read failed.
    const uint8_t* Get(uint64_t i) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_cv.wait(lock, [&] { return m_nRead > i || m_bFailed; });
        return m_nRead > i ? Slot(i) : nullptr;
    }
    // The search is done with chunk i; its slot may be read into again.
    void Release(uint64_t i) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_nReleased = i + 1;
        }
        m_cv.notify_all();
    }

  private:
    uint8_t* Slot(uint64_t i) { return m_slots.data() + i % kSlots * m_nChunkBytes; }

    // Reads chunks [i, i + n), which lie in consecutive slots; how many of them, from the first,
    // were read whole.
    uint64_t ReadGroup(uint64_t i, uint64_t n) {
        const uint64_t nOffset = i * m_nChunkBytes;
        const uint64_t nBytes = std::min<uint64_t>(n * m_nChunkBytes, m_nDiskBytes - nOffset);
        if (m_device.Read(nOffset, Slot(i), nBytes).Complete(nBytes))
            return n;
        uint64_t nGood = 0;
        while (nGood < n && m_device.Read((i + nGood) * m_nChunkBytes, Slot(i + nGood), ChunkBytes(i + nGood))
                                .Complete(ChunkBytes(i + nGood)))
            ++nGood;
        return nGood;
    }

    void Run() {
        const uint64_t nChunks = (m_nDiskBytes + m_nChunkBytes - 1) / m_nChunkBytes;
        // Groups start at multiples of kChunksPerRead, so a group never wraps round the slots.
        for (uint64_t i = 0; i < nChunks; i += kChunksPerRead) {
            const uint64_t n = std::min(kChunksPerRead, nChunks - i);
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [&] { return m_bQuit || i + n <= m_nReleased + kSlots; });
                if (m_bQuit)
                    return;
            }
            const uint64_t nGood = ReadGroup(i, n);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_nRead = i + nGood;
                m_bFailed = nGood < n;
            }
            m_cv.notify_all();
            if (nGood < n)
                return;
        }
    }

    BlockDevice& m_device;
    uint64_t m_nDiskBytes;
    size_t m_nChunkBytes;
    AlignedBuffer m_slots; // kSlots chunks, one after the other
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_nRead = 0;     // chunks read so far
    uint64_t m_nReleased = 0; // chunks the search is done with
    bool m_bFailed = false;
    bool m_bQuit = false;
    std::thread m_thread;
};

} // namespace

int ScanThreadProc(const ScanParams& params, BlockDevice& device, CScanReceiver& receiver,
                   CRunControl& control) {
    RUN_PROGRESS& progress = control.Progress();
    uint32_t nSectorBytes = device.SectorSize();
    if (nSectorBytes == 0) {
        receiver.OnScanAborted();
        return 0;
    }
    // The whole disk in whole sectors, including what lies after the last full chunk.
    uint64_t nDiskBytes = device.Size() / nSectorBytes * nSectorBytes;
    size_t nChunkBytes = size_t(nSectorBytes) * kScanChunkSectors;
    CFindChecker checker(device, ScanCheckThreads(), control);
    CFindScan scan(params, receiver, device, nDiskBytes, checker);
    if (params.bFileSystemFirst) {
        FS_PHOTOS photos = FindFileSystemPhotos(params, device, control, scan.Names());
        if (control.StopRequested()) {
            receiver.OnScanAborted();
            return 0;
        }
        for (auto& image : photos.images)
            scan.ReportListed(std::move(image));
        scan.SetClaimed(std::move(photos.claimed));
        scan.SetVolumes(std::move(photos.volumes));
    }
    CReadAhead reader(device, nDiskBytes, nChunkBytes);
    for (uint64_t i = 0, nOffset = 0; nOffset < nDiskBytes; ++i, nOffset += nChunkBytes) {
        if (control.StopRequested()) {
            scan.DeliverChecks(checker.Drain(true));
            receiver.OnScanAborted();
            return 0;
        }
        const uint8_t* pChunk = reader.Get(i);
        if (!pChunk) {
            scan.DeliverChecks(checker.Drain(true));
            receiver.OnScanAborted();
            return 0;
        }
        progress.nPosition = nOffset;
        progress.nPercent = static_cast<int>(nOffset * 100 / nDiskBytes);
        scan.ScanChunk(pChunk, nOffset, reader.ChunkBytes(i), nSectorBytes);
        reader.Release(i);
        scan.DeliverChecks(checker.TakeDone());
    }
    // An image still open at the end of the disk has no end and is not reported.
    scan.DeliverChecks(checker.Drain(false));
    receiver.OnScanFinished();
    return 0;
}
