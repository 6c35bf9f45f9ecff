#pragma once

// Helpers the FAT and exFAT readers share; not part of the listing's interface.

#include "recover/FsListing.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace fsdetail {

inline uint16_t Le16(const uint8_t* p) {
    return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t Le32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t Le64(const uint8_t* p) {
    return uint64_t(Le32(p)) | uint64_t(Le32(p + 4)) << 32;
}

// A DOS date and time (2-second steps) as seconds since 1970. bLocal: the card's clock was local
// time (FAT, exFAT without a UTC offset); else nUtcOffsetMinutes is subtracted. False for
// dates that are not dates (month 0, day 0, ...).
bool DosTimeToUnix(uint16_t nDate, uint16_t nTime, bool bLocal, int nUtcOffsetMinutes, int64_t& nOut);

// Appends UTF-16LE code units as UTF-8; stops at a NUL. Lone surrogates become U+FFFD.
void AppendUtf16(std::string& out, const std::vector<uint16_t>& units);

// Cluster numbers from nFirst following next() while they are valid data clusters
// (2 .. nClusters + 1), at most nMax of them; a loop ends the walk at the latest after nMax.
std::vector<uint32_t> FollowChain(uint32_t nFirst, uint64_t nClusters, uint64_t nMax,
                                  const std::function<uint32_t(uint32_t)>& next);

// nCount clusters from nFirst on, cut at the volume's last cluster.
std::vector<uint32_t> ContiguousClusters(uint32_t nFirst, uint64_t nClusters, uint64_t nCount);

// The disk extents of a cluster list, covering at most nBytes, neighbours merged.
std::vector<FS_EXTENT> ClusterExtents(const FS_VOLUME& volume, const std::vector<uint32_t>& clusters,
                                      uint64_t nBytes);

// Reads the bytes of extents (at most nMax) into out; false on a read failure.
bool ReadExtents(BlockDevice& device, const std::vector<FS_EXTENT>& extents, uint64_t nMax,
                 std::vector<uint8_t>& out);

// A name part made safe to show as one path component: '/' and control characters become '_'.
std::string CleanComponent(std::string s);

} // namespace fsdetail
