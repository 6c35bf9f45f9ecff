#include "recover/JpegScan.h"

#include "recover/ExifName.h"
#include "recover/FileSystemPass.h"
#include "recover/JpegRejoin.h"
#include "recover/JpegWalk.h"
#include "recover/PhotoNames.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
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

namespace {

// Bytes kept of a carved image while it is walked: its Exif segment is read from them, and a
// photo no longer than this is decoded to see whether it needs rejoining.
constexpr size_t kKeptBytes = 32u << 20;

class CJpegScan {
  public:
    CJpegScan(const ScanParams& params, CScanReceiver& receiver) : m_params(params), m_receiver(receiver) {}

    CPhotoNames& Names() { return m_names; }
    // Sectors inside these runs belong to photos already found through the file system.
    void SetClaimed(std::vector<FS_EXTENT> claimed) { m_claimed = std::move(claimed); }
    // Where the card's clusters lie, for rejoining photos; the first volume holding a photo's
    // start gives its grid, else 4 KiB steps from the start of the disk.
    void SetVolumes(std::vector<FS_VOLUME> volumes) { m_volumes = std::move(volumes); }
    // Reads beside the chunk stream, for rejoining; none: photos are not rejoined.
    void SetRejoin(DiskReader fnRead, CRunControl* pControl) {
        m_fnRead = std::move(fnRead);
        m_pControl = pControl;
    }

    CLUSTER_GRID GridAt(uint64_t nOffset) const {
        for (const auto& v : m_volumes)
            if (nOffset >= v.nDataOffset && nOffset < v.nDataOffset + v.nClusters * v.nClusterBytes)
                return {v.nDataOffset, v.nClusterBytes};
        return {};
    }

    void Report() {
        FoundImage image;
        image.nStart = m_nStart;
        image.nEnd = m_nStart + m_walk.nImageLength;
        char szName[32];
        std::snprintf(szName, sizeof szName, "IMG_%d.JPG", m_nFound++);
        EXIF_NAMING exif;
        std::string strExifName;
        if (m_data.size() > m_walk.nImageLength)
            m_data.resize(static_cast<size_t>(m_walk.nImageLength));
        if (m_params.bNameFromExif && ReadExifNaming(m_data.data(), m_data.size(), exif))
            strExifName = ExifPhotoName(exif);
        if (!strExifName.empty()) {
            image.szName = m_names.Claim(strExifName);
            image.eNameSource = NAME_EXIF;
            image.bHasModified = ExifTakenToUnix(exif.strTaken, image.nModified);
        } else {
            image.szName = m_names.Claim(szName);
        }
        image.szDevice = m_params.szDevice;
        m_bOpen = false;
        if (m_fnRead && m_data.size() == m_walk.nImageLength)
            RejoinJpeg(image, m_data, GridAt(image.nStart), m_fnRead, *m_pControl);
        m_receiver.OnImageFound(std::move(image));
    }

    // Looks for images in one chunk read at byte offset nOffset.
    void ScanChunk(const uint8_t* pChunk, uint64_t nOffset, size_t nBytes, uint32_t nSectorBytes) {
        size_t nSectors = nBytes / nSectorBytes;
        size_t s = 0;
        size_t nConsumed = 0;
        if (m_bOpen) {
            if (m_data.size() < kKeptBytes)
                m_data.insert(m_data.end(), pChunk, pChunk + std::min(kKeptBytes - m_data.size(), nBytes));
            switch (WalkJpeg(m_walk, pChunk, nBytes, nConsumed)) {
            case WALK_MORE:
                return;
            case WALK_END:
                Report();
                s = (nConsumed + nSectorBytes - 1) / nSectorBytes;
                break;
            case WALK_BROKEN:
                // The broken image began in an earlier chunk, so every sector of this one may
                // still start a photo, the first included (often the very one that cut it).
                Report();
                s = 0;
                break;
            }
        }
        while (s < nSectors) {
            const uint8_t* pSector = pChunk + s * nSectorBytes;
            if (!MatchesSignature(m_params, pSector, nSectorBytes) ||
                (!m_claimed.empty() && IsClaimed(m_claimed, nOffset + uint64_t(s) * nSectorBytes))) {
                ++s;
                continue;
            }
            m_nStart = nOffset + uint64_t(s) * nSectorBytes;
            m_data.assign(pSector, pSector + std::min(kKeptBytes, nBytes - s * nSectorBytes));
            m_walk.Reset();
            m_bOpen = true;
            switch (WalkJpeg(m_walk, pSector, nBytes - s * nSectorBytes, nConsumed)) {
            case WALK_MORE:
                return;
            case WALK_END:
                Report();
                s += (nConsumed + nSectorBytes - 1) / nSectorBytes;
                break;
            case WALK_BROKEN:
                Report();
                ++s;
                break;
            }
        }
    }

  private:
    const ScanParams& m_params;
    CScanReceiver& m_receiver;
    JpegWalkState m_walk;
    bool m_bOpen = false;
    uint64_t m_nStart = 0;
    int m_nFound = 0;
    CPhotoNames m_names;
    std::vector<FS_EXTENT> m_claimed;
    std::vector<uint8_t> m_data; // the open image's bytes so far (at most kKeptBytes)
    std::vector<FS_VOLUME> m_volumes;
    DiskReader m_fnRead;
    CRunControl* m_pControl = nullptr;
};

// Reads the disk's chunks in order on its own thread, a few ahead of the search, so that the
// disk never waits for the walk. Chunk i lands in slot i % kSlots and stays there until the
// search releases it.
class CReadAhead {
  public:
    static constexpr uint64_t kSlots = 4;

    CReadAhead(BlockDevice& device, uint64_t nDiskBytes, size_t nChunkBytes)
        : m_device(device), m_nDiskBytes(nDiskBytes), m_nChunkBytes(nChunkBytes) {
        for (auto& slot : m_slots)
            slot = AlignedBuffer(nChunkBytes);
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
        return m_nRead > i ? m_slots[i % kSlots].data() : nullptr;
    }
    // nBytes at nOffset read between two of the chunk reads, so that the device never serves
    // two requests at once; shorter at the end of the disk.
    bool ReadAside(uint64_t nOffset, size_t nBytes, std::vector<uint8_t>& out) {
        std::lock_guard<std::mutex> lock(m_ioMutex);
        uint64_t nDisk = m_device.Size();
        if (nOffset >= nDisk)
            return false;
        return ReadDiskBytes(m_device, nOffset,
                             static_cast<size_t>(std::min<uint64_t>(nBytes, nDisk - nOffset)), out);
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
    void Run() {
        uint64_t nChunks = (m_nDiskBytes + m_nChunkBytes - 1) / m_nChunkBytes;
        for (uint64_t i = 0; i < nChunks; ++i) {
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [&] { return m_bQuit || i < m_nReleased + kSlots; });
                if (m_bQuit)
                    return;
            }
            size_t nBytes = ChunkBytes(i);
            bool bComplete = false;
            {
                std::lock_guard<std::mutex> io(m_ioMutex);
                bComplete =
                    m_device.Read(i * m_nChunkBytes, m_slots[i % kSlots].data(), nBytes).Complete(nBytes);
            }
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                if (bComplete)
                    m_nRead = i + 1;
                else
                    m_bFailed = true;
            }
            m_cv.notify_all();
            if (!bComplete)
                return;
        }
    }

    BlockDevice& m_device;
    uint64_t m_nDiskBytes;
    size_t m_nChunkBytes;
    AlignedBuffer m_slots[kSlots];
    std::mutex m_mutex;
    std::mutex m_ioMutex; // held around every use of the device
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
    CJpegScan scan(params, receiver);
    if (params.bFileSystemFirst) {
        FS_PHOTOS photos = FindFileSystemPhotos(params, device, control, scan.Names());
        if (control.StopRequested()) {
            receiver.OnScanAborted();
            return 0;
        }
        for (auto& image : photos.images)
            receiver.OnImageFound(std::move(image));
        scan.SetClaimed(std::move(photos.claimed));
        scan.SetVolumes(std::move(photos.volumes));
    }
    CReadAhead reader(device, nDiskBytes, nChunkBytes);
    if (params.bRejoinFragments)
        scan.SetRejoin(
            [&reader](uint64_t nOffset, size_t nBytes, std::vector<uint8_t>& out) {
                return reader.ReadAside(nOffset, nBytes, out);
            },
            &control);
    for (uint64_t i = 0, nOffset = 0; nOffset < nDiskBytes; ++i, nOffset += nChunkBytes) {
        if (control.StopRequested()) {
            receiver.OnScanAborted();
            return 0;
        }
        const uint8_t* pChunk = reader.Get(i);
        if (!pChunk) {
            receiver.OnScanAborted();
            return 0;
        }
        progress.nPosition = nOffset;
        progress.nPercent = static_cast<int>(nOffset * 100 / nDiskBytes);
        scan.ScanChunk(pChunk, nOffset, reader.ChunkBytes(i), nSectorBytes);
        reader.Release(i);
    }
    // An image still open at the end of the disk has no end and is not reported.
    receiver.OnScanFinished();
    return 0;
}
