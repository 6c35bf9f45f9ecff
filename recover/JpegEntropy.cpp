/*
 * Reads a sequential Huffman JPEG's headers into a JPEG_FRAME, then steps through its one scan an
 * MCU at a time, keeping only DC levels and throwing the AC coefficients away. ReadJpegFrame must
 * succeed first, since its checks on table numbers and sampling factors are what the decoding
 * relies on; JpegScanStart then makes the state that DecodeJpegMcu carries from call to call.
 * Within a call, CBits draws bits from the caller's bytes into that state. Running out of bytes is
 * kept apart from bad data throughout, so a decode can resume once more bytes are at hand.
 */
#include "recover/JpegEntropy.h"

#include <algorithm>

namespace {

uint16_t Be16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}

// Canonical codes from the counts of each length, as the format builds them. False for counts
// that need more codes of a length than there are.
bool BuildTable(const uint8_t* pCounts, const uint8_t* pValues, size_t nValues, JPEG_FRAME::HUFFMAN& t) {
    t = {};
    std::copy(pValues, pValues + nValues, t.values.begin());
    int32_t nCode = 0;
    int32_t nIndex = 0;
    for (int l = 1; l <= 16; ++l) {
        int nCount = pCounts[l - 1];
        // Added to a code of this length, it gives the index of its value. With counts 0, 1, 5 the
        // first 3-bit code is 2 and its index 1, so the offset is -1.
        t.valOffset[size_t(l)] = nIndex - nCode;
        for (int i = 0; i < nCount; ++i, ++nCode, ++nIndex) {
            if (nCode >= 1 << l)
                return false; // more codes of this length than there are
            // Codes of up to 9 bits fill each 9-bit pattern they begin: the 3-bit code 101 takes
            // entries 320 to 383. An entry holds the length above the value, so a filled one is
            // never 0.
            if (l <= 9)
                for (int s = 0; s < 1 << (9 - l); ++s)
                    t.fast[size_t(nCode << (9 - l) | s)] = uint16_t(l << 8 | t.values[size_t(nIndex)]);
        }
        // With no codes of this length, -1 lies below any code, so the comparison in Symbol cannot
        // match.
        t.maxCode[size_t(l)] = nCount ? nCode - 1 : -1;
        nCode <<= 1;
    }
    t.maxCode[17] = INT32_MAX;
    t.bDefined = true;
    return true;
}

// One segment may hold several tables back to back, each with 16 counts followed by its values. DC
// tables land in slots 0 to 3, AC tables in 4 to 7; a later table replaces an earlier one in the
// same slot.
bool ReadTables(const uint8_t* p, size_t n, JPEG_FRAME& frame) {
    size_t i = 0;
    while (i < n) {
        if (n - i < 17)
            return false;
        int nClass = p[i] >> 4, nId = p[i] & 15;
        if (nClass > 1 || nId > 3)
            return false;
        size_t nValues = 0;
        for (int l = 0; l < 16; ++l)
            nValues += p[i + 1 + size_t(l)];
        // At least 17 bytes are known to be left here, so the subtraction cannot wrap.
        if (nValues > 256 || n - i - 17 < nValues)
            return false;
        if (!BuildTable(p + i + 1, p + i + 17, nValues, frame.tables[size_t(nClass * 4 + nId)]))
            return false;
        i += 17 + nValues;
    }
    return true;
}

} // namespace

// Walks the marker segments from the start of the image to its first scan header. Returns true
// only for 8-bit sequential Huffman coding with all components in that one scan. On false, frame
// may be partly filled.
bool ReadJpegFrame(const uint8_t* p, size_t n, JPEG_FRAME& frame) {
    frame = {};
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return false;
    std::array<uint8_t, 4> ids{};
    uint32_t nWidth = 0, nHeight = 0;
    bool bFrame = false;
    size_t i = 2;
    while (true) {
        while (i < n && p[i] == 0xFF && i + 1 < n && p[i + 1] == 0xFF)
            ++i; // fill
        if (i + 4 > n || p[i] != 0xFF)
            return false;
        uint8_t byMarker = p[i + 1];
        // Restart markers and 0x01 have no length field, so only the two marker bytes are skipped.
        if ((byMarker >= 0xD0 && byMarker <= 0xD7) || byMarker == 0x01) {
            i += 2;
            continue;
        }
        if (byMarker == 0xD8 || byMarker == 0xD9)
            return false;
        // The length counts its own two bytes but not the marker, hence the 2 taken off for the
        // payload and added when stepping on.
        size_t nLength = Be16(p + i + 2);
        if (nLength < 2 || n - i - 2 < nLength)
            return false;
        const uint8_t* s = p + i + 4;
        const size_t nSeg = nLength - 2;
        if (byMarker == 0xC0 || byMarker == 0xC1) {
            if (bFrame || nSeg < 6 || s[0] != 8)
                return false;
            nHeight = Be16(s + 1);
            nWidth = Be16(s + 3);
            frame.nComponents = s[5];
            if (nHeight == 0 || nWidth == 0 || frame.nComponents < 1 || frame.nComponents > 4 ||
                nSeg < 6 + 3 * size_t(frame.nComponents))
                return false;
            for (int c = 0; c < frame.nComponents; ++c) {
                ids[size_t(c)] = s[6 + 3 * c];
                auto& comp = frame.components[size_t(c)];
                comp.nH = s[7 + 3 * c] >> 4;
                comp.nV = s[7 + 3 * c] & 15;
                if (comp.nH < 1 || comp.nH > 4 || comp.nV < 1 || comp.nV > 4)
                    return false;
            }
            bFrame = true;
        } else if (byMarker >= 0xC2 && byMarker <= 0xCF && byMarker != 0xC4 && byMarker != 0xC8 &&
                   byMarker != 0xCC) {
            return false; // progressive, lossless or arithmetic coding
        } else if (byMarker == 0xC4) {
            if (!ReadTables(s, nSeg, frame))
                return false;
        } else if (byMarker == 0xDD) {
            if (nSeg < 2)
                return false;
            frame.nRestartInterval = Be16(s);
        } else if (byMarker == 0xDA) {
            // The scan must hold all of the frame's components, so a frame header has to come
            // first.
            if (!bFrame || nSeg < 1 || s[0] != frame.nComponents || nSeg < 4 + 2 * size_t(s[0]))
                return false;
            for (int c = 0; c < frame.nComponents; ++c) {
                // Components in the order of the frame, as every camera writes them.
                if (s[1 + 2 * c] != ids[size_t(c)])
                    return false;
                auto& comp = frame.components[size_t(c)];
                comp.nDcTable = s[2 + 2 * c] >> 4;
                comp.nAcTable = s[2 + 2 * c] & 15;
                if (comp.nDcTable > 3 || comp.nAcTable > 3 || !frame.tables[comp.nDcTable].bDefined ||
                    !frame.tables[4 + size_t(comp.nAcTable)].bDefined)
                    return false;
            }
            // Only a scan of all coefficients, 0 to 63, at full precision passes; a partial one
            // would need other scans to complete it.
            const uint8_t* pEnd = s + 1 + 2 * s[0];
            if (pEnd[0] != 0 || pEnd[1] != 63 || pEnd[2] != 0)
                return false;
            int nHMax = 1, nVMax = 1, nBlocks = 0;
            for (int c = 0; c < frame.nComponents; ++c) {
                nHMax = std::max<int>(nHMax, frame.components[size_t(c)].nH);
                nVMax = std::max<int>(nVMax, frame.components[size_t(c)].nV);
                nBlocks += frame.components[size_t(c)].nH * frame.components[size_t(c)].nV;
            }
            if (frame.nComponents == 1) {
                // A scan of one component codes block by block, whatever its sampling factors.
                frame.components[0].nH = frame.components[0].nV = 1;
                // The maxima must drop to 1 too, so that the MCU counts below are in single 8x8
                // blocks.
                nHMax = nVMax = 1;
            } else if (nBlocks > 10) {
                // The format allows at most 10 blocks in an interleaved MCU.
                return false;
            }
            // Rounds up so that a partly covered MCU at the edge counts: width 1000 with a largest
            // factor of 2 gives 1015 / 16 = 63.
            frame.nMcusPerRow = (nWidth + 8u * unsigned(nHMax) - 1) / (8u * unsigned(nHMax));
            frame.nMcuRows = (nHeight + 8u * unsigned(nVMax) - 1) / (8u * unsigned(nVMax));
            frame.nScanAt = i + 2 + nLength;
            return true;
        }
        i += 2 + nLength;
    }
}

JPEG_ENTROPY_STATE JpegScanStart(const JPEG_FRAME& frame) {
    JPEG_ENTROPY_STATE s;
    s.nPos = frame.nScanAt;
    s.nToRestart = frame.nRestartInterval;
    return s;
}

namespace {

// FILL_MARKER means no more coded bits come before the marker, so a code cut short there is bad;
// FILL_DATA means the next byte is not at hand, so the same step may succeed later.
enum FILL { FILL_OK, FILL_MARKER, FILL_DATA };

// Works directly on the state it is given and keeps nothing of its own. Bits already used stay in
// the buffer above the lowest nBits, so readers must mask them off.
class CBits {
  public:
    CBits(const JPEG_BYTES& bytes, JPEG_ENTROPY_STATE& s) : m_bytes(bytes), m_s(s) {}

    // Tops the buffer up to at least nWant bits where the data allows.
    FILL Fill(int nWant) {
        while (m_s.nBits < nWant) {
            if (m_s.bMarker)
                return FILL_MARKER;
            if (!m_bytes.Has(m_s.nPos))
                return FILL_DATA;
            uint8_t by = m_bytes.At(m_s.nPos);
            if (by == 0xFF) {
                if (!m_bytes.Has(m_s.nPos + 1))
                    return FILL_DATA;
                // A 0xFF followed by 0 is a data byte of 0xFF, and both bytes are passed over.
                // Anything else is a marker: the position stays on its 0xFF, and the flag stops
                // later fills until a restart clears it.
                if (m_bytes.At(m_s.nPos + 1) != 0) {
                    m_s.bMarker = true;
                    return FILL_MARKER;
                }
                m_s.nPos += 2;
            } else {
                m_s.nPos += 1;
            }
            m_s.nBitBuffer = m_s.nBitBuffer << 8 | by;
            m_s.nBits += 8;
        }
        return FILL_OK;
    }

    // One Huffman symbol, or -1 (bad data) / -2 (the bytes ran out first).
    int Symbol(const JPEG_FRAME::HUFFMAN& t) {
        // The result is not checked at once: near the end of the data fewer than 16 bits may be
        // left, and a short code can still fit in them.
        FILL e = Fill(16);
        uint32_t nPeek = Peek(16);
        uint16_t nFast = t.fast[nPeek >> 7];
        if (nFast) {
            int l = nFast >> 8;
            // The match leaned on the zeros that Peek adds, so it is no real code yet.
            if (l > m_s.nBits)
                return e == FILL_DATA ? -2 : -1;
            m_s.nBits -= l;
            return nFast & 0xFF;
        }
        // Shorter codes were all in the fast table. The first length whose largest code is not
        // exceeded is the right one, because the beginning of a longer code is numerically above
        // it.
        for (int l = 10; l <= 16; ++l) {
            int32_t nCode = int32_t(nPeek >> (16 - l));
            if (nCode <= t.maxCode[size_t(l)]) {
                if (l > m_s.nBits)
                    return e == FILL_DATA ? -2 : -1;
                m_s.nBits -= l;
                return t.values[size_t(t.valOffset[size_t(l)] + nCode) & 0xFF];
            }
        }
        // With fewer than 16 real bits, more bytes could still complete a longer code; otherwise
        // no code matches.
        return m_s.nBits < 16 && e == FILL_DATA ? -2 : -1;
    }

    // n bits as a signed coefficient: 0, or -1 / -2 as Symbol.
    int Receive(int n, int32_t& nValue) {
        // Zero must leave early, as the shift by n - 1 below would be negative.
        if (n == 0) {
            nValue = 0;
            return 0;
        }
        FILL e = Fill(n);
        if (e != FILL_OK)
            return e == FILL_DATA ? -2 : -1;
        int32_t v = int32_t(Peek(n) >> (16 - n));
        m_s.nBits -= n;
        // A leading 0 bit marks a negative value: for n = 3, 101 gives 5, while 010 gives 2 - 8 +
        // 1 = -5.
        nValue = v < (1 << (n - 1)) ? v - (1 << n) + 1 : v;
        return 0;
    }

    // At a marker: the bits left must be the ones that pad the last byte; then the marker's code,
    // past any fill bytes, or -1 / -2.
    int Marker() {
        FILL e = Fill(8);
        if (e == FILL_DATA)
            return -2;
        const uint64_t nPad = (uint64_t(1) << m_s.nBits) - 1;
        if (e == FILL_OK || (m_s.nBitBuffer & nPad) != nPad)
            return -1; // a whole byte of data, or padding that is not ones

        uint64_t nAt = m_s.nPos;
        while (m_bytes.Has(nAt + 1) && m_bytes.At(nAt + 1) == 0xFF)
            ++nAt;
        if (!m_bytes.Has(nAt + 1))
            return -2;
        // Leaves the position on the last 0xFF before the code, so that the caller steps over the
        // marker with exactly 2 bytes.
        m_s.nPos = nAt;
        return m_bytes.At(nAt + 1);
    }

  private:
    // The next 16 bits, zeros after the buffer's last.
    uint32_t Peek(int) const {
        if (m_s.nBits >= 16)
            return uint32_t(m_s.nBitBuffer >> (m_s.nBits - 16)) & 0xFFFF;
        return uint32_t(m_s.nBitBuffer << (16 - m_s.nBits)) & 0xFFFF;
    }

    const JPEG_BYTES& m_bytes;
    JPEG_ENTROPY_STATE& m_s;
};

// The largest DC value an 8-bit image's transform gives.
constexpr int32_t kMaxDc = 1024;

} // namespace

// Decodes one MCU, after the restart marker if one is due, or checks the end marker once all MCUs
// are done. Until it returns STEP_MCU, dc may be only partly written.
JPEG_STEP DecodeJpegMcu(const JPEG_FRAME& frame, const JPEG_BYTES& bytes, JPEG_ENTROPY_STATE& state,
                        JPEG_MCU_DC& dc) {
    // Work goes on in a copy, dropped on STEP_DATA, so the caller can repeat the whole MCU from
    // its start with more bytes. Other results are stored, which leaves the position of bad data
    // in state.
    JPEG_ENTROPY_STATE s = state;
    CBits bits(bytes, s);
    auto Result = [&](JPEG_STEP e) {
        if (e != STEP_DATA)
            state = s;
        return e;
    };
    if (s.nMcu >= frame.Mcus()) {
        int n = bits.Marker();
        if (n == -2)
            return Result(STEP_DATA);
        return Result(n == 0xD9 ? STEP_END : STEP_BAD);
    }
    if (frame.nRestartInterval && s.nMcu > 0 && s.nToRestart == 0) {
        int n = bits.Marker();
        if (n == -2)
            return Result(STEP_DATA);
        // Restart markers count from 0xD0 to 0xD7 and around again, so one lost or repeated shows
        // here.
        if (n != 0xD0 + s.nNextRestart)
            return Result(STEP_BAD);
        s.nPos += 2;
        s.nBits = 0;
        s.nBitBuffer = 0;
        s.bMarker = false;
        // DC values are coded as differences, and these begin again from 0 after a restart.
        s.predictors = {};
        s.nNextRestart = uint8_t((s.nNextRestart + 1) & 7);
        s.nToRestart = frame.nRestartInterval;
    }
    for (int c = 0; c < frame.nComponents; ++c) {
        const auto& comp = frame.components[size_t(c)];
        const auto& dcTable = frame.tables[comp.nDcTable];
        const auto& acTable = frame.tables[4 + size_t(comp.nAcTable)];
        int32_t nTop = 0, nBottom = 0;
        for (int v = 0; v < comp.nV; ++v)
            for (int h = 0; h < comp.nH; ++h) {
                int nSym = bits.Symbol(dcTable);
                if (nSym < 0)
                    return Result(nSym == -2 ? STEP_DATA : STEP_BAD);
                if (nSym > 11)
                    return Result(STEP_BAD);
                int32_t nDiff = 0;
                if (int r = bits.Receive(nSym, nDiff); r < 0)
                    return Result(r == -2 ? STEP_DATA : STEP_BAD);
                int32_t& nPred = s.predictors[size_t(c)];
                nPred += nDiff;
                if (nPred > kMaxDc || nPred < -kMaxDc)
                    return Result(STEP_BAD);
                // Sums the DC levels of the MCU's first and last block rows; with a single row
                // both sums take the same blocks.
                if (v == 0)
                    nTop += nPred;
                if (v == comp.nV - 1)
                    nBottom += nPred;
                for (int k = 1; k < 64;) {
                    nSym = bits.Symbol(acTable);
                    if (nSym < 0)
                        return Result(nSym == -2 ? STEP_DATA : STEP_BAD);
                    int nRun = nSym >> 4, nSize = nSym & 15;
                    if (nSize == 0) {
                        if (nRun == 0)
                            break; // end of block
                        if (nRun != 15)
                            return Result(STEP_BAD);
                        // Run 15 with size 0 stands for 16 zeros, and a coefficient must still
                        // follow: from k = 47 it reaches 63 and passes, from 48 it is bad.
                        k += 16;
                        if (k > 63)
                            return Result(STEP_BAD);
                        continue;
                    }
                    // Symbol 0x32 at k = 1 skips three zeros to k = 4, then reads a 2-bit
                    // coefficient there.
                    k += nRun;
                    if (k > 63 || nSize > 10)
                        return Result(STEP_BAD);
                    // The value is not used; reading it moves the bits on to the next symbol.
                    int32_t nCoef = 0;
                    if (int r = bits.Receive(nSize, nCoef); r < 0)
                        return Result(r == -2 ? STEP_DATA : STEP_BAD);
                    ++k;
                }
            }
        // Averages over the row's blocks, rounding toward 0: 100 and 103 give 101. The kMaxDc
        // check keeps the result within int16_t.
        dc.top[size_t(c)] = int16_t(nTop / comp.nH);
        dc.bottom[size_t(c)] = int16_t(nBottom / comp.nH);
    }
    ++s.nMcu;
    if (frame.nRestartInterval)
        --s.nToRestart;
    return Result(STEP_MCU);
}
