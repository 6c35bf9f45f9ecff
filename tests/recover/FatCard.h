#pragma once

#include <string>
#include <vector>

// A card image like a camera leaves it: a DOS file system 1 MiB into the image (made with
// mkfs.fat, filled with mcopy), some photos of it deleted with mdel. Without a FAT driver:
// the image is never mounted.
struct FAT_CARD {
    std::string strImage;
    std::vector<std::string> originals; // the photo files copied onto it, in copy order
};

// Empty on success, else why the card could not be made (a missing tool, typically).
std::string MakeFatCardWithDeletedPhotos(const std::string& strDir, FAT_CARD& card);
// "sha256sum" of a file, empty when it cannot be read.
std::string Sha256Of(const std::string& strPath);
