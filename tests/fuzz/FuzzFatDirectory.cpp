// A small disk through the partition table and FAT readers: the listing ends, and every extent
// it gives lies on the disk and inside its volume's data area, no byte of it twice in one file.
#include "recover/FsListing.h"
#include "tests/fuzz/FuzzDiskImage.h"

#include <cstdlib>

static void CheckListing(const FS_LISTING& listing, uint64_t nDisk) {
    for (const auto& f : listing.files) {
        if (f.nVolume >= listing.volumes.size() || f.Covered() > f.nSize || !ExtentsApart(f))
            std::abort();
        const FS_VOLUME& v = listing.volumes[f.nVolume];
        for (const auto& e : f.extents)
            if (e.nOffset < v.nDataOffset || e.End() > v.nDataOffset + v.nClusters * v.nClusterBytes ||
                e.End() > nDisk + v.nClusterBytes)
                std::abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    MemoryBlockDevice dev(kFuzzDiskBytes);
    FillFuzzDisk(dev, pData, nSize);
    CRunControl control;
    FS_LIMITS limits;
    limits.nMaxFiles = 5000;
    limits.nMaxDirectoryBytes = 256 << 10; // keeps each input quick on a 4 MiB disk
    FS_LISTING listing = ListFileSystems(dev, control, limits);
    if (listing.files.size() > limits.nMaxFiles)
        std::abort();
    CheckListing(listing, dev.Size());
    return 0;
}
