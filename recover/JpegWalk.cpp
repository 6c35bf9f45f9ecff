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
            if (*pByte == 0xFF) {
                ++p; // a fill byte: any marker may follow any number of them
                break;
            }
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
            } else if (by == 0xFF) {
                ++p; // a fill byte before a marker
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

bool IsJpegHeadMarker(uint8_t by) {
    if (by >= 0xC0 && by <= 0xCF)
        return true; // frame headers, DHT (C4), DAC (CC); C8 (JPG) is reserved and filtered below
    return (by >= 0xE0 && by <= 0xEF) || by == 0xFE || by == 0xDB || by == 0xDD;
}

JPEG_HEAD ReadJpegHead(CFindBytes& bytes) {
    JPEG_HEAD head;
    uint8_t soi[2];
    if (!bytes.Read(0, soi, 2) || soi[0] != 0xFF || soi[1] != 0xD8)
        return head;
    bool bFrame = false;
    uint64_t nPos = 2;
    for (int i = 0; i < kMaxJpegHeadSegments; ++i) {
        uint8_t seg[5]; // FF, code, length (2 bytes), first byte of the payload
        if (!bytes.Read(nPos, seg, 4) || seg[0] != 0xFF)
            return head;
        const uint8_t byCode = seg[1];
        const uint32_t nLength = uint32_t(seg[2]) << 8 | seg[3];
        if (nLength < 2)
            return head;
        if (byCode == 0xDA) {
            // SOS: Ns components, then Ss, Se, Ah/Al; the scan's data follows at once.
            if (!bFrame || nLength < 8 || !bytes.Read(nPos + 4, seg + 4, 1) || seg[4] < 1 || seg[4] > 4 ||
                nLength != 6u + 2u * seg[4])
                return head;
            head.bValid = true;
            head.nScanAt = nPos;
            return head;
        }
        if (!IsJpegHeadMarker(byCode) || byCode == 0xC8)
            return head;
        if (byCode >= 0xC0 && byCode <= 0xCF && byCode != 0xC4 && byCode != 0xCC) {
            // A frame header: P, Y, X (5 bytes), Nf, then 3 bytes per component.
            uint8_t byComponents = 0;
            if (nLength < 11 || !bytes.Read(nPos + 9, &byComponents, 1) || byComponents == 0 ||
                nLength != 8u + 3u * byComponents)
                return head;
            bFrame = true;
        }
        nPos += 2 + nLength;
    }
    return head;
}
