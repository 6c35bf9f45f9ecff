#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Cards with photos put in through a file system and some of them deleted again: FAT32 in an
// MBR partition (mtools, never mounted) and exFAT on the whole disk (through exfat-fuse on a
// loop device the maker attaches and detaches itself).
struct FS_CARD_FILE {
    std::string strCardPath; // "/DCIM/100TEST/photo-400x300.jpg"
    std::string strLocal;    // the original, for comparing
    int64_t nModified = 0;   // the date given to it on the card
    bool bDeleted = false;
    bool bPhoto = true;
};

struct FS_CARD {
    std::string strImage;
    std::vector<FS_CARD_FILE> files;
};

// Empty on success, else why the card could not be made.
std::string MakeFat32PhotoCard(const std::string& strDir, FS_CARD& card);
std::string MakeExfatPhotoCard(const std::string& strDir, FS_CARD& card);
