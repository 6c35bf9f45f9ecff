#pragma once

#include "common/RunControl.h"
#include "device/BlockDevice.h"
#include "recover/FoundImage.h"
#include "recover/FsListing.h"
#include "recover/PhotoNames.h"
#include "recover/ScanParams.h"

#include <vector>

// What the pass found of a listed file of another kind than the JPEG, for its check.
struct LISTED_PARSE {
    FIND_STATUS eParsed = FIND_UNCHECKED; // its parse followed it to its size, or broke, or was not tried
    uint64_t nParsedDamage = 0;
    std::vector<uint8_t> held; // a scattered PNG's bytes in order, for its check
};

// The photos and videos a card's FAT or exFAT directories still list, found before the disk is
// carved.
struct FS_PHOTOS {
    std::vector<FoundImage> images;   // live files first, then deleted ones, each in directory order
    std::vector<LISTED_PARSE> parses; // one for each image
    std::vector<FS_EXTENT> claimed;   // the clusters they occupy, sorted and merged
    std::vector<FS_VOLUME> volumes;   // every volume read, photos or not
};

// Lists the card's file systems and keeps the files of the kinds params.nTypes asks for, known
// by their first bytes (FF D8 FF for a JPEG, the signatures of the other kinds) and, for kinds
// other than the JPEG, their parse; named after their entry (made unique through names) and
// dated from it. A deleted file counts only when its clusters are not a live file's or an
// earlier find's, and, where its chain had to be guessed, when its bytes hold together within its
// size (a JPEG walks as one image to its end marker, another kind parses whole within its
// size): a guess that fails is left to the carving pass.
FS_PHOTOS FindFileSystemPhotos(const ScanParams& params, BlockDevice& device, CRunControl& control,
                               CPhotoNames& names);

// True when nOffset lies inside one of the sorted, merged extents.
bool IsClaimed(const std::vector<FS_EXTENT>& claimed, uint64_t nOffset);
