#pragma once

#include "device/DeviceQuery.h"
#include "recover/FindTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>

// What a scan looks for and where. A default-constructed block is ready for a JPEG scan: the
// start signature FF D8 FF (24 significant bits) and the end marker FF D9. A JPEG start is then
// confirmed by its header segments (ReadJpegHead), whatever marker opens them.
struct ScanParams {
    std::string szDevice;    // drive id of the disk, copied into every find
    DISK_SIZE_INFO diskInfo; // as the caller queried it; the scan itself reads the device's own length
    uint8_t bySignature[8] = {0xFF, 0xD8, 0xFF, 0, 0, 0, 0, 0};
    uint8_t byEndSignature[8] = {0xFF, 0xD9, 0, 0, 0, 0, 0, 0};
    int nSignatureBits = 24;
    int nEndSignatureBits = 16;
    // What to look for. Other types than the JPEG are known by their own signatures; their
    // sizes come from their own structure.
    FindTypeSet nTypes = kFindJpegOnly;
    // Signatures at every byte instead of only at sector starts.
    bool bDeep = false;
    // Finds off sector starts (a deep scan's) that fail their check are reported too. Otherwise
    // they are dropped: at every byte of a large disk, chance matches of a signature are many.
    bool bKeepDamaged = false;
    // Before carving: recover the photos the card's FAT or exFAT directories still list, under
    // their own names, and carve only the rest.
    bool bFileSystemFirst = true;
    // Carved photos with an Exif date taken are named after it and the camera model.
    bool bNameFromExif = true;
    // A carved photo whose data stops decoding, or a video whose boxes break after its media
    // data, is looked for its continuations in the clusters that follow it, and pieced together
    // when they check.
    bool bRejoinFragments = true;
    // Memory the checks of the finds may hold together, however many and large the photos: a
    // progressive JPEG whose decode would need more than the checks' windows leave is left
    // unchecked (64 MiB leave about 46 MiB: a 15-megapixel photo). Up to a quarter of it, while
    // no decode needs it, holds the scan's latest chunks, from which the checks take their
    // photos' bytes instead of reading them from the disk again.
    size_t nCheckMemoryBytes = 64u << 20;
};
