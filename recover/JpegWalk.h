#pragma once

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
// remains usable. WALK_MORE: the piece is used up and the image goes on in the next one.
WalkResult WalkJpeg(JpegWalkState& state, const uint8_t* pData, size_t nBytes, size_t& nConsumed);
