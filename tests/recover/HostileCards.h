#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Card images whose directories lie: cluster chains that loop back on themselves and entries
// that claim far more bytes than the card holds, each file starting like a JPEG so that a
// reader that believes them tries to recover it. Sectors of 512 bytes, clusters of one sector.
// nBytes (a multiple of 1 MiB, at least 4 MiB) is the whole image.

// FAT32 on the whole disk. Root: "LOOP1.JPG" (4 GiB - 1, its cluster points at itself),
// "LOOP2.JPG" (4 GiB - 1, two clusters pointing at each other), "CHAIN.JPG" (4 GiB - 1, a
// chain that runs back to its second cluster after 16) and a deleted "_IG.JPG" (4 GiB - 1).
std::vector<uint8_t> MakeLoopingFat32(uint64_t nBytes);

// exFAT on the whole disk. Root: "LOOP.JPG" (1 TiB through a chain that points at itself),
// "ROW.JPG" (1 TiB said to lie in a row), "WRAP.JPG" (2^64 - 1 bytes) and a deleted
// "GONE.JPG" (1 TiB through a chain that loops).
std::vector<uint8_t> MakeLoopingExfat(uint64_t nBytes);

// The image's sectors that are not all zeros, as fuzz input records (16-bit little-endian
// sector number, then the sector): what tests/fuzz/FuzzDiskImage.h reads back.
std::vector<uint8_t> FuzzRecords(const std::vector<uint8_t>& image);
