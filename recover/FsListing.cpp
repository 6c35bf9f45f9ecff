/*
 * Lists the files of a disk's FAT and exFAT volumes. ListFileSystems tries the whole disk as one
 * volume, then each partition, and the volume readers build on CDirectoryWalk. Walk loads the
 * allocation table, then takes directories off a stack; ReadDirectory adds files through AddFile
 * and subdirectories through Enter, which feeds the same stack. Cluster numbers become disk
 * extents in the fsdetail helpers, and the disk is read through ReadDiskBytes, which checks the
 * range first.
 */
#include "recover/FsListing.h"

#include "recover/FsDetail.h"

#include <algorithm>
#include <cstring>
#include <ctime>

using namespace fsdetail;

bool ReadDiskBytes(BlockDevice& device, uint64_t nOffset, size_t nBytes, std::vector<uint8_t>& out) {
    out.clear();
    uint32_t nSector = device.SectorSize();
    uint64_t nDisk = device.Size();
    // The offset is tested first so that nDisk - nOffset cannot wrap; adding nOffset and nBytes
    // instead could overflow.
    if (nSector == 0 || nOffset > nDisk || nBytes > nDisk - nOffset)
        return false;
    if (nBytes == 0)
        return true;
    // The range is widened to whole sectors: with 512-byte sectors, 100 bytes at 1000 become a
    // read from 512 to 1536, and the result is copied from 488 bytes into the buffer.
    uint64_t nFrom = nOffset / nSector * nSector;
    uint64_t nTo = (nOffset + nBytes + nSector - 1) / nSector * nSector;
    AlignedBuffer buffer(static_cast<size_t>(nTo - nFrom));
    IoResult r = device.Read(nFrom, buffer.data(), nTo - nFrom);
    // A short read is good enough if it reaches the last byte asked for, 588 bytes in that
    // example.
    if (r.nErrno != 0 || r.nDone < nOffset + nBytes - nFrom)
        return false;
    const uint8_t* p = buffer.data() + (nOffset - nFrom);
    out.assign(p, p + nBytes);
    return true;
}

namespace fsdetail {

// The date packs years since 1980 in 7 bits, the month in 4 and the day in 5: 0x5A21 gives 45, 1
// and 1, which is 1 January 2025.
bool DosTimeToUnix(uint16_t nDate, uint16_t nTime, bool bLocal, int nUtcOffsetMinutes, int64_t& nOut) {
    std::tm tm{};
    tm.tm_year = 80 + (nDate >> 9);
    tm.tm_mon = ((nDate >> 5) & 15) - 1;
    tm.tm_mday = nDate & 31;
    tm.tm_hour = nTime >> 11;
    tm.tm_min = (nTime >> 5) & 63;
    tm.tm_sec = (nTime & 31) * 2;
    // The stored seconds are halved, so the raw values 30 and 31 come out as 60 and 62 and are
    // refused here.
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday == 0 || tm.tm_hour > 23 || tm.tm_min > 59 ||
        tm.tm_sec > 59)
        return false;
    if (bLocal) {
        // -1 leaves it to mktime to work out whether daylight saving applied on that date.
        tm.tm_isdst = -1;
        nOut = static_cast<int64_t>(std::mktime(&tm));
    } else {
        // An offset of +60 minutes turns a stored 12:00 into 11:00 UTC.
        nOut = static_cast<int64_t>(timegm(&tm)) - int64_t(nUtcOffsetMinutes) * 60;
    }
    return true;
}

void AppendUtf16(std::string& out, const std::vector<uint16_t>& units) {
    auto put = [&](uint32_t c) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | c >> 6);
            out += char(0x80 | (c & 63));
        } else if (c < 0x10000) {
            out += char(0xE0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 63));
            out += char(0x80 | (c & 63));
        } else {
            out += char(0xF0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 63));
            out += char(0x80 | ((c >> 6) & 63));
            out += char(0x80 | (c & 63));
        }
    };
    for (size_t i = 0; i < units.size(); ++i) {
        uint32_t c = units[i];
        if (c == 0)
            break;
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            // Each half of a pair carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The second unit is then skipped, or it would be taken for a lone surrogate.
            put(0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00));
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            put(0xFFFD);
        } else {
            put(c);
        }
    }
}

std::vector<uint32_t> FollowChain(uint32_t nFirst, uint64_t nClusters, uint64_t nMax,
                                  const std::function<uint32_t(uint32_t)>& next, std::vector<bool>& seen) {
    std::vector<uint32_t> chain;
    uint32_t c = nFirst;
    while (chain.size() < nMax && c >= 2 && uint64_t(c) < nClusters + 2) {
        if (c >= seen.size()) {
            chain.push_back(c); // the table holds no successor for it
            break;
        }
        if (seen[c])
            break;
        seen[c] = true;
        chain.push_back(c);
        c = next(c);
    }
    // Clearing just the flags this chain set keeps the scratch reusable at a cost that depends on
    // the chain's length, not the volume's.
    for (uint32_t n : chain)
        if (n < seen.size())
            seen[n] = false;
    return chain;
}

std::vector<uint32_t> ContiguousClusters(uint32_t nFirst, uint64_t nClusters, uint64_t nCount) {
    std::vector<uint32_t> chain;
    if (nFirst < 2 || uint64_t(nFirst) >= nClusters + 2)
        return chain;
    // With 100 clusters the last is number 101, so a run from 100 is cut to 2. Cutting comes
    // before reserve, which would otherwise take its size from an unchecked count.
    nCount = std::min<uint64_t>(nCount, nClusters + 2 - nFirst);
    chain.reserve(static_cast<size_t>(nCount));
    for (uint64_t i = 0; i < nCount; ++i)
        chain.push_back(static_cast<uint32_t>(nFirst + i));
    return chain;
}

uint64_t ClustersFor(const FS_VOLUME& volume, uint64_t nBytes) {
    // Rounds up by the remainder because adding nClusterBytes - 1 first could wrap for sizes near
    // 2^64.
    uint64_t nCount = nBytes / volume.nClusterBytes + (nBytes % volume.nClusterBytes != 0);
    return std::min(nCount, volume.nClusters);
}

std::vector<FS_EXTENT> ContiguousExtent(const FS_VOLUME& volume, uint32_t nFirst, uint64_t nBytes) {
    if (nFirst < 2 || uint64_t(nFirst) >= volume.nClusters + 2 || nBytes == 0)
        return {};
    uint64_t nLeft = (volume.nClusters + 2 - nFirst) * volume.nClusterBytes;
    return {{volume.ClusterOffset(nFirst), std::min(nBytes, nLeft)}};
}

std::vector<FS_EXTENT> ClusterExtents(const FS_VOLUME& volume, const std::vector<uint32_t>& clusters,
                                      uint64_t nBytes) {
    std::vector<FS_EXTENT> extents;
    for (uint32_t c : clusters) {
        if (nBytes == 0)
            break;
        uint64_t nTake = std::min<uint64_t>(nBytes, volume.nClusterBytes);
        uint64_t nAt = volume.ClusterOffset(c);
        // Only the last cluster can be taken in part, so a merged run has no gap. With 4096-byte
        // clusters 5, 6 and 9 and 10000 bytes, the extents are 8192 and 1808 bytes long.
        if (!extents.empty() && extents.back().End() == nAt)
            extents.back().nLength += nTake;
        else
            extents.push_back({nAt, nTake});
        nBytes -= nTake;
    }
    return extents;
}

bool ReadExtents(BlockDevice& device, const std::vector<FS_EXTENT>& extents, uint64_t nMax,
                 std::vector<uint8_t>& out) {
    out.clear();
    std::vector<uint8_t> part;
    for (const auto& e : extents) {
        if (out.size() >= nMax)
            break;
        uint64_t nTake = std::min<uint64_t>(e.nLength, nMax - out.size());
        if (!ReadDiskBytes(device, e.nOffset, static_cast<size_t>(nTake), part))
            return false;
        out.insert(out.end(), part.begin(), part.end());
    }
    return true;
}

void CDirectoryWalk::Walk(uint64_t nFatOffset, uint64_t nFatBytes) {
    // An empty m_fat is the sign for Chain to assume clusters in a row, so a table that is too
    // large or unreadable does not stop the walk.
    if (nFatBytes > m_limits.nMaxTableBytes || !ReadDiskBytes(m_device, nFatOffset, nFatBytes, m_fat))
        m_fat.clear();
    m_todo.push_back(Root());
    bool bRoot = true;
    while (!m_todo.empty() && !m_control.StopRequested() && !Full()) {
        // Moved out before the pop because ReadDirectory may call Enter, which pushes onto m_todo
        // and could invalidate a reference into it.
        DIR_TODO dir = std::move(m_todo.back());
        m_todo.pop_back();
        std::vector<uint8_t> entries;
        if (ReadExtents(m_device, dir.extents, m_limits.nMaxDirectoryBytes, entries))
            ReadDirectory(entries, dir, bRoot);
        // Cleared even when the root could not be read, since whatever comes off the stack later
        // is a subdirectory.
        bRoot = false;
    }
}

std::vector<uint32_t> CDirectoryWalk::Chain(uint32_t nFirst, uint64_t nMax) const {
    if (m_fat.empty())
        return ContiguousClusters(nFirst, m_v.nClusters, nMax);
    if (m_chainSeen.empty()) {
        // One flag per cluster the table can hold an entry for (FAT12 packs 2 in 3 bytes), so
        // the scratch stays well under the table's own size.
        uint64_t nEntries = m_fat.size() * 2 / 3 + 2;
        // A 3000-byte table gives at most 2002 flags. They are allocated on the first call and
        // reused, as FollowChain leaves them all false.
        m_chainSeen.assign(static_cast<size_t>(std::min(m_v.nClusters + 2, nEntries)), false);
    }
    return FollowChain(
        nFirst, m_v.nClusters, nMax, [this](uint32_t c) { return Next(c); }, m_chainSeen);
}

void CDirectoryWalk::AddFile(FS_FILE f) {
    // Clamping m_nExtents keeps the subtraction from wrapping. With a limit of 100 and 98 in use,
    // a file of 3 extents loses them and adds nothing to the count, so a later file of 2 still
    // keeps its own.
    if (f.extents.size() > m_limits.nMaxExtents - std::min(m_nExtents, m_limits.nMaxExtents))
        f.extents.clear();
    m_nExtents += f.extents.size();
    m_listing.files.push_back(std::move(f));
}

// Neither depth nor repeat visits are checked here; a reader has to ask FirstVisit beforehand, or
// a looping tree would be queued again and again.
void CDirectoryWalk::Enter(std::string strPath, int nDepth, bool bDeleted,
                           const std::vector<uint32_t>& clusters, uint64_t nBytes) {
    DIR_TODO sub;
    sub.strPath = std::move(strPath);
    sub.nDepth = nDepth;
    sub.bDeleted = bDeleted;
    sub.extents = ClusterExtents(m_v, clusters, nBytes);
    if (!sub.extents.empty())
        m_todo.push_back(std::move(sub));
}

std::string CleanComponent(std::string s) {
    // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative and be
    // replaced as control characters.
    for (char& c : s)
        if (c == '/' || (static_cast<unsigned char>(c) < 0x20))
            c = '_';
    return s;
}

} // namespace fsdetail

namespace {

struct PART_RANGE {
    uint64_t nOffset;
    uint64_t nBytes;
};

// The partitions of an MBR (primary entries; extended ones are passed over) or of a GPT, in
// table order, cut at the end of the disk. Empty when sector 0 holds no table.
std::vector<PART_RANGE> ReadPartitions(BlockDevice& device) {
    std::vector<PART_RANGE> parts;
    uint32_t nSector = device.SectorSize();
    uint64_t nDisk = device.Size();
    std::vector<uint8_t> mbr;
    if (!ReadDiskBytes(device, 0, 512, mbr) || mbr[510] != 0x55 || mbr[511] != 0xAA)
        return parts;
    bool bGpt = false;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = &mbr[446 + 16 * i];
        // A partition's status byte is 0 or 0x80. Other values mean that these bytes are something
        // else, such as boot code in a sector that also ends 55 AA.
        if (e[0] != 0 && e[0] != 0x80)
            return {}; // not a partition table
        // Type 0xEE marks a protective MBR, whose real partitions are in the GPT.
        if (e[4] == 0xEE)
            bGpt = true;
    }
    auto add = [&](uint64_t nFirstLba, uint64_t nCount) {
        // Comparing in sectors before multiplying keeps nOffset within the disk and free of
        // overflow. On a disk of 1000 sectors, a partition of 200 starting at 900 is cut to 100.
        if (nFirstLba == 0 || nFirstLba > nDisk / nSector)
            return;
        uint64_t nOffset = nFirstLba * nSector;
        uint64_t nBytes = std::min<uint64_t>(nCount, (nDisk - nOffset) / nSector) * nSector;
        if (nBytes > 0)
            parts.push_back({nOffset, nBytes});
    };
    if (bGpt) {
        std::vector<uint8_t> hdr;
        // The GPT header lies in the second sector, so its byte offset is the sector size.
        if (!ReadDiskBytes(device, nSector, 92, hdr) || std::memcmp(hdr.data(), "EFI PART", 8) != 0)
            return parts;
        uint64_t nEntriesLba = Le64(&hdr[72]);
        // Together with the 4096-byte limit on the entry size, this keeps the table read to 1 MiB
        // at most.
        uint32_t nEntries = std::min<uint32_t>(Le32(&hdr[80]), 256);
        uint32_t nEntrySize = Le32(&hdr[84]);
        if (nEntrySize < 128 || nEntrySize > 4096 || nEntriesLba == 0 || nEntriesLba > nDisk / nSector)
            return parts;
        std::vector<uint8_t> table;
        if (!ReadDiskBytes(device, nEntriesLba * nSector, size_t(nEntries) * nEntrySize, table))
            return parts;
        for (uint32_t i = 0; i < nEntries; ++i) {
            const uint8_t* e = &table[size_t(i) * nEntrySize];
            // An all-zero type GUID marks an unused entry; used ones may follow, so the loop goes
            // on.
            if (std::all_of(e, e + 16, [](uint8_t b) { return b == 0; }))
                continue;
            uint64_t nFirst = Le64(e + 32), nLast = Le64(e + 40);
            // The last sector is inclusive: 2048 to 4095 is 2048 sectors.
            if (nLast >= nFirst)
                add(nFirst, nLast - nFirst + 1);
        }
        return parts;
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = &mbr[446 + 16 * i];
        uint8_t byType = e[4];
        if (byType == 0 || byType == 0x05 || byType == 0x0F || byType == 0x85)
            continue;
        add(Le32(e + 8), Le32(e + 12));
    }
    return parts;
}

} // namespace

FS_LISTING ListFileSystems(BlockDevice& device, CRunControl& control, const FS_LIMITS& limits) {
    FS_LISTING listing;
    // Boot sectors and partition tables alike end 55 AA: without it there is nothing to read.
    std::vector<uint8_t> sector0;
    if (!ReadDiskBytes(device, 0, 512, sector0) || sector0[510] != 0x55 || sector0[511] != 0xAA)
        return listing;
    // A card formatted without a partition table has its boot sector in sector 0, which then
    // also ends 55 AA: the strict boot sector checks come first.
    if (ListFatVolume(device, 0, device.Size(), listing, control, limits) ||
        ListExfatVolume(device, 0, device.Size(), listing, control, limits))
        return listing;
    for (const auto& part : ReadPartitions(device)) {
        if (control.StopRequested())
            break;
        // exFAT is tried only when the FAT reader refuses the boot sector. A partition that
        // neither accepts is passed over, and the next one is still read.
        if (!ListFatVolume(device, part.nOffset, part.nBytes, listing, control, limits))
            ListExfatVolume(device, part.nOffset, part.nBytes, listing, control, limits);
    }
    return listing;
}
