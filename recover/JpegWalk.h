#pragma once

#include "recover/FindBytes.h"

#include <cstddef>
#include <cstdint>

enum WalkResult { WALK_END, WALK_MORE, WALK_BROKEN };

// Where the walk through one image stands between two pieces of the byte stream. Every value
// is kept so that a marker pair, a stuffed byte or a segment length split over two pieces is
// read as if the stream were one buffer. Positions count from the image's first byte (FF D8).
struct JpegWalkState {
    enum Step : uint8_t { MarkerFF, MarkerCode, LengthHigh, LengthLow, Entropy, EntropyFF };

    Step eStep = MarkerFF;
    uint64_t nSeen = 0;   // image bytes handed to the walk before the current piece
    uint64_t nPos = 2;    // where the walk goes on; beyond the piece while a segment is skipped
    uint64_t nMarker = 0; // position of the code of the segment whose length is being read
    uint8_t byLengthHigh = 0;
    uint64_t nImageLength = 0; // set with WALK_END and WALK_BROKEN

    // A fresh image whose FF D8 is the first byte of the next piece.
    void Reset() { *this = JpegWalkState(); }
};

// Follows the marker structure of one JPEG image over the next piece of its bytes (pData is
// image position state.nSeen). WALK_END: the end marker was found, nImageLength includes it
// and nConsumed counts the piece's bytes up to and including the D9. WALK_BROKEN: the
// structure broke or a new start-of-image appeared in the scan data; nImageLength is what
// remains usable. WALK_MORE: the piece is used up and the image goes on in the next one. FF
// bytes before a marker are fill, as the format allows: a new start-of-image right after an FF
// of the scan data still ends the image before the new image's own FF.
WalkResult WalkJpeg(JpegWalkState& state, const uint8_t* pData, size_t nBytes, size_t& nConsumed);

// Whether byMarker may follow FF D8 FF, that is open the first segment of an image: an
// application segment (APP0-APP15: JFIF, Exif, Adobe...), a comment (FE, as image editors write
// first), a quantisation or Huffman table, arithmetic conditioning, a restart interval (metadata
// stripped) or a frame header (SOF0-SOF15 but for C4, C8 and CC, which are not frames).
bool IsJpegHeadMarker(uint8_t byMarker);

// What the segments of a candidate image before its first scan show.
struct JPEG_HEAD {
    // FF D8, then segments whose markers IsJpegHeadMarker allows and whose lengths chain from one
    // marker to the next, up to a start-of-scan after a frame header: every frame header's length
    // fits its component count, the scan header's its own.
    bool bValid = false;
    uint64_t nScanAt = 0; // with bValid: position of the FF of the first start-of-scan marker
};
// Segments ReadJpegHead follows at most before it gives up on a header.
constexpr int kMaxJpegHeadSegments = 256;

// Reads the header of the image whose FF D8 is byte 0 of bytes. Never reads past bytes.Limit():
// a header the disk (or the bytes given) cuts off before its scan is not valid.
JPEG_HEAD ReadJpegHead(CFindBytes& bytes);
