// Arbitrary bytes through the JPEG walk, handed over in arbitrary pieces, through the header
// reader, all in memory and partly on a disk, and through the scan of a small disk holding them:
// the outcome never depends on where the pieces end, no reported length reaches past the bytes
// the walk was given, and every find lies on the disk, is told once and gets exactly one check.
#include "recover/FindBytes.h"
#include "recover/JpegScan.h"
#include "recover/JpegWalk.h"
#include "tests/support/MemoryBlockDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

struct OUTCOME {
    WalkResult eResult = WALK_MORE;
    uint64_t nLength = 0;
};

OUTCOME Walk(const uint8_t* pData, size_t nSize, const std::vector<size_t>& pieces) {
    JpegWalkState state;
    size_t nFrom = 0;
    for (size_t i = 0; nFrom < nSize || i == 0; ++i) {
        size_t nPiece = i < pieces.size() ? pieces[i] : nSize - nFrom;
        if (nPiece > nSize - nFrom)
            nPiece = nSize - nFrom;
        size_t nConsumed = 0;
        WalkResult e = WalkJpeg(state, pData + nFrom, nPiece, nConsumed);
        if (nConsumed > nPiece)
            std::abort();
        if (e != WALK_MORE) {
            if (state.nImageLength > nFrom + nPiece)
                std::abort();
            if (e == WALK_END && state.nImageLength != nFrom + nConsumed)
                std::abort();
            return {e, state.nImageLength};
        }
        if (nConsumed != nPiece)
            std::abort();
        nFrom += nPiece;
        if (nPiece == 0 && nFrom >= nSize)
            break;
    }
    return {};
}

class CCheckingReceiver : public CScanReceiver {
  public:
    CCheckingReceiver(uint64_t nDisk, bool bDeep) : m_nDisk(nDisk), m_bDeep(bDeep) {}
    void OnImageFound(FoundImage image) override {
        if (m_bEnded || image.nEnd <= image.nStart || image.nEnd > m_nDisk ||
            (!m_bDeep && image.nStart % 512 != 0))
            std::abort();
        m_found.push_back(std::move(image));
        m_checked.push_back(false);
    }
    void OnImageChecked(const FIND_CHECK& check) override {
        if (m_bEnded || check.nFind < 0 || size_t(check.nFind) >= m_found.size() ||
            m_checked[size_t(check.nFind)])
            std::abort();
        m_checked[size_t(check.nFind)] = true;
        FoundImage& f = m_found[size_t(check.nFind)];
        f.ApplyCheck(check);
        if (f.nEnd <= f.nStart || f.nEnd > m_nDisk)
            std::abort();
    }
    void OnScanFinished() override { End(); }
    void OnScanAborted() override { End(); }
    void End() {
        if (m_bEnded)
            std::abort();
        m_bEnded = true;
        for (bool b : m_checked)
            if (!b)
                std::abort();
    }
    uint64_t m_nDisk;
    bool m_bDeep;
    bool m_bEnded = false;
    std::vector<FoundImage> m_found;
    std::vector<bool> m_checked;
};

// The header read all in memory and with only its first bytes in memory, the rest from a disk at
// an odd offset: both agree, and a valid header's scan lies within the bytes.
void CheckHead(const uint8_t* pStream, size_t nStream, uint8_t bySeed) {
    CFindBytes whole(pStream, nStream, nullptr, 0, nStream);
    JPEG_HEAD a = ReadJpegHead(whole);
    const size_t nInMemory = std::min<size_t>(nStream, size_t(bySeed) * 37 % (nStream + 1));
    const uint64_t nAt = 512 * (bySeed % 3) + bySeed % 7;
    MemoryBlockDevice dev((nAt + nStream + 511) / 512 * 512 + 512, 512);
    std::copy(pStream, pStream + nStream, dev.Data().begin() + static_cast<ptrdiff_t>(nAt));
    CFindBytes split(pStream, nInMemory, &dev, nAt, nAt + nStream);
    JPEG_HEAD b = ReadJpegHead(split);
    if (a.bValid != b.bValid || a.nScanAt != b.nScanAt || (a.bValid && a.nScanAt + 2 > nStream))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2)
        return 0;
    // The first byte sets the pieces' lengths, the rest is the stream.
    uint8_t bySeed = pData[0];
    const uint8_t* pStream = pData + 1;
    size_t nStream = nSize - 1;
    std::vector<size_t> pieces;
    for (size_t n = 0, k = bySeed; n < nStream; k = k * 33 + 7) {
        size_t nPiece = (k % 11 == 0) ? 0 : 1 + k % (bySeed % 64 + 1);
        pieces.push_back(nPiece);
        n += nPiece;
    }
    OUTCOME whole = Walk(pStream, nStream, {});
    OUTCOME split = Walk(pStream, nStream, pieces);
    if (whole.eResult != split.eResult || whole.nLength != split.nLength)
        std::abort();
    CheckHead(pStream, nStream, bySeed);

    // The stream as a disk, with the same bytes also starting at a sector boundary behind a
    // start-of-image signature. A scan costs far more than a walk, so only some inputs get one.
    if (bySeed % 8 != 0)
        return 0;
    uint64_t nDisk = (nStream * 2 + 4 + 511) / 512 * 512 + 512;
    MemoryBlockDevice dev(nDisk, 512);
    std::copy(pStream, pStream + nStream, dev.Data().begin());
    uint64_t nSecond = (nStream + 511) / 512 * 512;
    const uint8_t soi[] = {0xFF, 0xD8, 0xFF, 0xE1};
    std::copy(soi, soi + 4, dev.Data().begin() + nSecond);
    std::copy(pStream, pStream + nStream, dev.Data().begin() + nSecond + 4);
    // Sector starts for JPEGs only, or every byte for every kind (bytes inside finds included).
    ScanParams params;
    params.bDeep = bySeed % 16 == 8;
    params.bKeepDamaged = bySeed % 32 == 8;
    if (params.bDeep)
        params.nTypes = kFindAllTypes;
    CCheckingReceiver receiver(nDisk, params.bDeep);
    CRunControl control;
    ScanThreadProc(params, dev, receiver, control);
    if (!receiver.m_bEnded)
        std::abort();
    return 0;
}
