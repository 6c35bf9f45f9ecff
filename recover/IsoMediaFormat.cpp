/*
 * Recognises ISO base media files (MP4, MOV, 3GP, HEIC, AVIF, CR3) by their first box, measures
 * them by walking the top-level boxes, and can find the two disk pieces of one whose 'moov' lies
 * beyond a gap. For the last job the box headers give the length of the front part, the 'moov'
 * found further on gives the gap, and its sample tables tell where video should be, which narrows
 * down where the second piece begins. File position x is on disk at nStart + x in the first piece
 * and at nStart + nGap + x in the second. A step of the rejoining that fails gives an empty list,
 * not a partial answer.
 */
#include "recover/FormatParse.h"
#include "recover/MediaRejoin.h"

#include <algorithm>

#include <cstring>

namespace {

// Both sides must have four readable bytes: memcmp does not stop at a terminator.
bool Is(const uint8_t* p, const char* psz) {
    return std::memcmp(p, psz, 4) == 0;
}

bool IsPrintable(const uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

// Box types that appear at the top level of the files recovered here. Another type after a
// box means the file ended with that box.
bool IsTopLevelBox(const uint8_t* p) {
    static const char* const kTypes[] = {"ftyp", "moov", "mdat", "free", "skip", "wide", "meta", "uuid",
                                         "pdin", "moof", "mfra", "styp", "sidx", "ssix", "prft", "emsg",
                                         "pnot", "junk", "udta", "meco", "idat", "iinf"};
    for (const char* psz : kTypes)
        if (Is(p, psz))
            return true;
    return false;
}

bool IsHeifBrand(const uint8_t* p) {
    return Is(p, "heic") || Is(p, "heix") || Is(p, "heim") || Is(p, "heis") || Is(p, "hevc") || Is(p, "hevx");
}

// The kind of file from the 'ftyp' box: its major brand, and for the generic HEIF brands its
// compatible brands.
FIND_TYPE TypeOfBrands(const uint8_t* pMajor, const uint8_t* pCompatible, size_t nCompatible) {
    if (IsHeifBrand(pMajor))
        return FIND_HEIC;
    if (Is(pMajor, "avif") || Is(pMajor, "avis"))
        return FIND_AVIF;
    if (Is(pMajor, "crx "))
        return FIND_CR3;
    if (Is(pMajor, "qt  "))
        return FIND_MOV;
    // Two characters decide, so "3gp4" and "3g2a" both match here.
    if (pMajor[0] == '3' && (pMajor[1] == 'g' || pMajor[1] == 'G'))
        return FIND_3GP;
    if (Is(pMajor, "mif1") || Is(pMajor, "msf1")) {
        // The first compatible brand that says AVIF or HEIC wins, so their order in the box
        // matters. The bound leaves out a trailing part of fewer than four bytes.
        for (size_t i = 0; i + 4 <= nCompatible; i += 4) {
            if (Is(pCompatible + i, "avif") || Is(pCompatible + i, "avis"))
                return FIND_AVIF;
            if (IsHeifBrand(pCompatible + i))
                return FIND_HEIC;
        }
        return FIND_HEIC;
    }
    return FIND_MP4;
}

} // namespace

PARSED_FIND ParseIsoMedia(CFindBytes& bytes) {
    PARSED_FIND f;
    uint32_t nFtyp = 0;
    uint8_t ftyp[64] = {};
    // At least 16 bytes hold the size, the type, the major brand and its version, which is what
    // keeps nHead - 16 below from wrapping. The rest of the box is a list of 4-byte brands, hence
    // the test for a multiple of 4.
    if (!bytes.Be32(0, nFtyp) || nFtyp < 16 || nFtyp > 1024 || nFtyp % 4 != 0)
        return f;
    // Up to 64 bytes of the box are looked at, which leaves room for (64 - 16) / 4 = 12 compatible
    // brands.
    size_t nHead = nFtyp < sizeof ftyp ? nFtyp : sizeof ftyp;
    if (!bytes.Read(0, ftyp, nHead) || !Is(ftyp + 4, "ftyp") || !IsPrintable(ftyp + 8))
        return f;
    f.bFound = true;
    f.eType = TypeOfBrands(ftyp + 8, ftyp + 16, nHead - 16);
    bool bMoov = false, bMeta = false, bMdat = false;
    // The walk starts at 0 and so passes over 'ftyp' again as an ordinary box. nPos is both the
    // next box's position and the length of the file found so far.
    uint64_t nPos = 0;
    while (true) {
        uint8_t head[8];
        if (nPos == bytes.Limit() || !bytes.Read(nPos, head, 8) || !IsTopLevelBox(head + 4))
            break; // the last box ended here
        uint64_t nBox = uint64_t(head[0]) << 24 | uint64_t(head[1]) << 16 | uint64_t(head[2]) << 8 | head[3];
        // A size of 1 means that the real one is in the 8 bytes after the type. That header is 16
        // bytes long, so a smaller size is impossible.
        if (nBox == 1) {
            if (!bytes.Be64(nPos + 8, nBox) || nBox < 16) {
                f.DamagedAt(nPos);
                return f;
            }
        } else if (nBox == 0 || nBox < 8) {
            // 0 means "to the end of the file", which the disk does not tell: the box's length
            // is lost, and so is the file's. Sizes 2..7 cannot be.
            f.DamagedAt(nPos);
            return f;
        }
        // Written as a subtraction because nPos + nBox could overflow with a 64-bit size. nPos
        // cannot exceed Limit(), since a box is stepped over after passing this test.
        if (nBox > bytes.Limit() - nPos) {
            f.DamagedAt(bytes.Limit());
            return f;
        }
        bMoov = bMoov || Is(head + 4, "moov");
        bMeta = bMeta || Is(head + 4, "meta");
        // Fragmented files keep their media behind 'moof' boxes, so one of those counts as media
        // data too.
        bMdat = bMdat || Is(head + 4, "mdat") || Is(head + 4, "moof");
        nPos += nBox;
    }
    f.nSize = nPos;
    // Without its index the file cannot be played or shown: the part that held it is missing.
    bool bWhole = (f.eType == FIND_HEIC || f.eType == FIND_AVIF) ? bMeta : bMoov && bMdat;
    if (bWhole)
        f.bComplete = true;
    else
        f.DamagedAt(nPos);
    return f;
}

namespace {

uint32_t Be32At(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t Be64At(const uint8_t* p) {
    return uint64_t(Be32At(p)) << 32 | Be32At(p + 4);
}
// Packs the characters in the order Be32At reads them, so "moov" is 0x6D6F6F76 on either side of a
// comparison. Being constexpr, it can be used in case labels. The casts to uint8_t keep a negative
// char from spreading its sign bits.
constexpr uint32_t FourCc(const char* psz) {
    return uint32_t(uint8_t(psz[0])) << 24 | uint32_t(uint8_t(psz[1])) << 16 |
           uint32_t(uint8_t(psz[2])) << 8 | uint8_t(psz[3]);
}

// The boxes inside p..n: calls visit(type, body, body size) for each until one does not fit.
template <typename VISIT> void ForEachBox(const uint8_t* p, size_t n, VISIT visit) {
    size_t i = 0;
    // i stays at or below n, so n - i cannot wrap.
    while (n - i >= 8) {
        uint64_t nBox = Be32At(p + i);
        size_t nHead = 8;
        if (nBox == 1) {
            if (n - i < 16)
                return;
            nBox = Be64At(p + i + 8);
            nHead = 16;
        } else if (nBox == 0) {
            // Size 0 stretches the box to the end of its parent, which is known here, unlike the
            // end of a file on disk.
            nBox = n - i;
        }
        // The lower bound keeps the body size from wrapping and makes i advance by at least 8, so
        // the loop ends.
        if (nBox < nHead || nBox > n - i)
            return;
        visit(Be32At(p + i + 4), p + i + nHead, static_cast<size_t>(nBox - nHead));
        i += static_cast<size_t>(nBox);
    }
}

// What one track's sample tables say, gathered by ReadTables at whatever depth they lie. bOk turns
// false when a table does not fit its box or is refused, and the contents are not to be used then.
struct TRACK_TABLES {
    uint32_t nFormat = 0;
    std::vector<uint64_t> offsets;
    std::vector<uint32_t> sizes; // one per sample, or empty with nSampleSize
    uint32_t nSampleSize = 0;
    uint64_t nSamples = 0;
    std::vector<std::pair<uint32_t, uint32_t>> toChunk; // first chunk (from 1), samples per chunk
    bool bOk = true;
};

void ReadTables(const uint8_t* p, size_t n, TRACK_TABLES& t) {
    ForEachBox(p, n, [&](uint32_t nType, const uint8_t* b, size_t nb) {
        switch (nType) {
        case FourCc("mdia"):
        case FourCc("minf"):
        case FourCc("stbl"):
            // The container boxes are entered with the same t, so that tables from different
            // levels end up together.
            ReadTables(b, nb, t);
            break;
        case FourCc("stsd"):
            // The body has 4 bytes of version and flags, the entry count, then the first entry's
            // size and its format, which puts the format at byte 12. Later entries are not looked
            // at.
            if (nb >= 16 && Be32At(b + 4) >= 1)
                t.nFormat = Be32At(b + 12);
            break;
        case FourCc("stco"):
        case FourCc("co64"): {
            const bool b64 = nType == FourCc("co64");
            // A second offset table in the track is refused: chunk numbers index this vector, and
            // appended entries would shift their meaning.
            if (nb < 8 || !t.offsets.empty()) {
                t.bOk = false;
                break;
            }
            const uint64_t nCount = Be32At(b + 4);
            const size_t nEntry = b64 ? 8 : 4;
            // The count is compared by division, so a huge one can neither overflow nor lead to
            // reads past the box. A 'co64' body of 28 bytes has room for (28 - 8) / 8 = 2 entries.
            if (nCount > kMaxIsoSamples || nCount > (nb - 8) / nEntry) {
                t.bOk = false;
                break;
            }
            for (size_t k = 0; k < nCount; ++k)
                t.offsets.push_back(b64 ? Be64At(b + 8 + 8 * k) : Be32At(b + 8 + 4 * k));
            break;
        }
        case FourCc("stsz"): {
            if (nb < 12) {
                t.bOk = false;
                break;
            }
            t.nSampleSize = Be32At(b + 4);
            t.nSamples = Be32At(b + 8);
            // With a common size there is no list to read, and nSamples is left unbounded here;
            // ReadIsoSamples limits how many it expands.
            if (t.nSampleSize == 0) {
                if (t.nSamples > kMaxIsoSamples || t.nSamples > (nb - 12) / 4) {
                    t.bOk = false;
                    break;
                }
                for (size_t k = 0; k < t.nSamples; ++k)
                    t.sizes.push_back(Be32At(b + 12 + 4 * k));
            }
            break;
        }
        case FourCc("stsc"): {
            if (nb < 8) {
                t.bOk = false;
                break;
            }
            const uint64_t nCount = Be32At(b + 4);
            // An entry is 12 bytes: first chunk, samples per chunk and a description index, which
            // is not kept.
            if (nCount > (nb - 8) / 12) {
                t.bOk = false;
                break;
            }
            for (size_t k = 0; k < nCount; ++k)
                t.toChunk.push_back({Be32At(b + 8 + 12 * k), Be32At(b + 12 + 12 * k)});
            break;
        }
        default:
            break;
        }
    });
}

} // namespace

// Expands the tables of the 'moov' box at p into one entry per sample, with its file offset, size
// and format, despite the parameter's name. One unusable track fails the whole call, and chunks
// may then hold part of the samples, so use it after a true result.
bool ReadIsoSamples(const uint8_t* p, size_t n, std::vector<ISO_SAMPLE>& chunks) {
    chunks.clear();
    if (n < 8 || Be32At(p + 4) != FourCc("moov"))
        return false;
    bool bOk = true;
    bool bAny = false;
    ForEachBox(p, n, [&](uint32_t nType, const uint8_t* b, size_t nb) {
        if (nType != FourCc("moov"))
            return;
        ForEachBox(b, nb, [&](uint32_t nTrak, const uint8_t* t, size_t nt) {
            // A return inside these lambdas leaves just the current box; bOk is what makes the
            // remaining tracks be passed over.
            if (nTrak != FourCc("trak") || !bOk)
                return;
            TRACK_TABLES tables;
            ForEachBox(t, nt, [&](uint32_t nSub, const uint8_t* s, size_t ns) {
                if (nSub == FourCc("mdia"))
                    ReadTables(s, ns, tables);
            });
            if (!tables.bOk || tables.offsets.empty() || tables.toChunk.empty()) {
                bOk = false;
                return;
            }
            bAny = true;
            uint64_t nSample = 0;
            for (size_t k = 0; k < tables.toChunk.size(); ++k) {
                const uint64_t nFirst = tables.toChunk[k].first;
                // An entry holds until the next one's first chunk, the last until the final chunk.
                // With 4 offsets and entries (1, 3) and (3, 2), chunks 1 and 2 have 3 samples, and
                // chunks 3 and 4 have 2: 10 in all.
                const uint64_t nEnd =
                    k + 1 < tables.toChunk.size() ? tables.toChunk[k + 1].first : tables.offsets.size() + 1;
                // These bounds keep c - 1 a valid index into offsets and refuse entries that run
                // backwards.
                if (nFirst < 1 || nEnd < nFirst || nEnd > tables.offsets.size() + 1) {
                    bOk = false;
                    return;
                }
                for (uint64_t c = nFirst; c < nEnd; ++c) {
                    // A chunk's samples follow one another.
                    uint64_t nOffset = tables.offsets[static_cast<size_t>(c - 1)];
                    for (uint32_t s = 0; s < tables.toChunk[k].second; ++s, ++nSample) {
                        // nSample counts through the whole track, not per chunk. Staying below
                        // nSamples also keeps it inside sizes when there is no common size. The
                        // second limit spans all tracks and stops a huge samples-per-chunk value
                        // from filling memory.
                        if (nSample >= tables.nSamples || chunks.size() >= kMaxIsoSamples) {
                            bOk = false;
                            return;
                        }
                        uint64_t nSize = tables.nSampleSize ? tables.nSampleSize
                                                            : tables.sizes[static_cast<size_t>(nSample)];
                        chunks.push_back({nOffset, nSize, tables.nFormat});
                        nOffset += nSize;
                    }
                }
            }
        });
    });
    if (!bOk || !bAny)
        return false;
    // Tracks were appended one after another, while their samples usually interleave in the file.
    std::sort(chunks.begin(), chunks.end(),
              [](const ISO_SAMPLE& a, const ISO_SAMPLE& b) { return a.nOffset < b.nOffset; });
    return true;
}

namespace {

enum SAMPLE_CHECK { SAMPLE_UNKNOWN, SAMPLE_GOOD, SAMPLE_BAD };

// Whether the sample of a video format that begins at p (n bytes of it there) begins as that
// format's samples do; nChecked: how many of its bytes that looked at.
SAMPLE_CHECK CheckSample(uint32_t nFormat, uint64_t nSize, const uint8_t* p, size_t n, uint64_t& nChecked) {
    switch (nFormat) {
    case FourCc("avc1"):
    case FourCc("avc3"):
    case FourCc("hvc1"):
    case FourCc("hev1"): {
        // NAL units, each after its 4-byte length, fill the sample exactly.
        uint64_t i = 0;
        // Follows the chain of lengths: in a 30-byte sample, a length of 10 leads to byte 14 and
        // one of 12 from there to exactly 30. Each step needs the length and one byte of the unit,
        // whose top bit is zero in both H.264 and HEVC.
        while (i < nSize) {
            if (i + 5 > n || nSize - i < 5)
                return SAMPLE_BAD;
            uint64_t nNal = Be32At(p + i);
            if (nNal == 0 || nNal > nSize - i - 4 || (p[i + 4] & 0x80))
                return SAMPLE_BAD;
            i += 4 + nNal;
        }
        // The chain spans the sample, so nChecked is its full size; the formats below report 4 or
        // 3 bytes. RejoinIsoMedia raises its lower bound by this amount.
        nChecked = nSize;
        return SAMPLE_GOOD;
    }
    case FourCc("mp4v"):
        nChecked = 4;
        return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && (p[3] <= 0x2F || p[3] >= 0xB0) ? SAMPLE_GOOD
                                                                                               : SAMPLE_BAD;
    case FourCc("s263"):
    case FourCc("h263"):
        nChecked = 3;
        // The picture start code is 22 bits long: two zero bytes, then six bits of the third,
        // which may thus be 0x80 to 0x83.
        return n >= 3 && p[0] == 0 && p[1] == 0 && (p[2] & 0xFC) == 0x80 ? SAMPLE_GOOD : SAMPLE_BAD;
    default:
        // Audio and other formats give no evidence either way, and callers must not take this for
        // a failure.
        return SAMPLE_UNKNOWN;
    }
}

} // namespace

std::vector<IMAGE_EXTENT> RejoinIsoMedia(uint64_t nStart, const CLUSTER_GRID& grid, const DiskReader& read,
                                         uint64_t nMaxGapBytes) {
    const uint64_t cs = grid.nClusterBytes;
    // Pieces begin at cluster boundaries, so a start off the grid cannot be worked with.
    if (cs == 0 || nStart < grid.nBase || (nStart - grid.nBase) % cs != 0)
        return {};
    auto ReadAt = [&](uint64_t nOffset, size_t nBytes, std::vector<uint8_t>& out) {
        return read(nOffset, nBytes, out) && out.size() == nBytes;
    };
    // The top-level boxes in one run from the start, up to where they break.
    uint64_t nPos = 0;
    bool bMdatLast = false, bMoov = false;
    std::vector<uint8_t> head;
    for (int nBoxes = 0; nBoxes < 64; ++nBoxes) {
        // 16 bytes are read so that a 64-bit size, if there is one, is already in head.
        if (!ReadAt(nStart + nPos, 16, head) || !IsTopLevelBox(head.data() + 4))
            break;
        uint64_t nBox = Be32At(head.data());
        if (nBox == 1)
            nBox = Be64At(head.data() + 8);
        if (nBox < 8)
            return {};
        bMdatLast = Be32At(head.data() + 4) == FourCc("mdat");
        bMoov = bMoov || Be32At(head.data() + 4) == FourCc("moov");
        nPos += nBox;
    }
    // The gap is looked for when 'mdat' is the last box reached and no 'moov' came before. nPos is
    // then where 'mdat' ends by its own header, and so where the next box would be if the file
    // were in one run.
    if (bMoov || !bMdatLast || nPos < cs)
        return {};
    // The 'moov' box lies as far within its cluster as the file's own layout puts it.
    constexpr size_t kStep = 1u << 20;
    std::vector<uint8_t> window;
    uint64_t nGap = 0, nMoov = 0;
    // The gap is a whole number of clusters, so 'moov' keeps its offset within a cluster. With
    // 4096-byte clusters and nPos 10000, the places tried are 14096, 18192 and so on from nStart,
    // each 1808 bytes into its cluster. A found gap is at least one cluster, which lets 0 stand
    // for "not found".
    for (uint64_t nAt = nStart + nPos + cs; nAt - (nStart + nPos) <= nMaxGapBytes && nGap == 0;) {
        if (!read(nAt, kStep, window) || window.size() < cs)
            return {};
        for (size_t i = 0; i + 16 <= window.size(); i += static_cast<size_t>(cs)) {
            uint64_t nSize = Be32At(window.data() + i);
            if (Be32At(window.data() + i + 4) == FourCc("moov") && nSize >= 16 && nSize <= (64u << 20)) {
                nGap = nAt + i - (nStart + nPos);
                nMoov = nSize;
                break;
            }
        }
        // Moves on by whole clusters even after a short read; otherwise the places tried would
        // lose that offset. The window holds at least one cluster, so this does advance.
        nAt += window.size() / cs * cs;
    }
    if (nGap == 0)
        return {};
    std::vector<uint8_t> moov;
    std::vector<ISO_SAMPLE> samples;
    // Reading the tables also tests the find: four matching letters and a plausible size could
    // occur in other data.
    if (!ReadAt(nStart + nPos + nGap, static_cast<size_t>(nMoov), moov) ||
        !ReadIsoSamples(moov.data(), moov.size(), samples))
        return {};
    // The boxes after 'moov', in the second piece, end the file.
    uint64_t nEnd = nPos + nMoov;
    for (int nBoxes = 0; nBoxes < 64; ++nBoxes) {
        if (!ReadAt(nStart + nGap + nEnd, 16, head) || !IsTopLevelBox(head.data() + 4))
            break;
        uint64_t nBox = Be32At(head.data());
        if (nBox == 1)
            nBox = Be64At(head.data() + 8);
        // A box that runs past the disk is not the file's.
        if (nBox < 8 || !ReadAt(nStart + nGap + nEnd + nBox - 1, 1, head))
            break;
        nEnd += nBox;
    }
    if (!ReadAt(nStart + nGap + nEnd - 1, 1, head))
        return {};
    // Where the second piece may begin: after every video sample that checks only in
    // the first piece, at or before every one that checks only in the second.
    uint64_t nLow = 1, nHigh = nPos;
    std::vector<uint8_t> sample;
    auto Check = [&](const ISO_SAMPLE& c, uint64_t nDisk, uint64_t& nChecked) {
        const size_t nWant = static_cast<size_t>(std::min<uint64_t>(c.nLength, 1u << 20));
        // Calls read directly, because a short result is still of use: CheckSample is told how
        // many bytes came.
        if (!read(nDisk, nWant, sample))
            return SAMPLE_BAD;
        return CheckSample(c.nFormat, c.nLength, sample.data(), sample.size(), nChecked);
    };
    for (const ISO_SAMPLE& c : samples) {
        if (c.nLength == 0 || c.nOffset + c.nLength > nPos)
            continue;
        // The sample is tried at both places it could be. A result of good at both says nothing
        // about the split; bad at both gives up the attempt.
        uint64_t nChecked = 0, nChecked2 = 0;
        SAMPLE_CHECK e1 = Check(c, nStart + c.nOffset, nChecked);
        if (e1 == SAMPLE_UNKNOWN)
            continue;
        SAMPLE_CHECK e2 = Check(c, nStart + nGap + c.nOffset, nChecked2);
        if (e1 == SAMPLE_BAD && e2 == SAMPLE_BAD)
            return {};
        if (e1 == SAMPLE_GOOD && e2 == SAMPLE_BAD)
            nLow = std::max(nLow, c.nOffset + nChecked);
        if (e2 == SAMPLE_GOOD && e1 == SAMPLE_BAD)
            nHigh = std::min(nHigh, c.nOffset);
    }
    // Cluster starts in that range; where several remain, the first at which another file
    // begins in the first piece's place is where the file went elsewhere.
    uint64_t nSplit = 0;
    size_t nCandidates = 0;
    // Rounds nLow up to a cluster. If it is 8000 and nHigh 21000, with 4096-byte clusters, the
    // candidates are 8192, 12288, 16384 and 20480.
    for (uint64_t k = (nLow + cs - 1) / cs * cs; k <= nHigh; k += cs) {
        ++nCandidates;
        // A JPEG, ISO media or PNG signature counts as the start of another file. Without one
        // among several candidates nSplit stays 0, and no guess is made.
        if (nSplit == 0 && ReadAt(nStart + k, 16, head) &&
            ((head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) ||
             Be32At(head.data() + 4) == FourCc("ftyp") || std::memcmp(head.data(), "\x89PNG", 4) == 0))
            nSplit = k;
    }
    // A single candidate needs no foreign file as evidence and is taken as it is.
    if (nCandidates == 1)
        nSplit = (nLow + cs - 1) / cs * cs;
    if (nSplit == 0 || nSplit > nPos)
        return {};
    // Every video sample must check where the two pieces put it.
    for (const ISO_SAMPLE& c : samples) {
        // This pass also takes in samples beyond nPos, which the narrowing above left out. Formats
        // that cannot be checked pass.
        if (c.nLength == 0 || c.nOffset >= nEnd)
            continue;
        uint64_t nChecked = 0;
        const uint64_t nDisk = nStart + c.nOffset + (c.nOffset >= nSplit ? nGap : 0);
        if (Check(c, nDisk, nChecked) == SAMPLE_BAD)
            return {};
    }
    // Each extent is a disk position and a length. With nStart 0, nSplit 8192, nGap 40960 and nEnd
    // 30000 they are (0, 8192) and (49152, 21808), and the lengths add up to nEnd.
    return {{nStart, nSplit}, {nStart + nSplit + nGap, nEnd - nSplit}};
}
