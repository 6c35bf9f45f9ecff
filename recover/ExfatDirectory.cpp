// exFAT directories read from the raw disk: boot sector, allocation table and bitmap, then the
// directory tree from the root. A directory entry set (file, stream extension, names) whose
// in-use bits are clear is a deleted file.

#include "recover/FsDetail.h"
#include "recover/FsListing.h"

#include <algorithm>
#include <cstring>

using namespace fsdetail;

namespace {

struct EXFAT_GEOMETRY {
    FS_VOLUME volume;
    uint64_t nFatOffset = 0;
    uint64_t nFatBytes = 0;
    uint32_t nRootCluster = 0;
};

bool ReadGeometry(const std::vector<uint8_t>& b, uint64_t nOffset, uint64_t nBytes, EXFAT_GEOMETRY& g) {
    if (std::memcmp(&b[3], "EXFAT   ", 8) != 0 || b[510] != 0x55 || b[511] != 0xAA)
        return false;
    if (std::any_of(&b[11], &b[64], [](uint8_t x) { return x != 0; }))
        return false;
    uint32_t nBpsShift = b[108], nSpcShift = b[109];
    if (nBpsShift < 9 || nBpsShift > 12 || nSpcShift > 25 - nBpsShift || b[110] == 0 || b[110] > 2)
        return false;
    uint64_t nBps = 1ull << nBpsShift;
    uint64_t nFatSector = Le32(&b[80]), nFatSectors = Le32(&b[84]);
    uint64_t nHeapSector = Le32(&b[88]);
    uint64_t nClusters = Le32(&b[92]);
    uint64_t nSectors = std::min<uint64_t>(Le64(&b[72]), nBytes / nBps);
    if (nFatSector < 24 || nFatSectors == 0 || nHeapSector <= nFatSector || nHeapSector >= nSectors ||
        nClusters == 0)
        return false;
    nClusters = std::min<uint64_t>({nClusters, ((nSectors - nHeapSector) >> nSpcShift), 0xFFFFFFF5ull});
    if (nClusters == 0)
        return false;
    FS_VOLUME& v = g.volume;
    v.eType = FS_EXFAT;
    v.nOffset = nOffset;
    v.nDataOffset = nOffset + nHeapSector * nBps;
    v.nClusterBytes = static_cast<uint32_t>(nBps << nSpcShift);
    v.nClusters = nClusters;
    g.nFatOffset = nOffset + nFatSector * nBps;
    g.nFatBytes = std::min<uint64_t>(nFatSectors * nBps, (nClusters + 2) * 4);
    g.nRootCluster = Le32(&b[96]);
    return true;
}

class CExfatReader : public CDirectoryWalk {
  public:
    CExfatReader(BlockDevice& device, const EXFAT_GEOMETRY& g, FS_LISTING& listing, size_t nVolume,
                 CRunControl& control, const FS_LIMITS& limits)
        : CDirectoryWalk(device, g.volume, listing, nVolume, control, limits), m_g(g) {}

  private:
    uint32_t Next(uint32_t c) const override {
        return size_t(c) * 4 + 3 < m_fat.size() ? Le32(&m_fat[size_t(c) * 4]) : 0;
    }

    DIR_TODO Root() override {
        FirstVisit(m_g.nRootCluster, 0); // the root is never entered again
        DIR_TODO root;
        root.extents =
            ClusterExtents(m_v, Chain(m_g.nRootCluster, MaxDirClusters()), m_limits.nMaxDirectoryBytes);
        return root;
    }

    // True when the bitmap (if read) marks any of the clusters as in use.
    bool AnyInUse(const std::vector<uint32_t>& clusters) const {
        for (uint32_t c : clusters) {
            size_t nBit = c - 2;
            if (nBit / 8 < m_bitmap.size() && (m_bitmap[nBit / 8] >> (nBit % 8) & 1))
                return true;
        }
        return false;
    }

    void ReadBitmap(const uint8_t* e) {
        uint64_t nBytes = std::min<uint64_t>(Le64(e + 24), (m_v.nClusters + 7) / 8);
        if (nBytes > m_limits.nMaxTableBytes)
            return;
        auto clusters = Chain(Le32(e + 20), (nBytes + m_v.nClusterBytes - 1) / m_v.nClusterBytes);
        if (!ReadExtents(m_device, ClusterExtents(m_v, clusters, nBytes), nBytes, m_bitmap))
            m_bitmap.clear();
    }

    void ReadDirectory(const std::vector<uint8_t>& entries, const DIR_TODO& dir, bool bRoot) override {
        const size_t nEntries = entries.size() / 32;
        for (size_t i = 0; i < nEntries; ++i) {
            const uint8_t* e = &entries[i * 32];
            if (e[0] == 0x00)
                break;
            if (bRoot && e[0] == 0x81 && m_bitmap.empty()) {
                ReadBitmap(e);
                continue;
            }
            if ((e[0] & 0x7F) != 0x05)
                continue;
            bool bInUse = e[0] & 0x80;
            size_t nSecondary = e[1];
            if (nSecondary < 2 || nSecondary > 18 || i + nSecondary >= nEntries)
                continue;
            auto secondary = [&](size_t k) { return &entries[(i + k) * 32]; };
            bool bWhole = true;
            for (size_t k = 1; k <= nSecondary && bWhole; ++k) {
                uint8_t byType = secondary(k)[0];
                bWhole = (byType & 0x80) == (bInUse ? 0x80 : 0) && (byType & 0x7F) == (k == 1 ? 0x40 : 0x41);
            }
            if (!bWhole)
                continue;
            AddEntrySet(e, secondary(1), nSecondary, secondary, !bInUse || dir.bDeleted, dir);
            i += nSecondary;
            if (Full())
                return;
        }
    }

    template <typename F>
    void AddEntrySet(const uint8_t* e, const uint8_t* s, size_t nSecondary, F secondary, bool bDeleted,
                     const DIR_TODO& dir) {
        std::vector<uint16_t> units;
        for (size_t k = 2; k <= nSecondary; ++k)
            for (int j = 0; j < 15; ++j)
                units.push_back(Le16(secondary(k) + 2 + 2 * j));
        units.resize(std::min<size_t>(units.size(), s[3]));
        std::string strName;
        AppendUtf16(strName, units);
        strName = CleanComponent(strName);
        if (strName.empty() || strName == "." || strName == "..")
            return;
        std::string strPath = dir.strPath + "/" + strName;
        uint32_t nCluster = Le32(s + 20);
        uint64_t nLength = Le64(s + 24);
        bool bContiguous = s[1] & 0x02;
        uint64_t nCount = ClustersFor(m_v, nLength);
        if (Le16(e + 4) & 0x10) {
            if (!FirstVisit(nCluster, dir.nDepth + 1))
                return;
            nCount = std::min(nCount, MaxDirClusters());
            auto clusters =
                bContiguous ? ContiguousClusters(nCluster, m_v.nClusters, nCount) : Chain(nCluster, nCount);
            Enter(strPath, dir.nDepth + 1, bDeleted, clusters,
                  std::min(nLength, m_limits.nMaxDirectoryBytes));
            return;
        }
        FS_FILE f;
        f.strPath = strPath;
        f.strName = strName;
        f.nSize = nLength;
        f.nFirstCluster = nCluster;
        f.bDeleted = bDeleted;
        f.nVolume = m_nVolume;
        uint32_t nStamp = Le32(e + 12);
        uint8_t byOffset = e[23];
        int nOffsetMinutes = (static_cast<int8_t>(static_cast<uint8_t>(byOffset << 1)) >> 1) * 15;
        f.bHasModified = DosTimeToUnix(uint16_t(nStamp >> 16), uint16_t(nStamp & 0xFFFF), !(byOffset & 0x80),
                                       nOffsetMinutes, f.nModified);
        if (bContiguous) {
            f.eChain = CHAIN_CONTIGUOUS;
            f.extents = ContiguousExtent(m_v, nCluster, nLength);
        } else {
            std::vector<uint32_t> clusters = Chain(nCluster, nCount);
            // A deleted file's table entries may already serve another file: trust them only
            // when they still make a chain of the file's length over clusters now free.
            if (bDeleted && (clusters.size() != nCount || AnyInUse(clusters))) {
                f.eChain = CHAIN_GUESSED;
                f.extents = ContiguousExtent(m_v, nCluster, nLength);
            } else {
                f.extents = ClusterExtents(m_v, clusters, nLength);
            }
        }
        CDirectoryWalk::AddFile(std::move(f));
    }

    const EXFAT_GEOMETRY& m_g;
    std::vector<uint8_t> m_bitmap; // one bit per cluster from cluster 2, set when in use
};

} // namespace

bool ListExfatVolume(BlockDevice& device, uint64_t nOffset, uint64_t nBytes, FS_LISTING& listing,
                     CRunControl& control, const FS_LIMITS& limits) {
    std::vector<uint8_t> boot;
    EXFAT_GEOMETRY g;
    if (!ReadDiskBytes(device, nOffset, 512, boot) || !ReadGeometry(boot, nOffset, nBytes, g))
        return false;
    listing.volumes.push_back(g.volume);
    CExfatReader(device, g, listing, listing.volumes.size() - 1, control, limits)
        .Walk(g.nFatOffset, g.nFatBytes);
    return true;
}
