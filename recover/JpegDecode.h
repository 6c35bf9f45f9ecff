#pragma once

#include <cstddef>
#include <cstdint>

// How far a JPEG image decodes.
struct JPEG_DECODE {
    bool bWhole = false;      // to its end without a complaint
    bool bHeaderRead = false; // its headers up to the first scan were usable
    uint64_t nFirstBad = 0;   // without bWhole: the decoder's position in the data at its first complaint
};

// Decodes the JPEG image held in pData..nBytes with libjpeg-turbo up to its first complaint: a
// code no table has, a restart marker out of turn, data left over or missing at the end, a header
// it cannot use. Every coefficient is entropy-decoded; only the pixels are made small, for speed.
JPEG_DECODE DecodeJpeg(const uint8_t* pData, size_t nBytes);
