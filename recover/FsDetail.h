#pragma once

// Helpers the FAT and exFAT readers share; not part of the listing's interface.

#include "recover/FsListing.h"

#include <cstdint>
#include <functional>
#include <set>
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
// (2 .. nClusters + 1), at most nMax of them. A hostile table may loop, so the chain ends before
// the first cluster it meets again: it never holds a cluster twice. seen is scratch for that,
// all false before and after; it has a flag for every cluster next() knows a successor of, and
// a cluster past it ends the chain.
std::vector<uint32_t> FollowChain(uint32_t nFirst, uint64_t nClusters, uint64_t nMax,
                                  const std::function<uint32_t(uint32_t)>& next, std::vector<bool>& seen);

// nCount clusters from nFirst on, cut at the volume's last cluster.
std::vector<uint32_t> ContiguousClusters(uint32_t nFirst, uint64_t nClusters, uint64_t nCount);

// The clusters nBytes fill, at most the volume's (the count from an entry may be anything up to
// 2^64 - 1, which must neither wrap nor size anything larger than the volume).
uint64_t ClustersFor(const FS_VOLUME& volume, uint64_t nBytes);

// The disk extent of nBytes lying in a row from cluster nFirst, cut at the end of the data area;
// empty when nFirst is no data cluster. Needs no cluster list, whatever nBytes says.
std::vector<FS_EXTENT> ContiguousExtent(const FS_VOLUME& volume, uint32_t nFirst, uint64_t nBytes);

// The disk extents of a cluster list, covering at most nBytes, neighbours merged.
std::vector<FS_EXTENT> ClusterExtents(const FS_VOLUME& volume, const std::vector<uint32_t>& clusters,
                                      uint64_t nBytes);

// Reads the bytes of extents (at most nMax) into out; false on a read failure.
bool ReadExtents(BlockDevice& device, const std::vector<FS_EXTENT>& extents, uint64_t nMax,
                 std::vector<uint8_t>& out);

// A name part made safe to show as one path component: '/' and control characters become '_'.
std::string CleanComponent(std::string s);

// One directory still to read: its bytes on the disk and its place in the tree.
struct DIR_TODO {
    std::vector<FS_EXTENT> extents;
    std::string strPath;
    int nDepth = 0;
    bool bDeleted = false; // it lies in a deleted directory, or is one
};

// The walk of a FAT or exFAT tree: the allocation table read once (unless larger than the
// limits allow), then the directories depth first from the root, each at most once (by its
// first cluster) and no deeper than the limits, until the listing is full or a stop request.
// A reader gives its table's chain rule, its root and its entry format.
class CDirectoryWalk {
  public:
    CDirectoryWalk(BlockDevice& device, const FS_VOLUME& volume, FS_LISTING& listing, size_t nVolume,
                   CRunControl& control, const FS_LIMITS& limits)
        : m_device(device), m_v(volume), m_listing(listing), m_nVolume(nVolume), m_control(control),
          m_limits(limits) {}
    virtual ~CDirectoryWalk() = default;

    void Walk(uint64_t nFatOffset, uint64_t nFatBytes);

  protected:
    // The cluster after c in the table in m_fat, 0 when the table says none.
    virtual uint32_t Next(uint32_t c) const = 0;
    // The root directory, once the table has been read.
    virtual DIR_TODO Root() = 0;
    // The entries of one directory (bRoot: the root's): its files go to the listing, its
    // subdirectories to Enter.
    virtual void ReadDirectory(const std::vector<uint8_t>& entries, const DIR_TODO& dir, bool bRoot) = 0;

    uint64_t MaxDirClusters() const { return m_limits.nMaxDirectoryBytes / m_v.nClusterBytes + 1; }
    // nMax clusters at most from nFirst: the table's chain, or the clusters in a row without one.
    std::vector<uint32_t> Chain(uint32_t nFirst, uint64_t nMax) const;
    // True the first time a directory starting at nCluster is met within the depth limit.
    bool FirstVisit(uint32_t nCluster, int nDepth) {
        return nDepth <= m_limits.nMaxDepth && m_visited.insert(nCluster).second;
    }
    // Queues a subdirectory lying in clusters (at most nBytes of them).
    void Enter(std::string strPath, int nDepth, bool bDeleted, const std::vector<uint32_t>& clusters,
               uint64_t nBytes);
    // Lists f. Once the listing holds the limit's extents, a file comes without its extents: a
    // hostile table that scatters every file over the whole volume cannot fill the memory.
    void AddFile(FS_FILE f);
    bool Full() const { return m_listing.files.size() >= m_limits.nMaxFiles; }

    BlockDevice& m_device;
    const FS_VOLUME& m_v;
    FS_LISTING& m_listing;
    size_t m_nVolume;
    CRunControl& m_control;
    const FS_LIMITS& m_limits;
    std::vector<uint8_t> m_fat;

  private:
    std::set<uint32_t> m_visited;
    std::vector<DIR_TODO> m_todo;
    mutable std::vector<bool> m_chainSeen; // FollowChain's scratch, one flag per cluster of the table
    uint64_t m_nExtents = 0;               // extents of the files listed so far
};

} // namespace fsdetail
