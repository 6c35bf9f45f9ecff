#include "recover/JpegScan.h"

#include "recover/ExifName.h"
#include "recover/FileSystemPass.h"
#include "recover/FindCheck.h"
#include "recover/FormatParse.h"
#include "recover/JpegWalk.h"
#include "recover/MediaRejoin.h"
#include "recover/PhotoNames.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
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

// A check thread gets through about 140 MB/s of photos, so a few of them keep pace with a fast
// USB disk; more than 8 would only take more of the memory the checks share.
unsigned ScanCheckThreads() {
    return std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

namespace {

// Bytes kept of a carved JPEG's header segments while it is walked, for its Exif name (an Exif
// segment is at most 64 KiB). Its check takes the photo from the chunks the scan still holds, or
// reads it: copying every photo on the scan's thread would slow the scan and fill the memory with
// photos waiting for their checks.
constexpr size_t kKeptBytes = 128u << 10;

// A find of the search, held until the finds around it settle whether it is one (see
// CFindScan). Numbered in the order of the search, which is that of their starts.
struct CANDIDATE {
    FoundImage image;             // its nEnd is not known while bOpen
    bool bOpen = false;           // a JPEG whose walk goes on
    bool bListed = false;         // from the card's directories: told at once, holds no other find
    bool bMustCheckWhole = false; // told only when its check finds it complete
    bool bPassedOver = false;     // its parse followed it whole: its bytes are not searched
    std::string strExifName;      // a carved JPEG's name from its Exif data, when it has one
    bool bChecked = false;
    FIND_CHECK check;        // with bChecked (nFind: the candidate's number)
    bool bDropped = false;   // not a find after all
    int nTold = -1;          // its number in the receiver's events, once told
    bool bDelivered = false; // its check was told
};

// The search through the chunks: signatures at sector starts (or at every byte in a deep scan),
// a JPEG confirmed by its header segments and followed by its walk across chunks, any other
// kind sized by its parser. The bytes inside a find are searched too, but for those of a find
// whose parse already followed it whole to its end (a video, a RAW: what it holds is its own) and
// the header segments of a JPEG (an Exif thumbnail, the TIFF header of Exif data). Whether a
// find inside another one is a find of its own is settled by the outer one's check: inside a
// find that checks whole it is part of it and dropped; inside one that does not, it is told,
// and when it checks whole the outer one is cut where it begins. Finds are told in the order of
// their starts, each once this is settled; a deep find off a sector start also waits for its own
// check and is dropped unless it checks whole (unless bKeepDamaged). Positions inside photos
// already found through the file system are passed over. Carved JPEGs are named from their Exif
// data where it has a date; their checks piece together one that stops decoding with its
// continuation when one is found.
class CFindScan {
  public:
    CFindScan(const ScanParams& params, CScanReceiver& receiver, BlockDevice& device, uint64_t nDiskBytes,
              CFindChecker& checker)
        : m_params(params), m_receiver(receiver), m_device(device), m_nDiskBytes(nDiskBytes),
          m_checker(checker), m_nFamilies(FamiliesOf(params.nTypes)),
          m_mayStart(FirstBytes(params, m_nFamilies)), m_bFifthF(m_nFamilies & ~FamilyBit(SIG_JPEG)) {}

    CPhotoNames& Names() { return m_names; }
    // Positions inside these runs belong to photos already found through the file system.
    void SetClaimed(std::vector<FS_EXTENT> claimed) { m_claimed = std::move(claimed); }
    // Where the card's clusters lie, for rejoining photos; the first volume holding a photo's
    // start gives its grid, else 4 KiB steps from the start of the disk.
    void SetVolumes(std::vector<FS_VOLUME> volumes) { m_volumes = std::move(volumes); }
    // A photo found through the file system: told at once and checked like a carved one.
    // Other kinds keep the status their parse gave, as carved ones do.
    void ReportListed(FoundImage image, LISTED_PARSE parse) {
        CANDIDATE& c = NewCandidate();
        c.image = std::move(image);
        c.bListed = true;
        m_checker.Submit(c.image, static_cast<int>(m_nNext - 1), parse.eParsed, parse.nParsedDamage,
                         std::move(parse.held));
        Settle();
    }

    // The lowest offset a check still to come may take bytes from: that of the JPEG being
    // walked, else where the search goes on.
    uint64_t LowestToCheck() const {
        return m_bOpen ? m_pending[static_cast<size_t>(m_nOpen - m_nFirst)].image.nStart : m_nFrontier;
    }

    // Takes in the checks done so far and tells what is settled.
    void Settle() { Settle(m_checker.TakeDone()); }

    // The search is over (bFinished: the whole disk searched; else stopped): a JPEG still open
    // has no end and is dropped; every other find is settled with the checks there are.
    void Finish(bool bFinished) {
        if (m_bOpen) {
            m_bOpen = false;
            At(m_nOpen).bOpen = false;
            At(m_nOpen).bDropped = true;
        }
        m_nFrontier = UINT64_MAX;
        Settle(m_checker.Drain(!bFinished));
    }

    // Looks for finds in one chunk read at byte offset nOffset.
    void ScanChunk(const uint8_t* pChunk, uint64_t nOffset, size_t nBytes, uint32_t nSectorBytes) {
        const size_t nStep = m_params.bDeep ? 1 : nSectorBytes;
        // The first position to test at or after nRel (counted from the chunk's start).
        auto Next = [nStep](uint64_t nRel) {
            return static_cast<size_t>((nRel + nStep - 1) / nStep * nStep);
        };
        size_t nConsumed = 0;
        if (m_bOpen) {
            if (m_data.size() < m_nKeep)
                m_data.insert(m_data.end(), pChunk, pChunk + std::min(m_nKeep - m_data.size(), nBytes));
            if (WalkJpeg(m_walk, pChunk, nBytes, nConsumed) != WALK_MORE)
                CloseJpeg();
        }
        size_t q = 0;
        while (q < nBytes) {
            if (m_params.bDeep) {
                q = NextCandidate(pChunk, q, nBytes);
                if (q >= nBytes)
                    break;
            } else if (nOffset + q >= m_nSkipUntil) {
                q = NextSector(pChunk, q, nBytes, nStep);
                if (q >= nBytes)
                    break;
            }
            const uint64_t nAt = nOffset + q;
            if (nAt < m_nSkipUntil) {
                if (m_nSkipUntil - nOffset >= nBytes)
                    break;
                q = Next(m_nSkipUntil - nOffset);
                continue;
            }
            if (!m_claimed.empty() && IsClaimed(m_claimed, nAt)) {
                q += nStep;
                continue;
            }
            const uint8_t* p = pChunk + q;
            SIGNATURE_FAMILY eFamily = Identify(p, nBytes - q, nAt);
            if (eFamily == SIG_NONE) {
                q += nStep;
                continue;
            }
            CFindBytes bytes(p, nBytes - q, &m_device, nAt, m_nDiskBytes);
            if (eFamily == SIG_JPEG) {
                // A start-of-image inside a walked JPEG's scan data would have ended its walk, and
                // its header's are passed over (m_nSkipUntil). One that the walk took for the
                // bytes of a segment after the scan (another file's bytes, where the image lies
                // in pieces) begins a find of its own: a walk still open ends there, and a find
                // whose walk went past it is settled against it by its check.
                JPEG_HEAD head;
                if (!(head = ReadJpegHead(bytes)).bValid) {
                    q += nStep;
                    continue;
                }
                if (m_bOpen) {
                    m_walk.nImageLength = nAt - At(m_nOpen).image.nStart;
                    CloseJpeg();
                }
                OpenJpeg(nAt, p, nBytes - q, nSectorBytes, head.nScanAt);
                m_nSkipUntil = std::max(m_nSkipUntil, nAt + head.nScanAt);
                if (WalkJpeg(m_walk, p, nBytes - q, nConsumed) != WALK_MORE)
                    CloseJpeg();
                q += nStep;
                continue;
            }
            PARSED_FIND f = ParseFamily(eFamily, bytes);
            if (!f.bFound || f.nSize == 0) {
                q += nStep;
                continue;
            }
            if (m_params.nTypes & FindTypeBit(f.eType))
                AddParsed(nAt, f, nSectorBytes);
            // A file followed whole to its end is passed over, asked for or not: what it holds is
            // its own. A PNG's structure says nothing of its contents until its check.
            if (f.bComplete && f.eType != FIND_PNG) // as CANDIDATE::bPassedOver
                m_nSkipUntil = std::max(m_nSkipUntil, nAt + f.nSize);
            q += nStep;
        }
        m_nFrontier = nOffset + nBytes;
    }

  private:
    enum DECISION { WAIT, DROP, TELL };

    CANDIDATE& At(uint64_t nId) { return m_pending[static_cast<size_t>(nId - m_nFirst)]; }
    CANDIDATE& NewCandidate() {
        m_pending.emplace_back();
        ++m_nNext;
        return m_pending.back();
    }
    bool MustCheckWhole(uint64_t nAt, uint32_t nSectorBytes) const {
        return m_params.bDeep && !m_params.bKeepDamaged && nAt % nSectorBytes != 0;
    }

    void AddParsed(uint64_t nAt, const PARSED_FIND& f, uint32_t nSectorBytes) {
        CANDIDATE& c = NewCandidate();
        c.image.nStart = nAt;
        c.image.nEnd = nAt + f.nSize;
        c.image.eType = f.eType;
        c.image.szDevice = m_params.szDevice;
        c.bMustCheckWhole = MustCheckWhole(nAt, nSectorBytes);
        c.bPassedOver = f.bComplete && f.eType != FIND_PNG;
        FIND_STATUS eParsed = f.bComplete ? FIND_COMPLETE : FIND_DAMAGED;
        if (!f.bComplete && m_params.bRejoinFragments &&
            (f.eType == FIND_MP4 || f.eType == FIND_MOV || f.eType == FIND_3GP)) {
            // A video whose boxes break after its media data may go on past other files.
            auto read = [this](uint64_t nOffset, size_t nWant, std::vector<uint8_t>& out) {
                return nOffset < m_nDiskBytes &&
                       ReadDiskBytes(m_device, nOffset,
                                     static_cast<size_t>(std::min<uint64_t>(nWant, m_nDiskBytes - nOffset)),
                                     out);
            };
            std::vector<IMAGE_EXTENT> pieces = RejoinIsoMedia(nAt, GridAt(nAt), read);
            if (!pieces.empty()) {
                c.image.extents = pieces;
                c.image.nEnd = pieces.back().nOffset + pieces.back().nLength;
                c.image.bRejoined = true;
                eParsed = FIND_COMPLETE;
            }
        }
        // Its check reads it again (a PNG's CRCs): on the scan's thread a copy would cost more.
        m_checker.Submit(c.image, static_cast<int>(m_nNext - 1), eParsed,
                         eParsed == FIND_COMPLETE ? 0 : f.nDamagedFrom);
    }

    // nScanAt: where the photo's scan data begins, after its header segments.
    void OpenJpeg(uint64_t nAt, const uint8_t* p, size_t nLeft, uint32_t nSectorBytes, uint64_t nScanAt) {
        CANDIDATE& c = NewCandidate();
        c.image.nStart = nAt;
        c.image.nEnd = UINT64_MAX;
        c.image.eType = FIND_JPEG;
        c.image.szDevice = m_params.szDevice;
        c.bOpen = true;
        c.bMustCheckWhole = MustCheckWhole(nAt, nSectorBytes);
        m_nOpen = m_nNext - 1;
        m_bOpen = true;
        m_nKeep = m_params.bNameFromExif ? static_cast<size_t>(std::min<uint64_t>(kKeptBytes, nScanAt)) : 0;
        m_data.assign(p, p + std::min(m_nKeep, nLeft));
        m_walk.Reset();
    }

    // The open JPEG's walk ended: it is sized, named from its Exif data and sent to its check.
    void CloseJpeg() {
        m_bOpen = false;
        CANDIDATE& c = At(m_nOpen);
        c.bOpen = false;
        c.image.nEnd = c.image.nStart + m_walk.nImageLength;
        if (m_data.size() > c.image.Size())
            m_data.resize(static_cast<size_t>(c.image.Size()));
        EXIF_NAMING exif;
        if (m_params.bNameFromExif && ReadExifNaming(m_data.data(), m_data.size(), exif))
            c.strExifName = ExifPhotoName(exif);
        if (!c.strExifName.empty())
            c.image.bHasModified = ExifTakenToUnix(exif.strTaken, c.image.nModified);
        m_data.clear();
        std::optional<CLUSTER_GRID> rejoinGrid;
        if (m_params.bRejoinFragments)
            rejoinGrid = GridAt(c.image.nStart);
        m_checker.Submit(c.image, static_cast<int>(m_nOpen), FIND_UNCHECKED, 0, {}, rejoinGrid);
    }

    // Whether offset nAt lies in the find's bytes: its pieces when it was pieced together.
    static bool Holds(const CANDIDATE& outer, uint64_t nAt) {
        const std::vector<IMAGE_EXTENT>& pieces =
            outer.check.rejoined.empty() ? outer.image.extents : outer.check.rejoined;
        for (const IMAGE_EXTENT& e : pieces)
            if (nAt >= e.nOffset && nAt - e.nOffset < e.nLength)
                return true;
        return pieces.empty() && nAt >= outer.image.nStart && nAt < outer.image.nEnd;
    }

    // Whether candidate nId is a find, or what it waits for to be settled: the check of every
    // earlier find it starts inside, and its own when it must check whole.
    DECISION Decide(uint64_t nId) {
        CANDIDATE& c = At(nId);
        if (c.bDropped)
            return DROP;
        if (c.bListed)
            return TELL;
        if (c.bOpen)
            return WAIT;
        for (uint64_t j = m_nFirst; j < nId; ++j) {
            const CANDIDATE& outer = At(j);
            if (outer.bDropped || outer.bListed)
                continue;
            if (outer.bOpen)
                return WAIT;
            if (c.image.nStart >= outer.image.nEnd)
                continue;
            if (!outer.bChecked)
                return WAIT;
            if (outer.check.eStatus == FIND_COMPLETE && Holds(outer, c.image.nStart))
                return DROP;
        }
        if (c.bMustCheckWhole) {
            if (!c.bChecked)
                return WAIT;
            if (c.check.eStatus != FIND_COMPLETE)
                return DROP;
        }
        return TELL;
    }

    void Tell(CANDIDATE& c) {
        c.nTold = m_nTold++;
        if (!c.bListed) {
            if (!c.strExifName.empty()) {
                c.image.szName = m_names.Claim(c.strExifName);
                c.image.eNameSource = NAME_EXIF;
            } else {
                char szName[32];
                std::snprintf(szName, sizeof szName, "IMG_%d.%s", c.nTold, FindTypeExtension(c.image.eType));
                c.image.szName = m_names.Claim(szName);
            }
        }
        m_receiver.OnImageFound(c.image);
    }

    // Tells a told find's check once nothing inside it waits any more: the search has passed its
    // end (or passes over its bytes) and every find starting inside it is settled and checked.
    // One that did not check whole is cut where the first find inside it that did begins.
    bool TryDeliver(uint64_t nId) {
        CANDIDATE& c = At(nId);
        if (!c.bChecked)
            return false;
        if (!c.bListed && !c.bPassedOver) {
            if (m_nFrontier < c.image.nEnd)
                return false;
            uint64_t nCut = 0;
            for (uint64_t k = nId + 1; k < m_nNext; ++k) {
                const CANDIDATE& inner = At(k);
                if (inner.image.nStart >= c.image.nEnd)
                    break;
                if (k >= m_nDecided || (!inner.bDropped && !inner.bChecked))
                    return false;
                if (!inner.bDropped && inner.check.eStatus == FIND_COMPLETE && nCut == 0)
                    nCut = inner.image.nStart;
            }
            if (c.check.eStatus != FIND_COMPLETE && c.check.rejoined.empty())
                c.check.nCutAt = nCut;
        }
        FIND_CHECK told = c.check;
        told.nFind = c.nTold;
        m_receiver.OnImageChecked(told);
        c.bDelivered = true;
        return true;
    }

    void Settle(std::vector<FIND_CHECK> checks) {
        for (FIND_CHECK& check : checks) {
            // A find dropped for lying inside one that checked whole may be gone before its check.
            if (static_cast<uint64_t>(check.nFind) < m_nFirst)
                continue;
            CANDIDATE& c = At(static_cast<uint64_t>(check.nFind));
            c.check = std::move(check);
            c.bChecked = true;
        }
        while (m_nDecided < m_nNext) {
            DECISION e = Decide(m_nDecided);
            if (e == WAIT)
                break;
            if (e == DROP)
                At(m_nDecided).bDropped = true;
            else
                Tell(At(m_nDecided));
            ++m_nDecided;
        }
        for (uint64_t nId = m_nFirst; nId < m_nDecided; ++nId) {
            const CANDIDATE& c = At(nId);
            if (c.nTold >= 0 && !c.bDelivered)
                TryDeliver(nId);
        }
        // Settled finds whose checks were told hold nothing the search may still find.
        while (m_nFirst < m_nDecided && (m_pending.front().bDropped || m_pending.front().bDelivered)) {
            m_pending.pop_front();
            ++m_nFirst;
        }
    }

    CLUSTER_GRID GridAt(uint64_t nOffset) const {
        for (const auto& v : m_volumes)
            if (nOffset >= v.nDataOffset && nOffset < v.nDataOffset + v.nClusters * v.nClusterBytes)
                return {v.nDataOffset, v.nClusterBytes};
        return {};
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
        if ((m_nFamilies & FamilyBit(SIG_JPEG)) && MatchesSignature(m_params, p, kSignatureBytes) &&
            IsJpegHeadMarker(p[3]))
            return SIG_JPEG;
        if (m_nFamilies == FamilyBit(SIG_JPEG))
            return SIG_NONE;
        SIGNATURE_FAMILY e = IdentifySignature(p);
        return (m_nFamilies & FamilyBit(e)) ? e : SIG_NONE;
    }

    // The first bytes any signature asked for may start with (a superset: Identify decides).
    static std::array<bool, 256> FirstBytes(const ScanParams& params, uint32_t nFamilies) {
        std::array<bool, 256> a{};
        if ((nFamilies & FamilyBit(SIG_JPEG)) && params.nSignatureBits > 0 && params.nSignatureBits <= 64) {
            const int nBits = std::min(params.nSignatureBits, 8);
            const uint8_t byMask = static_cast<uint8_t>(0xFF << (8 - nBits));
            for (int by = 0; by < 256; ++by)
                a[size_t(by)] = (by & byMask) == params.bySignature[0];
        }
        if (nFamilies & ~FamilyBit(SIG_JPEG))
            for (int by : {0x89, int('I'), int('M'), int('F'), int('R')})
                a[size_t(by)] = true;
        return a;
    }

    // The next sector start at or after q (a multiple of nStep) whose bytes may start a
    // signature asked for, or nBytes. On a card of other data nearly every sector fails at its
    // first byte: this loop is the whole of the search's cost there, and each test is a cache
    // miss on memory the disk has just written, so the lines ahead are asked for early.
    size_t NextSector(const uint8_t* pChunk, size_t q, size_t nBytes, size_t nStep) const {
        constexpr size_t kAhead = 32;
        for (; q + kSignatureBytes <= nBytes; q += nStep) {
            __builtin_prefetch(pChunk + q + kAhead * nStep);
            if (m_mayStart[pChunk[q]] || (m_bFifthF && pChunk[q + 4] == 'f'))
                return q;
        }
        return q < nBytes ? q : nBytes; // a sector too short to tell: Identify reads on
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
    const std::array<bool, 256> m_mayStart; // first bytes a signature asked for may have
    const bool m_bFifthF;                   // an ISO 'ftyp' box (its 'f' is the fifth byte) is asked for
    JpegWalkState m_walk;
    bool m_bOpen = false; // a JPEG is being walked: candidate m_nOpen
    uint64_t m_nOpen = 0;
    uint64_t m_nSkipUntil = 0;       // the search passes over the bytes before this offset
    uint64_t m_nFrontier = 0;        // the search has looked at every position before this offset
    std::deque<CANDIDATE> m_pending; // candidates m_nFirst up to m_nNext, in the search's order
    uint64_t m_nFirst = 0;
    uint64_t m_nNext = 0;
    uint64_t m_nDecided = 0; // candidates before this one are told or dropped
    int m_nTold = 0;         // finds told so far, listed ones included: the next find's number
    CPhotoNames m_names;
    std::vector<FS_EXTENT> m_claimed;
    std::vector<uint8_t> m_data; // the open JPEG's header bytes so far (at most m_nKeep)
    size_t m_nKeep = 0;
    std::vector<FS_VOLUME> m_volumes;
};

// Reads the disk's chunks in order, a few ahead of the search, so that the disk never waits for
// the walk. Chunks are read kChunksPerRead at a time into a group buffer: handing each chunk from
// one thread to the other on its own costs a fast disk a fifth of its speed. kReaders threads
// read alternate groups, so that the disk always has the next read at hand when one ends (a
// single reader leaves it idle between its reads). Group g lands in slot g % kGroups and stays
// there until the search releases its chunks; the groups are published in the order of their
// offsets, each also handed to the store, by its pointer, for the checks to take their photos'
// bytes from. A slot is given a fresh buffer for each group (the store may still hold the one
// before); buffers let go of by both come back for reuse, so that a scan allocates only about as
// many as it holds at once. A group whose read fails is read again chunk by chunk, so the search
// gets as far as the disk can be read; nothing after it is published.
class CReadAhead {
  public:
    static constexpr uint64_t kChunksPerRead = 4;
    static constexpr uint64_t kGroups = 4;
    static constexpr uint64_t kSlots = kGroups * kChunksPerRead;
    static constexpr unsigned kReaders = 2;

    CReadAhead(BlockDevice& device, uint64_t nDiskBytes, size_t nChunkBytes, CChunkStore& store)
        : m_device(device), m_nDiskBytes(nDiskBytes), m_nChunkBytes(nChunkBytes),
          m_nChunks((nDiskBytes + nChunkBytes - 1) / nChunkBytes),
          m_nGroups((m_nChunks + kChunksPerRead - 1) / kChunksPerRead), m_store(store),
          m_pool(std::make_shared<POOL>()) {
        for (unsigned t = 0; t < kReaders; ++t)
            m_threads.emplace_back([this, t] { Run(t); });
    }
    ~CReadAhead() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bQuit = true;
        }
        m_cv.notify_all();
        for (std::thread& t : m_threads)
            t.join();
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
    // Buffers neither a slot nor the store holds any more, kept for the next groups.
    struct POOL {
        static constexpr size_t kMaxIdle = kGroups;
        std::mutex mutex;
        std::vector<std::unique_ptr<AlignedBuffer>> idle;
    };
    // A group read and not yet published (the ones before it are still being read).
    struct READ_GROUP {
        bool bDone = false;
        uint64_t nGood = 0; // chunks read whole, from the first
        std::shared_ptr<AlignedBuffer> buffer;
    };

    uint8_t* Slot(uint64_t i) {
        return m_slots[i / kChunksPerRead % kGroups]->data() + i % kChunksPerRead * m_nChunkBytes;
    }

    std::shared_ptr<AlignedBuffer> NewGroupBuffer() {
        std::unique_ptr<AlignedBuffer> p;
        {
            std::lock_guard<std::mutex> lock(m_pool->mutex);
            if (!m_pool->idle.empty()) {
                p = std::move(m_pool->idle.back());
                m_pool->idle.pop_back();
            }
        }
        if (!p)
            p = std::make_unique<AlignedBuffer>(m_nChunkBytes * kChunksPerRead);
        // The pool outlives the read-ahead while the store still holds its buffers.
        return std::shared_ptr<AlignedBuffer>(p.release(), [pool = m_pool](AlignedBuffer* pBuffer) {
            std::unique_ptr<AlignedBuffer> buffer(pBuffer);
            std::lock_guard<std::mutex> lock(pool->mutex);
            if (pool->idle.size() < POOL::kMaxIdle)
                pool->idle.push_back(std::move(buffer));
        });
    }

    // Reads chunks [i, i + n) into pGroup; how many of them, from the first, were read whole.
    uint64_t ReadGroup(uint64_t i, uint64_t n, uint8_t* pGroup) {
        const uint64_t nOffset = i * m_nChunkBytes;
        const uint64_t nBytes = std::min<uint64_t>(n * m_nChunkBytes, m_nDiskBytes - nOffset);
        if (m_device.Read(nOffset, pGroup, nBytes).Complete(nBytes))
            return n;
        uint64_t nGood = 0;
        while (
            nGood < n &&
            m_device.Read((i + nGood) * m_nChunkBytes, pGroup + nGood * m_nChunkBytes, ChunkBytes(i + nGood))
                .Complete(ChunkBytes(i + nGood)))
            ++nGood;
        return nGood;
    }

    // Publishes the groups read in order from m_nPublished on, under m_mutex: the search may
    // take their chunks, the store holds them. The first one not read whole ends the reads.
    void PublishLocked() {
        while (!m_bFailed && m_nPublished < m_nGroups) {
            READ_GROUP& g = m_done[m_nPublished % kGroups];
            if (!g.bDone)
                return;
            const uint64_t i = m_nPublished * kChunksPerRead;
            const uint64_t n = std::min(kChunksPerRead, m_nChunks - i);
            const uint64_t nGood = g.nGood;
            if (nGood > 0) {
                const uint64_t nOffset = i * m_nChunkBytes;
                m_store.Put(
                    nOffset,
                    static_cast<size_t>(std::min<uint64_t>(nGood * m_nChunkBytes, m_nDiskBytes - nOffset)),
                    std::move(g.buffer));
            }
            g = {};
            m_nRead = i + nGood;
            m_bFailed = nGood < n;
            ++m_nPublished;
        }
    }

    void Run(unsigned nReader) {
        // Groups start at multiples of kChunksPerRead, so a group never wraps round the slots.
        for (uint64_t nGroup = nReader; nGroup < m_nGroups; nGroup += kReaders) {
            const uint64_t i = nGroup * kChunksPerRead;
            const uint64_t n = std::min(kChunksPerRead, m_nChunks - i);
            std::shared_ptr<AlignedBuffer> buffer = NewGroupBuffer();
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_cv.wait(lock, [&] { return m_bQuit || m_bFailed || i + n <= m_nReleased + kSlots; });
                if (m_bQuit || m_bFailed)
                    return;
                m_slots[nGroup % kGroups] = buffer;
            }
            const uint64_t nGood = ReadGroup(i, n, buffer->data());
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                READ_GROUP& g = m_done[nGroup % kGroups];
                g.bDone = true;
                g.nGood = nGood;
                g.buffer = std::move(buffer);
                PublishLocked();
            }
            m_cv.notify_all();
            if (nGood < n)
                return;
        }
    }

    BlockDevice& m_device;
    uint64_t m_nDiskBytes;
    size_t m_nChunkBytes;
    uint64_t m_nChunks;
    uint64_t m_nGroups;
    CChunkStore& m_store;
    std::shared_ptr<POOL> m_pool;
    std::shared_ptr<AlignedBuffer> m_slots[kGroups]; // the groups the search may still be in
    READ_GROUP m_done[kGroups];                      // read, waiting for the ones before them
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint64_t m_nPublished = 0; // groups published so far
    uint64_t m_nRead = 0;      // chunks published so far
    uint64_t m_nReleased = 0;  // chunks the search is done with
    bool m_bFailed = false;
    bool m_bQuit = false;
    std::vector<std::thread> m_threads;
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
    // A quarter of the checks' memory holds the scan's latest chunks, from which the checks take
    // most of their photos' bytes instead of reading them from the disk again.
    CChunkStore store(params.nCheckMemoryBytes / 4);
    CFindChecker checker(device, ScanCheckThreads(), control, params.nCheckMemoryBytes - store.MaxBytes(),
                         &store);
    CFindScan scan(params, receiver, device, nDiskBytes, checker);
    if (params.bFileSystemFirst) {
        FS_PHOTOS photos = FindFileSystemPhotos(params, device, control, scan.Names());
        if (control.StopRequested()) {
            receiver.OnScanAborted();
            return 0;
        }
        for (size_t i = 0; i < photos.images.size(); ++i)
            scan.ReportListed(std::move(photos.images[i]), std::move(photos.parses[i]));
        scan.SetClaimed(std::move(photos.claimed));
        scan.SetVolumes(std::move(photos.volumes));
    }
    CReadAhead reader(device, nDiskBytes, nChunkBytes, store);
    for (uint64_t i = 0, nOffset = 0; nOffset < nDiskBytes; ++i, nOffset += nChunkBytes) {
        const uint8_t* pChunk = control.StopRequested() ? nullptr : reader.Get(i);
        if (!pChunk) {
            scan.Finish(false);
            receiver.OnScanAborted();
            return 0;
        }
        progress.nPosition = nOffset;
        progress.nPercent = static_cast<int>(nOffset * 100 / nDiskBytes);
        scan.ScanChunk(pChunk, nOffset, reader.ChunkBytes(i), nSectorBytes);
        reader.Release(i);
        scan.Settle();
        // Chunks before every photo still to be checked are let go of at once: what the scan
        // holds then stays near what its checks need.
        store.DropBefore(std::min(scan.LowestToCheck(), checker.LowestJpegStart()));
    }
    scan.Finish(true);
    receiver.OnScanFinished();
    return 0;
}
