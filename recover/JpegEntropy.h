#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// A strict decoder of the entropy-coded data of a baseline (or extended Huffman, 8-bit) JPEG,
// for telling whether bytes can be the continuation of a photo's data. It decodes the Huffman
// codes of every block without transforming them into pixels, and it refuses what a file an
// encoder wrote never holds but a lenient decoder lets pass: a coefficient index past the end of
// a block, a DC value outside the 8-bit range, padding bits before a marker that are not ones, a
// restart marker out of turn or at the wrong block. Its whole state between two blocks fits in
// JPEG_ENTROPY_STATE, so a search may resume decoding at any block with other bytes following.

// What the headers before the first scan say about the image.
struct JPEG_FRAME {
    struct COMPONENT {
        uint8_t nH = 1, nV = 1; // sampling factors
        uint8_t nDcTable = 0, nAcTable = 0;
    };
    struct HUFFMAN {
        bool bDefined = false;
        std::array<int32_t, 18> maxCode{}; // largest code of each length, -1 for none
        std::array<int32_t, 17> valOffset{};
        std::array<uint8_t, 256> values{};
        std::array<uint16_t, 512> fast{}; // 9-bit look-up: length << 8 | symbol, 0 for longer codes
    };
    int nComponents = 0;
    std::array<COMPONENT, 4> components{};
    uint32_t nMcusPerRow = 0;
    uint32_t nMcuRows = 0;
    uint32_t nRestartInterval = 0;   // MCUs, 0 for none
    uint64_t nScanAt = 0;            // position of the first byte of scan data
    std::array<HUFFMAN, 8> tables{}; // DC 0-3, then AC 0-3

    uint64_t Mcus() const { return uint64_t(nMcusPerRow) * nMcuRows; }
};

// Reads the headers of the image at p (FF D8 first) up to its first scan. False for what this
// decoder does not follow: progressive or arithmetic coding, precision other than 8 bits, a first
// scan without every component, missing tables, a header cut off by the end of the bytes.
bool ReadJpegFrame(const uint8_t* p, size_t n, JPEG_FRAME& frame);

// Where decoding stands between two MCUs. Positions count in the image's byte stream.
struct JPEG_ENTROPY_STATE {
    uint64_t nPos = 0; // next byte to read into the bit buffer
    uint64_t nBitBuffer = 0;
    int nBits = 0;        // valid bits in nBitBuffer, the oldest highest
    bool bMarker = false; // the byte at nPos begins a marker: no more data bits before it
    std::array<int32_t, 4> predictors{};
    uint64_t nMcu = 0;        // MCUs decoded
    uint32_t nToRestart = 0;  // MCUs left before the next restart marker
    uint8_t nNextRestart = 0; // the number (0-7) that marker must carry
    uint64_t nBitPos() const { return nPos * 8 - uint64_t(nBits); }
};

// The DC values of one MCU, averaged per component over its top and its bottom row of blocks.
struct JPEG_MCU_DC {
    std::array<int16_t, 4> top{};
    std::array<int16_t, 4> bottom{};
};

enum JPEG_STEP {
    STEP_MCU,  // one more MCU decoded
    STEP_END,  // after the last MCU: its end marker is at state.nPos
    STEP_BAD,  // the data is not what an encoder writes, at about state.nPos
    STEP_DATA, // the bytes given ran out first (state is unchanged)
};

// The bytes of the stream, in up to two runs: positions nBase .. nBase + nA are pA, the next nB
// are pB.
struct JPEG_BYTES {
    uint64_t nBase = 0;
    const uint8_t* pA = nullptr;
    size_t nA = 0;
    const uint8_t* pB = nullptr;
    size_t nB = 0;

    uint64_t End() const { return nBase + nA + nB; }
    bool Has(uint64_t nPos) const { return nPos >= nBase && nPos < End(); }
    uint8_t At(uint64_t nPos) const {
        uint64_t i = nPos - nBase;
        return i < nA ? pA[i] : pB[i - nA];
    }
};

// The state at the start of the scan data.
JPEG_ENTROPY_STATE JpegScanStart(const JPEG_FRAME& frame);

// Decodes the MCU after state (or finds the image's end after the last one), reading bytes.
JPEG_STEP DecodeJpegMcu(const JPEG_FRAME& frame, const JPEG_BYTES& bytes, JPEG_ENTROPY_STATE& state,
                        JPEG_MCU_DC& dc);
