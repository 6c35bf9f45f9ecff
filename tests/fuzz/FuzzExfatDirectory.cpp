// A small disk through the exFAT reader: the listing ends, and every extent it gives lies
// inside its volume's data area, no byte of it twice in one file.
#include "recover/FsListing.h"
#include "tests/fuzz/FuzzDiskImage.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    MemoryBlockDevice dev(kFuzzDiskBytes);
    FillFuzzDisk(dev, pData, nSize);
    CRunControl control;
    FS_LIMITS limits;
    limits.nMaxFiles = 5000;
    limits.nMaxDirectoryBytes = 256 << 10; // keeps each input quick on a 4 MiB disk
    FS_LISTING listing;
    ListExfatVolume(dev, 0, dev.Size(), listing, control, limits);
    if (listing.files.size() > limits.nMaxFiles)
        std::abort();
    for (const auto& f : listing.files) {
        const FS_VOLUME& v = listing.volumes.at(f.nVolume);
        if (!ExtentsApart(f))
            std::abort();
        for (const auto& e : f.extents)
            if (e.nOffset < v.nDataOffset || e.End() > v.nDataOffset + v.nClusters * v.nClusterBytes)
                std::abort();
    }
    return 0;
}
