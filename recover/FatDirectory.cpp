// FAT12/16/32 directories read from the raw disk: boot sector, first allocation table, then
// the directory tree from the root, deleted entries and long file names included.

#include "recover/FsDetail.h"
#include "recover/FsListing.h"

#include <algorithm>

using namespace fsdetail;

namespace {

struct FAT_GEOMETRY {
    FS_VOLUME volume;
    uint32_t nBytesPerSector = 0;
    uint64_t nFatOffset = 0;  // disk offset of the first table
    uint64_t nFatBytes = 0;   // bytes of it that describe clusters
    uint64_t nRootOffset = 0; // FAT12/16: disk offset of the fixed root directory
    uint64_t nRootBytes = 0;
    uint32_t nRootCluster = 0; // FAT32
};

bool ReadGeometry(const std::vector<uint8_t>& b, uint64_t nOffset, uint64_t nBytes, FAT_GEOMETRY& g) {
    if ((b[0] != 0xEB && b[0] != 0xE9) || b[510] != 0x55 || b[511] != 0xAA)
        return false;
    uint32_t nBps = Le16(&b[11]);
    uint32_t nSpc = b[13];
    uint32_t nReserved = Le16(&b[14]);
    uint32_t nFats = b[16];
    uint32_t nRootEntries = Le16(&b[17]);
    uint64_t nTotal = Le16(&b[19]) ? Le16(&b[19]) : Le32(&b[32]);
    uint32_t nFatSectors16 = Le16(&b[22]);
    uint64_t nFatSectors = nFatSectors16 ? nFatSectors16 : Le32(&b[36]);
    if ((nBps != 512 && nBps != 1024 && nBps != 2048 && nBps != 4096) || nSpc == 0 || (nSpc & (nSpc - 1)) ||
        nReserved == 0 || nFats == 0 || nFats > 4 || nFatSectors == 0 || nTotal == 0 || b[21] < 0xF0)
        return false;
    nTotal = std::min<uint64_t>(nTotal, nBytes / nBps);
    uint64_t nRootSectors = (uint64_t(nRootEntries) * 32 + nBps - 1) / nBps;
    uint64_t nDataSector = nReserved + nFats * nFatSectors + nRootSectors;
    if (nDataSector >= nTotal)
        return false;
    uint64_t nClusters = (nTotal - nDataSector) / nSpc;
    if (nClusters == 0)
        return false;
    FS_VOLUME& v = g.volume;
    if (nFatSectors16 == 0) {
        if (nRootEntries != 0)
            return false;
        v.eType = FS_FAT32;
        nClusters = std::min<uint64_t>(nClusters, 0x0FFFFFF5);
        g.nRootCluster = Le32(&b[44]);
    } else {
        v.eType = nClusters < 4085 ? FS_FAT12 : FS_FAT16;
        nClusters = std::min<uint64_t>(nClusters, 0xFFF5);
    }
    v.nOffset = nOffset;
    v.nDataOffset = nOffset + nDataSector * nBps;
    v.nClusterBytes = nBps * nSpc;
    v.nClusters = nClusters;
    g.nBytesPerSector = nBps;
    g.nFatOffset = nOffset + uint64_t(nReserved) * nBps;
    uint64_t nEntryBits = v.eType == FS_FAT12 ? 12 : v.eType == FS_FAT16 ? 16 : 32;
    g.nFatBytes = std::min<uint64_t>(nFatSectors * nBps, ((nClusters + 2) * nEntryBits + 7) / 8);
    g.nRootOffset = nOffset + (nReserved + nFats * nFatSectors) * uint64_t(nBps);
    g.nRootBytes = nRootSectors * nBps;
    return true;
}

uint8_t ShortNameChecksum(const uint8_t* pName) {
    uint8_t nSum = 0;
    for (int i = 0; i < 11; ++i)
        nSum = static_cast<uint8_t>(((nSum & 1) << 7) + (nSum >> 1) + pName[i]);
    return nSum;
}

std::string ShortName(const uint8_t* e, bool bDeleted) {
    uint8_t name[11];
    std::copy(e, e + 11, name);
    if (name[0] == 0x05)
        name[0] = 0xE5;
    if (bDeleted)
        name[0] = '_'; // the first letter is what deletion overwrote
    auto part = [](const uint8_t* p, int n, bool bLower) {
        std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
        s.erase(s.find_last_not_of(' ') + 1);
        if (bLower)
            for (char& c : s)
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
        return s;
    };
    std::string strBase = part(name, 8, e[12] & 0x08);
    std::string strExt = part(name + 8, 3, e[12] & 0x10);
    std::string s = strExt.empty() ? strBase : strBase + "." + strExt;
    // Bytes above 0x7F are in the card's OEM code page, which is not known here.
    for (char& c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            c = '_';
    return s;
}

class CFatReader : public CDirectoryWalk {
  public:
    CFatReader(BlockDevice& device, const FAT_GEOMETRY& g, FS_LISTING& listing, size_t nVolume,
               CRunControl& control, const FS_LIMITS& limits)
        : CDirectoryWalk(device, g.volume, listing, nVolume, control, limits), m_g(g) {}

  private:
    uint32_t Next(uint32_t c) const override {
        if (m_v.eType == FS_FAT12) {
            size_t nAt = c + c / 2;
            if (nAt + 1 >= m_fat.size())
                return 0;
            uint16_t n = Le16(&m_fat[nAt]);
            return c & 1 ? n >> 4 : n & 0xFFF;
        }
        if (m_v.eType == FS_FAT16)
            return size_t(c) * 2 + 1 < m_fat.size() ? Le16(&m_fat[size_t(c) * 2]) : 0;
        return size_t(c) * 4 + 3 < m_fat.size() ? Le32(&m_fat[size_t(c) * 4]) & 0x0FFFFFFF : 0;
    }

    DIR_TODO Root() override {
        DIR_TODO root;
        if (m_v.eType == FS_FAT32) {
            FirstVisit(m_g.nRootCluster, 0); // the root is never entered again
            root.extents =
                ClusterExtents(m_v, Chain(m_g.nRootCluster, MaxDirClusters()), m_limits.nMaxDirectoryBytes);
        } else {
            root.extents = {{m_g.nRootOffset, m_g.nRootBytes}};
        }
        return root;
    }

    void ReadDirectory(const std::vector<uint8_t>& entries, const DIR_TODO& dir, bool) override {
        const size_t nFirstFile = m_listing.files.size();
        std::vector<size_t> lostFirst;   // files named by a deleted short entry, first letter lost
        std::vector<const uint8_t*> lfn; // long name entries met since the last short one
        for (size_t i = 0; i + 32 <= entries.size(); i += 32) {
            const uint8_t* e = &entries[i];
            if (e[0] == 0x00)
                break;
            uint8_t byAttr = e[11];
            if (byAttr == 0x0F) {
                bool bStartsSet = e[0] != 0xE5 && (e[0] & 0x40);
                if (bStartsSet || (!lfn.empty() && lfn.back()[13] != e[13]))
                    lfn.clear();
                lfn.push_back(e);
                continue;
            }
            std::vector<const uint8_t*> parts;
            parts.swap(lfn);
            if ((byAttr & 0x08) || e[0] == '.')
                continue; // volume label, "." and ".."
            bool bDeleted = e[0] == 0xE5;
            std::string strName = LongName(parts, e, bDeleted);
            const bool bLost = strName.empty() && bDeleted;
            if (strName.empty())
                strName = ShortName(e, bDeleted);
            strName = CleanComponent(strName);
            if (strName.empty())
                continue;
            uint32_t nCluster = Le16(&e[26]);
            if (m_v.eType == FS_FAT32)
                nCluster |= uint32_t(Le16(&e[20])) << 16;
            bDeleted = bDeleted || dir.bDeleted;
            std::string strPath = dir.strPath + "/" + strName;
            if (byAttr & 0x10) {
                AddDirectory(nCluster, strPath, dir.nDepth + 1, bDeleted);
                continue;
            }
            AddFile(e, nCluster, strPath, strName, bDeleted);
            if (bLost && strName[0] == '_')
                lostFirst.push_back(m_listing.files.size() - 1);
            if (Full())
                break;
        }
        FillFirstLetters(nFirstFile, lostFirst);
    }

    // A deleted short name keeps all but its first letter. Where the folder's other files show
    // what it was, it is filled in: every other file whose name is as long, has the same
    // extension and the same letters before its number ("IMG_0093.JPG" for "_MG_0094.JPG")
    // begins with one and the same letter. Else the '_' stays: a camera's own names may begin
    // so ("_MG_" for another colour space), and a guess would pass for the card's word.
    void FillFirstLetters(size_t nFirstFile, const std::vector<size_t>& lostFirst) {
        auto Lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        auto SameText = [&](const std::string& a, size_t nAt, const std::string& b, size_t nBt, size_t n) {
            for (size_t i = 0; i < n; ++i)
                if (Lower(a[nAt + i]) != Lower(b[nBt + i]))
                    return false;
            return true;
        };
        auto IsDigit = [](char c) { return c >= '0' && c <= '9'; };
        std::vector<bool> bLost(m_listing.files.size() - nFirstFile, false);
        for (size_t i : lostFirst)
            bLost[i - nFirstFile] = true;
        for (size_t i : lostFirst) {
            FS_FILE& f = m_listing.files[i];
            const std::string& s = f.strName;
            const size_t nDot = std::min(s.rfind('.'), s.size());
            size_t nLetters = 1;
            while (nLetters < nDot && !IsDigit(s[nLetters]))
                ++nLetters;
            if (nLetters < 3 || nLetters == nDot)
                continue; // too little of the name left to match, or no number
            char cFirst = 0;
            bool bCertain = true;
            for (size_t j = nFirstFile; j < m_listing.files.size() && bCertain; ++j) {
                const std::string& n = m_listing.files[j].strName;
                if (bLost[j - nFirstFile] || n.size() != s.size() || !SameText(n, 1, s, 1, nLetters - 1) ||
                    !SameText(n, nDot, s, nDot, s.size() - nDot))
                    continue;
                bool bNumber = true;
                for (size_t k = nLetters; k < nDot; ++k)
                    bNumber = bNumber && IsDigit(n[k]) == IsDigit(s[k]);
                if (!bNumber)
                    continue;
                if (cFirst != 0 && n[0] != cFirst)
                    bCertain = false;
                cFirst = n[0];
            }
            if (!bCertain || cFirst == 0 || cFirst == '_')
                continue;
            f.strName[0] = cFirst;
            f.strPath.replace(f.strPath.size() - s.size(), 1, 1, cFirst);
        }
    }

    // The long name whose entries precede the short entry e, or empty when they do not belong
    // to it. A deleted short entry has lost its first letter, and with it the checksum: any
    // first letter that makes the checksum match will do.
    static std::string LongName(const std::vector<const uint8_t*>& parts, const uint8_t* e, bool bDeleted) {
        if (parts.empty() || parts.size() > 20)
            return {};
        uint8_t bySum = parts[0][13];
        bool bMatch = false;
        uint8_t name[11];
        std::copy(e, e + 11, name);
        if (bDeleted) {
            for (int c = 0x20; c < 0x100 && !bMatch; ++c) {
                name[0] = static_cast<uint8_t>(c);
                bMatch = ShortNameChecksum(name) == bySum;
            }
        } else {
            if (name[0] == 0x05)
                name[0] = 0xE5;
            bMatch = ShortNameChecksum(name) == bySum;
        }
        if (!bMatch)
            return {};
        std::vector<uint16_t> units;
        for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
            const uint8_t* p = *it;
            for (int nAt : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
                uint16_t u = Le16(p + nAt);
                if (u == 0xFFFF)
                    continue;
                units.push_back(u);
            }
        }
        std::string s;
        AppendUtf16(s, units);
        return s;
    }

    void AddDirectory(uint32_t nCluster, const std::string& strPath, int nDepth, bool bDeleted) {
        if (!FirstVisit(nCluster, nDepth))
            return;
        // A deleted directory's chain is gone: its first cluster is all that is sure to be its.
        std::vector<uint32_t> clusters =
            bDeleted ? ContiguousClusters(nCluster, m_v.nClusters, 1) : Chain(nCluster, MaxDirClusters());
        Enter(strPath, nDepth, bDeleted, clusters, m_limits.nMaxDirectoryBytes);
    }

    void AddFile(const uint8_t* e, uint32_t nCluster, const std::string& strPath, const std::string& strName,
                 bool bDeleted) {
        FS_FILE f;
        f.strPath = strPath;
        f.strName = strName;
        f.nSize = Le32(&e[28]);
        f.nFirstCluster = nCluster;
        f.bDeleted = bDeleted;
        f.nVolume = m_nVolume;
        f.bHasModified = DosTimeToUnix(Le16(&e[24]), Le16(&e[22]), true, 0, f.nModified);
        if (bDeleted || m_fat.empty()) {
            f.eChain = CHAIN_GUESSED;
            f.extents = ContiguousExtent(m_v, nCluster, f.nSize);
        } else {
            f.extents = ClusterExtents(m_v, Chain(nCluster, ClustersFor(m_v, f.nSize)), f.nSize);
        }
        CDirectoryWalk::AddFile(std::move(f));
    }

    const FAT_GEOMETRY& m_g;
};

} // namespace

bool ListFatVolume(BlockDevice& device, uint64_t nOffset, uint64_t nBytes, FS_LISTING& listing,
                   CRunControl& control, const FS_LIMITS& limits) {
    std::vector<uint8_t> boot;
    FAT_GEOMETRY g;
    if (!ReadDiskBytes(device, nOffset, 512, boot) || !ReadGeometry(boot, nOffset, nBytes, g))
        return false;
    listing.volumes.push_back(g.volume);
    CFatReader(device, g, listing, listing.volumes.size() - 1, control, limits)
        .Walk(g.nFatOffset, g.nFatBytes);
    return true;
}
