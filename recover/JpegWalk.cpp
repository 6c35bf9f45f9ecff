#include "recover/JpegWalk.h"

#include <cstring>

WalkResult WalkJpeg(JpegWalkState& s, const uint8_t* pData, size_t nBytes, size_t& nConsumed) {
    nConsumed = 0;
    uint64_t nEnd = s.nSeen + nBytes; // image position just past this piece
    uint64_t p = s.nPos;
    while (p < nEnd) {
        const uint8_t* pByte = pData + (p - s.nSeen);
        switch (s.eStep) {
        case JpegWalkState::MarkerFF:
            if (*pByte != 0xFF) {
                s.nImageLength = p - 1;
                nConsumed = static_cast<size_t>(p - s.nSeen);
                s.nPos = p;
                return WALK_BROKEN;
            }
            ++p;
            s.eStep = JpegWalkState::MarkerCode;
            break;
        case JpegWalkState::MarkerCode:
            if (*pByte == 0xD9) {
                s.nImageLength = p + 1;
                nConsumed = static_cast<size_t>(p + 1 - s.nSeen);
                s.nPos = p + 1;
                return WALK_END;
            }
            if (*pByte == 0xDA) {
                // The scan header is passed over as if it were entropy-coded data.
                ++p;
                s.eStep = JpegWalkState::Entropy;
                break;
            }
            s.nMarker = p++;
            s.eStep = JpegWalkState::LengthHigh;
            break;
        case JpegWalkState::LengthHigh:
            s.byLengthHigh = *pByte;
            ++p;
            s.eStep = JpegWalkState::LengthLow;
            break;
        case JpegWalkState::LengthLow: {
            uint64_t nLength = (uint64_t(s.byLengthHigh) << 8) | *pByte;
            uint64_t nNext = s.nMarker + 1 + nLength;
            if (nLength < 2) {
                // The next marker would be one of the length bytes themselves (00 or 01, never
                // FF): the structure is broken there.
                s.nImageLength = nNext - 1;
                nConsumed = static_cast<size_t>(p + 1 - s.nSeen);
                s.nPos = p + 1;
                return WALK_BROKEN;
            }
            p = nNext;
            s.eStep = JpegWalkState::MarkerFF;
            break;
        }
        case JpegWalkState::Entropy: {
            size_t nLeft = static_cast<size_t>(nEnd - p);
            const void* pFF = std::memchr(pByte, 0xFF, nLeft);
            if (!pFF) {
                p = nEnd;
                break;
            }
            p += static_cast<const uint8_t*>(pFF) - pByte + 1;
            s.eStep = JpegWalkState::EntropyFF;
            break;
        }
        case JpegWalkState::EntropyFF: {
            uint8_t by = *pByte;
            if (by == 0x00 || (by >= 0xD0 && by <= 0xD7)) {
                ++p; // stuffed zero or restart marker: still scan data
                s.eStep = JpegWalkState::Entropy;
            } else if (by == 0xD8) {
                // Another image starts inside this one's data: this one ends before that FF.
                s.nImageLength = p - 1;
                nConsumed = static_cast<size_t>(p + 1 - s.nSeen);
                s.nPos = p + 1;
                return WALK_BROKEN;
            } else {
                // Any other marker: back to marker mode with the FF already read.
                s.eStep = JpegWalkState::MarkerCode;
            }
            break;
        }
        }
    }
    s.nPos = p;
    s.nSeen = nEnd;
    nConsumed = nBytes;
    return WALK_MORE;
}
