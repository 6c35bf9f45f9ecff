// Arbitrary bytes through the JPEG walk, handed over in arbitrary pieces, and through the scan
// of a small disk holding them: the outcome never depends on where the pieces end, no reported
// length reaches past the bytes the walk was given, and every find lies on the disk.
#include "recover/JpegScan.h"
#include "recover/JpegWalk.h"
#include "tests/support/MemoryBlockDevice.h"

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
    explicit CCheckingReceiver(uint64_t nDisk) : m_nDisk(nDisk) {}
    void OnImageFound(FoundImage image) override {
        if (m_bEnded || image.nEnd <= image.nStart || image.nEnd > m_nDisk || image.nStart % 512 != 0)
            std::abort();
    }
    void OnScanFinished() override { End(); }
    void OnScanAborted() override { End(); }
    void End() {
        if (m_bEnded)
            std::abort();
        m_bEnded = true;
    }
    uint64_t m_nDisk;
    bool m_bEnded = false;
};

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
    ScanParams params;
    CCheckingReceiver receiver(nDisk);
    CRunControl control;
    ScanThreadProc(params, dev, receiver, control);
    if (!receiver.m_bEnded)
        std::abort();
    return 0;
}
