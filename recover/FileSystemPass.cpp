#include "recover/FileSystemPass.h"

#include "recover/FormatParse.h"
#include "recover/FsDetail.h"
#include "recover/JpegWalk.h"

#include <algorithm>

namespace {

// Photos larger than this are not checked by walking them (no camera writes such JPEGs).
constexpr uint64_t kMaxWalkedBytes = 256ull << 20;

bool Overlaps(const std::vector<FS_EXTENT>& claimed, const FS_EXTENT& e) {
    auto it = std::upper_bound(claimed.begin(), claimed.end(), e.nOffset,
                               [](uint64_t n, const FS_EXTENT& c) { return n < c.End(); });
    return it != claimed.end() && it->nOffset < e.End();
}

void Claim(std::vector<FS_EXTENT>& claimed, const FS_EXTENT& e) {
    auto it = std::lower_bound(claimed.begin(), claimed.end(), e,
                               [](const FS_EXTENT& a, const FS_EXTENT& b) { return a.nOffset < b.nOffset; });
    it = claimed.insert(it, e);
    // Merge with the neighbours it touches.
    if (it != claimed.begin() && std::prev(it)->End() >= it->nOffset) {
        auto prev = std::prev(it);
        prev->nLength = std::max(prev->End(), it->End()) - prev->nOffset;
        it = std::prev(claimed.erase(it));
    }
    while (std::next(it) != claimed.end() && it->End() >= std::next(it)->nOffset) {
        auto next = std::next(it);
        it->nLength = std::max(it->End(), next->End()) - it->nOffset;
        claimed.erase(next);
    }
}

// Reads the file a step at a time: the walk keeps its place between pieces, so a large file
// never sits in memory whole.
bool WalksToItsEnd(BlockDevice& device, const FS_FILE& f) {
    if (f.nSize > kMaxWalkedBytes)
        return false;
    constexpr uint64_t kStepBytes = 1u << 20;
    JpegWalkState walk;
    std::vector<uint8_t> piece;
    for (const auto& e : f.extents) {
        for (uint64_t nDone = 0; nDone < e.nLength;) {
            size_t nTake = static_cast<size_t>(std::min(kStepBytes, e.nLength - nDone));
            if (!ReadDiskBytes(device, e.nOffset + nDone, nTake, piece))
                return false;
            size_t nConsumed = 0;
            switch (WalkJpeg(walk, piece.data(), piece.size(), nConsumed)) {
            case WALK_END:
                return true;
            case WALK_BROKEN:
                return false;
            case WALK_MORE:
                break;
            }
            nDone += nTake;
        }
    }
    return false;
}

// Photos and videos of other kinds than the JPEG are sized by their own structure; one whose
// clusters lie apart is parsed from memory up to this size, a larger one only by its start.
constexpr uint64_t kMaxParsedBytes = 64ull << 20;

// Whether the file is one of the kinds the scan looks for, by its first bytes and its
// structure; sets the image's type and, for kinds other than the JPEG, the status their parse
// gives. A JPEG whose chain had to be guessed must walk to its end marker within its size; a
// file of another kind must then parse whole within its size: a guess that fails is left to
// the carving pass.
bool KindOf(const ScanParams& params, BlockDevice& device, const FS_FILE& f, FoundImage& image,
            LISTED_PARSE& parse) {
    std::vector<uint8_t> head;
    const size_t nHead = static_cast<size_t>(std::min<uint64_t>(kSignatureBytes, f.extents[0].nLength));
    if (!ReadDiskBytes(device, f.extents[0].nOffset, nHead, head))
        return false;
    head.resize(kSignatureBytes, 0);
    if (head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        image.eType = FIND_JPEG;
        return (params.nTypes & kFindJpegOnly) && (f.eChain != CHAIN_GUESSED || WalksToItsEnd(device, f));
    }
    SIGNATURE_FAMILY eFamily = IdentifySignature(head.data());
    if (eFamily == SIG_NONE || eFamily == SIG_JPEG || !(FamiliesOf(params.nTypes) & FamilyBit(eFamily)))
        return false;
    std::vector<uint8_t> bytes;
    PARSED_FIND parsed;
    if (f.extents.size() == 1) {
        CFindBytes fileBytes(nullptr, 0, &device, f.extents[0].nOffset, f.extents[0].nOffset + f.nSize);
        parsed = ParseFamily(eFamily, fileBytes);
    } else {
        // Scattered: the whole file in memory when it is small, else its first piece for its kind.
        const bool bWhole = f.nSize <= kMaxParsedBytes;
        for (const auto& e : f.extents) {
            std::vector<uint8_t> piece;
            if (!ReadDiskBytes(device, e.nOffset, static_cast<size_t>(e.nLength), piece))
                return false;
            bytes.insert(bytes.end(), piece.begin(), piece.end());
            if (!bWhole)
                break;
        }
        CFindBytes fileBytes(bytes.data(), bytes.size(), nullptr, 0, bytes.size());
        parsed = ParseFamily(eFamily, fileBytes);
        if (!bWhole) {
            parsed.bComplete = false; // not followed: its kind is all the first piece tells
            parsed.nSize = 0;
        }
    }
    if (!parsed.bFound || !(params.nTypes & FindTypeBit(parsed.eType)))
        return false;
    // A file's bytes past its structure's end (padding, a trailer) are still its own.
    const bool bWhole = parsed.bComplete;
    if (f.eChain == CHAIN_GUESSED && !bWhole)
        return false;
    image.eType = parsed.eType;
    // The directory's size is the file's; its parse tells whether its bytes hold together.
    if (parsed.nSize == 0)
        parse.eParsed = FIND_UNCHECKED;
    else
        parse.eParsed = bWhole ? FIND_COMPLETE : FIND_DAMAGED;
    parse.nParsedDamage = bWhole ? 0 : std::min<uint64_t>(parsed.nDamagedFrom, f.nSize);
    if (image.eType == FIND_PNG && f.extents.size() > 1)
        parse.held = std::move(bytes);
    return true;
}

} // namespace

bool IsClaimed(const std::vector<FS_EXTENT>& claimed, uint64_t nOffset) {
    return Overlaps(claimed, {nOffset, 1});
}

FS_PHOTOS FindFileSystemPhotos(const ScanParams& params, BlockDevice& device, CRunControl& control,
                               CPhotoNames& names) {
    FS_PHOTOS photos;
    FS_LISTING listing = ListFileSystems(device, control);
    photos.volumes = listing.volumes;
    for (bool bDeletedPass : {false, true}) {
        for (const FS_FILE& f : listing.files) {
            if (control.StopRequested())
                return photos;
            if (f.bDeleted != bDeletedPass || f.nSize < 4 || f.extents.empty() || f.Covered() != f.nSize)
                continue;
            const FS_VOLUME& v = listing.volumes[f.nVolume];
            // No file holds more than its volume's data area, whatever its entry claims.
            if (f.nSize > v.nClusters * v.nClusterBytes)
                continue;
            // Whole clusters: the slack after a photo's last byte is its cluster's too.
            std::vector<FS_EXTENT> clusters;
            for (const auto& e : f.extents)
                clusters.push_back(
                    {e.nOffset, (e.nLength + v.nClusterBytes - 1) / v.nClusterBytes * v.nClusterBytes});
            if (bDeletedPass && std::any_of(clusters.begin(), clusters.end(),
                                            [&](const FS_EXTENT& e) { return Overlaps(photos.claimed, e); }))
                continue;
            FoundImage image;
            LISTED_PARSE parse;
            if (!KindOf(params, device, f, image, parse))
                continue;
            image.nStart = f.extents.front().nOffset;
            image.nEnd = f.extents.back().End();
            if (f.extents.size() > 1)
                for (const auto& e : f.extents)
                    image.extents.push_back({e.nOffset, e.nLength});
            image.szName = names.Claim(f.strName);
            image.szDevice = params.szDevice;
            image.eNameSource = NAME_FILE_SYSTEM;
            image.szOriginalPath = f.strPath;
            image.nModified = f.nModified;
            image.bHasModified = f.bHasModified;
            photos.images.push_back(std::move(image));
            photos.parses.push_back(std::move(parse));
            for (const auto& e : clusters)
                Claim(photos.claimed, e);
        }
    }
    return photos;
}
