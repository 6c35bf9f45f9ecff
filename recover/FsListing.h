#pragma once

#include "common/RunControl.h"
#include "device/BlockDevice.h"

#include <cstdint>
#include <string>
#include <vector>

// What the FAT and exFAT directories of a card still tell about its files, read straight from
// the disk without mounting. Every read stays inside the disk and inside the volume; a corrupt
// table shortens the listing, it never makes the reader loop or read elsewhere.

// A run of bytes on the disk.
struct FS_EXTENT {
    uint64_t nOffset = 0; // byte offset on the disk
    uint64_t nLength = 0;

    uint64_t End() const { return nOffset + nLength; }
    bool operator==(const FS_EXTENT&) const = default;
};

enum FS_TYPE { FS_FAT12, FS_FAT16, FS_FAT32, FS_EXFAT };

// How a file's clusters were found.
enum FS_CHAIN {
    CHAIN_FAT,        // followed through the allocation table
    CHAIN_CONTIGUOUS, // exFAT said the file is contiguous (NoFatChain)
    CHAIN_GUESSED,    // the chain is gone (deleted file): contiguous from the first cluster
};

// One volume: where its clusters lie on the disk.
struct FS_VOLUME {
    FS_TYPE eType = FS_FAT32;
    uint64_t nOffset = 0;     // byte offset of its boot sector on the disk
    uint64_t nDataOffset = 0; // byte offset of cluster 2 on the disk
    uint32_t nClusterBytes = 0;
    uint64_t nClusters = 0; // usable clusters, numbered from 2

    uint64_t ClusterOffset(uint64_t nCluster) const { return nDataOffset + (nCluster - 2) * nClusterBytes; }
};

// One file entry, live or deleted.
struct FS_FILE {
    std::string strPath;        // "/DCIM/100CANON/IMG_0001.JPG", '/' separated, UTF-8
    std::string strName;        // the last part of strPath
    int64_t nModified = 0;      // seconds since 1970 (UTC), when bHasModified
    bool bHasModified = false;  // false when the entry's date is not a valid date
    uint64_t nSize = 0;         // bytes, from the entry
    uint32_t nFirstCluster = 0; // 0 for an empty file
    bool bDeleted = false;      // the entry, or a directory above it, is marked deleted
    FS_CHAIN eChain = CHAIN_FAT;
    size_t nVolume = 0; // index into FS_LISTING::volumes
    // The file's bytes in file order. Their lengths add up to nSize unless the chain ended
    // early or ran off the volume; then they cover what there is.
    std::vector<FS_EXTENT> extents;

    uint64_t Covered() const {
        uint64_t n = 0;
        for (const auto& e : extents)
            n += e.nLength;
        return n;
    }
};

struct FS_LISTING {
    std::vector<FS_VOLUME> volumes;
    std::vector<FS_FILE> files; // directory order, volume by volume
};

// Limits that keep a corrupt or hostile card cheap to read.
struct FS_LIMITS {
    size_t nMaxFiles = 1000000;
    int nMaxDepth = 32;
    uint64_t nMaxTableBytes = 256ull << 20;    // allocation table read into memory at most
    uint64_t nMaxDirectoryBytes = 32ull << 20; // one directory's entries at most
    uint64_t nMaxExtents = 4ull << 20;         // extents of all files together (16 bytes each)
};

// Reads the volumes of the disk: those of an MBR or GPT partition table, else the disk itself as
// one volume. Stops early (with what it has) on a stop request.
FS_LISTING ListFileSystems(BlockDevice& device, CRunControl& control, const FS_LIMITS& limits = {});

// Reads one FAT12/16/32 or exFAT volume whose boot sector lies at nOffset and which may use at
// most nBytes of the disk; appends it and its files to listing. False when the sector holds no
// usable boot sector of either kind.
bool ListFatVolume(BlockDevice& device, uint64_t nOffset, uint64_t nBytes, FS_LISTING& listing,
                   CRunControl& control, const FS_LIMITS& limits = {});
bool ListExfatVolume(BlockDevice& device, uint64_t nOffset, uint64_t nBytes, FS_LISTING& listing,
                     CRunControl& control, const FS_LIMITS& limits = {});

// nBytes at any byte offset, read in whole sectors; false when any of it lies past the disk or
// cannot be read.
bool ReadDiskBytes(BlockDevice& device, uint64_t nOffset, size_t nBytes, std::vector<uint8_t>& out);
