/*
 * Words a find's place and a scan's count for display; zero takes the plural, "0 photos found".
 */
#include "recover/FoundImage.h"

std::string FindLocationText(const FoundImage& image) {
    return image.szDevice + " at " + std::to_string(image.nStart);
}

std::string FoundCountText(size_t nFound, bool bScanFinished) {
    return std::to_string(nFound) + (nFound == 1 ? " photo found" : " photos found") +
           (bScanFinished ? "" : " before the scan was aborted");
}
