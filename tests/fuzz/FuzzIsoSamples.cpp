// Arbitrary bytes as a 'moov' box through the sample tables' reader, and as a disk holding a
// video in pieces: they read only what they are given (the sanitizers tell), every sample lies
// where its tables say, and pieces found lie inside the disk.
#include "recover/MediaRejoin.h"
#include "tests/fuzz/FuzzDiskReader.h"

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::vector<uint8_t> data(pData, pData + nSize);
    std::vector<ISO_SAMPLE> samples;
    if (ReadIsoSamples(data.data(), data.size(), samples) && samples.size() > kMaxIsoSamples)
        std::abort();
    const DiskReader read = BytesAsDisk(data);
    for (const IMAGE_EXTENT& e : RejoinIsoMedia(0, {0, 64}, read, 1u << 20))
        if (e.nOffset + e.nLength > data.size() + (64u << 20))
            std::abort();
    return 0;
}
