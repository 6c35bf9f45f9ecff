#pragma once

#include "recover/FindTypes.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// Where a find's file name comes from.
enum IMAGE_NAME_SOURCE {
    NAME_NUMBERED,    // "IMG_%d.JPG"
    NAME_FILE_SYSTEM, // the name in the card's directory, live or deleted
    NAME_EXIF,        // the date the photo was taken and the camera model, from its Exif data
};

// "numbered", "file system" or "Exif".
const char* NameSourceText(IMAGE_NAME_SOURCE eSource);

// One run of the image's bytes on the disk.
struct IMAGE_EXTENT {
    uint64_t nOffset = 0;
    uint64_t nLength = 0;
};

// The outcome of checking find number nFind of a scan.
struct FIND_CHECK {
    int nFind = 0;
    FIND_STATUS eStatus = FIND_UNCHECKED;
    uint64_t nDamagedFrom = 0;
    // A carved photo that stopped decoding and was pieced together with its continuation: its
    // pieces in order (it is then complete); empty otherwise.
    std::vector<IMAGE_EXTENT> rejoined;
    // Not 0: the disk offset where the find now ends. A find that did not check whole is cut
    // where another find inside it, which did, begins: those bytes are the other's.
    uint64_t nCutAt = 0;
};

// One photo found on the disk. Passed by value with the found event, so the receiver owns it.
struct FoundImage {
    uint64_t nStart = 0;  // byte offset where the image begins (a sector start unless deep)
    uint64_t nEnd = 0;    // byte offset just past the image's last byte
    std::string szName;   // "IMG_%d.<extension of eType>", numbered from 0 in each scan
    std::string szDevice; // the disk the image lies on (from ScanParams)
    FIND_TYPE eType = FIND_JPEG;
    FIND_STATUS eStatus = FIND_UNCHECKED; // set by the check that follows the find
    uint64_t nDamagedFrom = 0;            // with FIND_DAMAGED: the sound bytes from nStart

    // The file name's origin; szName is unique within a scan whatever its source.
    IMAGE_NAME_SOURCE eNameSource = NAME_NUMBERED;
    std::string szOriginalPath; // with NAME_FILE_SYSTEM: the file's path on the card
    int64_t nModified = 0;      // seconds since 1970 when bHasModified: the file's date to set
    bool bHasModified = false;
    // The image's bytes in order when they do not lie as one run from nStart to nEnd (a file
    // whose clusters are scattered, a rejoined photo); empty otherwise.
    std::vector<IMAGE_EXTENT> extents;
    bool bRejoined = false; // pieced together from fragments found apart

    // Takes in what the find's check found.
    void ApplyCheck(const FIND_CHECK& check) {
        eStatus = check.eStatus;
        nDamagedFrom = check.nDamagedFrom;
        if (!check.rejoined.empty()) {
            extents = check.rejoined;
            nEnd = extents.back().nOffset + extents.back().nLength;
            bRejoined = true;
        } else if (check.nCutAt > nStart && check.nCutAt < nEnd) {
            nEnd = check.nCutAt;
            if (eStatus == FIND_DAMAGED)
                nDamagedFrom = std::min(nDamagedFrom, nEnd - nStart);
        }
    }

    uint64_t Size() const {
        if (extents.empty())
            return nEnd - nStart;
        uint64_t n = 0;
        for (const auto& e : extents)
            n += e.nLength;
        return n;
    }
    // The runs to copy, in order.
    std::vector<IMAGE_EXTENT> Pieces() const {
        return extents.empty() ? std::vector<IMAGE_EXTENT>{{nStart, nEnd - nStart}} : extents;
    }
};

// Where a find begins, as the window's list and the command line's both show it:
// "<disk> at <byte offset>".
std::string FindLocationText(const FoundImage& image);
// "N photos found" ("1 photo found"), followed by " before the scan was aborted" when it was.
std::string FoundCountText(size_t nFound, bool bScanFinished);
