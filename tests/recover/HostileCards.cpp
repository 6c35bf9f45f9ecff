/*
 * Builds FAT32 and exFAT images in memory whose cluster chains loop and whose file sizes exceed
 * what those chains hold, and packs an image into sector records. The Put helpers write
 * little-endian fields into a zero-filled buffer, so whatever a maker does not set reads as 0.
 * Offsets are not checked against the buffer: nBytes must reach past the last JPEG head, in
 * cluster 30 for FAT32 and cluster 5 for exFAT.
 */
#include "tests/recover/HostileCards.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

void Put16(std::vector<uint8_t>& b, size_t nAt, uint32_t v) {
    b[nAt] = uint8_t(v);
    b[nAt + 1] = uint8_t(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t nAt, uint32_t v) {
    Put16(b, nAt, v & 0xFFFF);
    Put16(b, nAt + 2, v >> 16);
}
void Put64(std::vector<uint8_t>& b, size_t nAt, uint64_t v) {
    Put32(b, nAt, uint32_t(v));
    Put32(b, nAt + 4, uint32_t(v >> 32));
}

// The first bytes of a JPEG (SOI, an APP0 segment) at the start of a cluster.
void PutJpegHead(std::vector<uint8_t>& b, size_t nAt) {
    const uint8_t head[] = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00, 0x01, 0x01};
    std::copy(std::begin(head), std::end(head), b.begin() + static_cast<std::ptrdiff_t>(nAt));
}

// szName11 is the on-disk form: exactly 11 bytes, the name padded with spaces to 8, no dot. The
// cluster number is split, high half at 20 and low half at 26.
void PutShortEntry(std::vector<uint8_t>& b, size_t nAt, const char* szName11, uint32_t nCluster,
                   uint32_t nSize) {
    std::memcpy(&b[nAt], szName11, 11);
    b[nAt + 11] = 0x20; // archive
    Put16(b, nAt + 20, nCluster >> 16);
    Put16(b, nAt + 22, 0x6000);           // 12:00
    Put16(b, nAt + 24, (44 << 9) | 0x21); // 2024-01-01
    Put16(b, nAt + 26, nCluster & 0xFFFF);
    Put32(b, nAt + 28, nSize);
}

} // namespace

std::vector<uint8_t> MakeLoopingFat32(uint64_t nBytes) {
    std::vector<uint8_t> b(nBytes, 0);
    const uint32_t nSectors = static_cast<uint32_t>(nBytes / 512);
    const uint32_t nReserved = 32;
    // Four bytes for each sector of the image, rounded up. At 1 MiB, 2048 sectors need 16 table
    // sectors, so the data starts at sector 48.
    const uint32_t nFatSectors = (nSectors * 4 + 511) / 512;
    b[0] = 0xEB, b[1] = 0x58, b[2] = 0x90;
    std::memcpy(&b[3], "MSWIN4.1", 8);
    Put16(b, 11, 512);
    b[13] = 1; // sectors per cluster
    Put16(b, 14, nReserved);
    b[16] = 1; // tables
    b[21] = 0xF8;
    Put32(b, 32, nSectors);
    Put32(b, 36, nFatSectors);
    Put32(b, 44, 2); // root cluster
    b[510] = 0x55, b[511] = 0xAA;

    const size_t nFat = size_t(nReserved) * 512;
    const size_t nData = nFat + size_t(nFatSectors) * 512;
    auto link = [&](uint32_t c, uint32_t nNext) { Put32(b, nFat + c * 4, nNext); };
    auto cluster = [&](uint32_t c) { return nData + size_t(c - 2) * 512; };
    link(0, 0x0FFFFFF8);
    link(1, 0x0FFFFFFF);
    link(2, 0x0FFFFFFF); // the root, one cluster
    link(3, 3);
    link(4, 5);
    link(5, 4);
    for (uint32_t c = 10; c < 26; ++c)
        link(c, c + 1);
    // The chain runs from 10 to 26 and then back to 11, so it never meets its first cluster again;
    // comparing with the start alone would not reveal the loop.
    link(26, 11);
    const size_t nRoot = cluster(2);
    PutShortEntry(b, nRoot + 0, "LOOP1   JPG", 3, 0xFFFFFFFF);
    PutShortEntry(b, nRoot + 32, "LOOP2   JPG", 4, 0xFFFFFFFF);
    PutShortEntry(b, nRoot + 64, "CHAIN   JPG", 10, 0xFFFFFFFF);
    // 0xE5 as first byte marks a deleted entry. The table holds 0 for cluster 30, so no chain
    // leads on from it.
    PutShortEntry(b, nRoot + 96, "\xE5IG     JPG", 30, 0xFFFFFFFF);
    for (uint32_t c : {3u, 4u, 10u, 30u})
        PutJpegHead(b, cluster(c));
    return b;
}

std::vector<uint8_t> MakeLoopingExfat(uint64_t nBytes) {
    std::vector<uint8_t> b(nBytes, 0);
    const uint64_t nSectors = nBytes / 512;
    const uint32_t nFatSector = 24;
    const uint32_t nFatSectors = static_cast<uint32_t>((nSectors * 4 + 511) / 512);
    const uint32_t nHeap = nFatSector + nFatSectors;
    const uint32_t nClusters = static_cast<uint32_t>(nSectors - nHeap);
    b[0] = 0xEB, b[1] = 0x76, b[2] = 0x90;
    std::memcpy(&b[3], "EXFAT   ", 8);
    Put64(b, 72, nSectors);
    Put32(b, 80, nFatSector);
    Put32(b, 84, nFatSectors);
    Put32(b, 88, nHeap);
    Put32(b, 92, nClusters);
    Put32(b, 96, 2); // root cluster
    b[108] = 9;      // 512-byte sectors
    b[109] = 0;      // one sector a cluster
    b[110] = 1;
    b[510] = 0x55, b[511] = 0xAA;

    const size_t nFat = size_t(nFatSector) * 512;
    auto link = [&](uint32_t c, uint32_t nNext) { Put32(b, nFat + c * 4, nNext); };
    auto cluster = [&](uint32_t c) { return size_t(nHeap) * 512 + size_t(c - 2) * 512; };
    link(0, 0xFFFFFFF8);
    link(1, 0xFFFFFFFF);
    link(2, 0xFFFFFFFF); // the root
    link(3, 3);
    link(5, 6);
    link(6, 5);
    size_t nAt = cluster(2);
    // One file entry set: file, stream extension, one name entry.
    auto entrySet = [&](const std::string& strName, bool bInUse, uint8_t byFlags, uint32_t nCluster,
                        uint64_t nLength) {
        // Bit 7 of the type means in use: 0x85, 0xC0 and 0xC1 in a live set, 0x05, 0x40 and 0x41
        // in a deleted one.
        uint8_t byUse = bInUse ? 0x80 : 0x00;
        b[nAt] = 0x05 | byUse;
        b[nAt + 1] = 2;
        Put16(b, nAt + 4, 0x20);
        Put32(b, nAt + 12, uint32_t((44 << 9) | 0x21) << 16 | 0x6000);
        b[nAt + 32] = 0x40 | byUse;
        b[nAt + 33] = byFlags;
        b[nAt + 35] = static_cast<uint8_t>(strName.size());
        Put64(b, nAt + 40, nLength);
        Put32(b, nAt + 52, nCluster);
        Put64(b, nAt + 56, nLength);
        b[nAt + 64] = 0x41 | byUse;
        for (size_t i = 0; i < strName.size(); ++i)
            Put16(b, nAt + 66 + 2 * i, uint8_t(strName[i]));
        // A set is three 32-byte entries, so the one-cluster root has room for five.
        nAt += 96;
    };
    entrySet("LOOP.JPG", true, 0x01, 3, 1ull << 40);
    // Flag 0x02 says the clusters lie in a row from 4 and the table is not used.
    entrySet("ROW.JPG", true, 0x03, 4, 1ull << 40);
    // Rounding this length up to clusters wraps in 64 bits: UINT64_MAX + 511 gives 510, which is 0
    // clusters.
    entrySet("WRAP.JPG", true, 0x01, 4, UINT64_MAX);
    entrySet("GONE.JPG", false, 0x01, 5, 1ull << 40);
    for (uint32_t c : {3u, 4u, 5u})
        PutJpegHead(b, cluster(c));
    return b;
}

std::vector<uint8_t> FuzzRecords(const std::vector<uint8_t>& image) {
    std::vector<uint8_t> records;
    // The sector number gets two bytes, so sectors from 65536 (32 MiB) on are left out, as is a
    // partial last one.
    for (size_t nSector = 0; nSector < image.size() / 512 && nSector < 0x10000; ++nSector) {
        const uint8_t* p = &image[nSector * 512];
        if (std::all_of(p, p + 512, [](uint8_t by) { return by == 0; }))
            continue;
        // A record is 514 bytes, number first. A 1 MiB looping FAT32 image has 7 sectors that are
        // not zero (boot, table, root, four heads) and packs to 3598 bytes.
        records.push_back(uint8_t(nSector));
        records.push_back(uint8_t(nSector >> 8));
        records.insert(records.end(), p, p + 512);
    }
    return records;
}
