#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What a photo's Exif data tells for naming it.
struct EXIF_NAMING {
    std::string strTaken; // DateTimeOriginal as written, "YYYY:MM:DD HH:MM:SS"; empty when absent
    std::string strModel; // camera model, blanks and NULs at the end removed; may be empty
};

// Reads DateTimeOriginal and Model from the Exif (APP1) segment among the first segments of the
// JPEG image whose first nBytes are given (FF D8 first). Reads nothing outside those bytes and
// follows no more than a few dozen directory entries; true when a date was found.
bool ReadExifNaming(const uint8_t* pImage, size_t nBytes, EXIF_NAMING& out);

// "2024-05-17_14-03-22_Canon EOS 80D.JPG", without the model part when it is empty; empty when
// the date is not a valid date. The caller makes it safe and unique (CPhotoNames).
std::string ExifPhotoName(const EXIF_NAMING& naming);

// The date taken as seconds since 1970, read as the camera's local time, which is this
// computer's; false when it is not a valid date.
bool ExifTakenToUnix(const std::string& strTaken, int64_t& nOut);
