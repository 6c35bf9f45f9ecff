#pragma once

#include "common/RunControl.h"
#include "device/BlockDevice.h"
#include "recover/FoundImage.h"
#include "recover/FsListing.h"
#include "recover/PhotoNames.h"
#include "recover/ScanParams.h"

#include <vector>

// The photos a card's FAT or exFAT directories still list, found before the disk is carved.
struct FS_PHOTOS {
    std::vector<FoundImage> images; // live files first, then deleted ones, each in directory order
    std::vector<FS_EXTENT> claimed; // the clusters they occupy, sorted and merged
    std::vector<FS_VOLUME> volumes; // every volume read, photos or not
};

// Lists the card's file systems and keeps the files whose first bytes are those of a JPEG
// (FF D8 FF), named after their entry (made unique through names) and dated from it. A
// deleted file counts only when its clusters are not a live file's or an earlier find's, and,
// where its chain had to be guessed, when its bytes walk as one JPEG to the end marker within
// its size: a guess that fails is left to the carving pass.
FS_PHOTOS FindFileSystemPhotos(const ScanParams& params, BlockDevice& device, CRunControl& control,
                               CPhotoNames& names);

// True when nOffset lies inside one of the sorted, merged extents.
bool IsClaimed(const std::vector<FS_EXTENT>& claimed, uint64_t nOffset);
