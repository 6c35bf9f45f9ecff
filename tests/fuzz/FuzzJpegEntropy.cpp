// Arbitrary bytes as a photo through the strict decoder and the piecing together of fragments:
// they read only what they are given (the sanitizers tell), every MCU step moves on or stops,
// pieces found lie inside the bytes, and the check's verdict and position are libjpeg-turbo's
// own. The first byte chooses where the bytes are cut in two runs and the cluster size.
#include "recover/JpegDecode.h"
#include "recover/JpegEntropy.h"
#include "recover/JpegRejoin.h"
#include "tests/fuzz/FuzzDiskReader.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 2)
        return 0;
    const uint8_t byChoice = pData[0];
    std::vector<uint8_t> data(pData + 1, pData + nSize);
    JPEG_FRAME frame;
    if (ReadJpegFrame(data.data(), data.size(), frame)) {
        if (frame.nScanAt > data.size())
            std::abort();
        const size_t nCut = std::min(data.size(), frame.nScanAt + byChoice * 7);
        std::vector<uint8_t> a(data.begin(), data.begin() + nCut), b(data.begin() + nCut, data.end());
        JPEG_BYTES bytes{0, a.data(), a.size(), b.data(), b.size()};
        JPEG_ENTROPY_STATE s = JpegScanStart(frame);
        JPEG_MCU_DC dc;
        for (uint64_t i = 0; i <= frame.Mcus(); ++i) {
            const uint64_t nBits = s.nBitPos();
            if (DecodeJpegMcu(frame, bytes, s, dc) != STEP_MCU)
                break;
            if (s.nBitPos() <= nBits || s.nPos > bytes.End())
                std::abort();
        }
    }
    JPEG_DECODE decode = DecodeJpeg(data.data(), data.size());
    // The faster pass over the codes decides only what libjpeg-turbo alone would.
    const JPEG_DECODE alone = DecodeJpegWithLibjpeg(data.data(), data.size());
    if (alone.bWhole != decode.bWhole || alone.bHeaderRead != decode.bHeaderRead ||
        (!alone.bWhole && alone.nFirstBad != decode.nFirstBad))
        std::abort();
    if (decode.bWhole || data.size() < 4)
        return 0;
    // The disk is the bytes again; the photo is the first half of them.
    const DiskReader read = BytesAsDisk(data);
    const size_t nHead = std::max<size_t>(4, data.size() / 2);
    CRunControl control;
    REJOIN_LIMITS limits;
    limits.nMaxTrials = 2000;
    limits.nMaxDecodes = 20;
    CLUSTER_GRID grid{0, 64u << (byChoice & 3)};
    for (const IMAGE_EXTENT& e :
         RejoinJpeg(0, data.data(), nHead, DecodeJpeg(data.data(), nHead), grid, read, control, limits))
        if (e.nOffset + e.nLength > data.size())
            std::abort();
    return 0;
}
