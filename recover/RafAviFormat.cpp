#include "recover/FormatParse.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr uint64_t kMaxRafBytes = 512ull << 20;
}

PARSED_FIND ParseRaf(CFindBytes& bytes) {
    PARSED_FIND f;
    uint8_t head[16];
    if (!bytes.Read(0, head, 16) || std::memcmp(head, "FUJIFILMCCD-RAW ", 16) != 0)
        return f;
    // The directory at 84: (offset, length) of the JPEG preview, the CFA header and the CFA data.
    constexpr uint64_t kDirectory = 84, kHeaderEnd = 108;
    uint32_t v[6];
    for (int i = 0; i < 6; ++i)
        if (!bytes.Be32(kDirectory + 4 * i, v[i]))
            return f;
    if (v[0] < kHeaderEnd || v[1] == 0)
        return f; // every RAF starts its preview after the header
    f.bFound = true;
    f.eType = FIND_RAF;
    uint64_t nEnd = kHeaderEnd;
    for (int i = 0; i < 6; i += 2) {
        uint64_t nTo = uint64_t(v[i]) + v[i + 1];
        if (v[i + 1] == 0 || v[i] < kHeaderEnd)
            continue; // no part there
        if (nTo > kMaxRafBytes)
            return {}; // no camera writes such a file: a chance match
        nEnd = std::max(nEnd, nTo);
    }
    if (nEnd > bytes.Limit()) {
        f.DamagedAt(bytes.Limit());
        return f;
    }
    f.nSize = nEnd;
    f.bComplete = true;
    return f;
}

namespace {

bool IsFourCc(const uint8_t* p) {
    for (int i = 0; i < 4; ++i)
        if (p[i] < 0x20 || p[i] > 0x7E)
            return false;
    return true;
}

// The sub-chunks of one RIFF chunk from nFrom to nTo must tile it; false with nBad where not.
bool SubChunksTile(CFindBytes& bytes, uint64_t nFrom, uint64_t nTo, uint64_t& nBad) {
    uint64_t nPos = nFrom;
    while (nPos + 8 <= nTo) {
        uint8_t head[8];
        if (!bytes.Read(nPos, head, 8) || !IsFourCc(head)) {
            nBad = nPos;
            return false;
        }
        uint64_t nChunk =
            uint64_t(head[7]) << 24 | uint64_t(head[6]) << 16 | uint64_t(head[5]) << 8 | head[4];
        uint64_t nNext = nPos + 8 + nChunk + (nChunk & 1);
        if (nNext > nTo + (nChunk & 1)) {
            nBad = nPos;
            return false;
        }
        nPos = nNext;
    }
    return true;
}

} // namespace

PARSED_FIND ParseAvi(CFindBytes& bytes) {
    PARSED_FIND f;
    uint8_t head[16];
    if (!bytes.Read(0, head, 16) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "AVI ", 4) != 0 || std::memcmp(head + 12, "LIST", 4) != 0)
        return f;
    f.bFound = true;
    f.eType = FIND_AVI;
    uint64_t nPos = 0;
    // The first RIFF 'AVI ' chunk, then any 'AVIX' extension chunks of an OpenDML file.
    while (true) {
        uint32_t nRiff = 0;
        if (!bytes.Le32(nPos + 4, nRiff) || nRiff < 4) {
            if (nPos == 0)
                return PARSED_FIND{}; // a RIFF header too short to hold its own form type
            f.DamagedAt(nPos);
            return f;
        }
        uint64_t nEnd = nPos + 8 + nRiff;
        if (nEnd > bytes.Limit()) {
            f.DamagedAt(bytes.Limit());
            return f;
        }
        uint64_t nBad = 0;
        if (!SubChunksTile(bytes, nPos + 12, nEnd, nBad)) {
            f.DamagedAt(nBad);
            return f;
        }
        nPos = std::min(nEnd + (nRiff & 1), bytes.Limit());
        if (!bytes.Read(nPos, head, 12) || std::memcmp(head, "RIFF", 4) != 0 ||
            std::memcmp(head + 8, "AVIX", 4) != 0)
            break;
    }
    f.nSize = nPos;
    f.bComplete = true;
    return f;
}
