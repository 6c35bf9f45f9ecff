#include "recover/JpegDecode.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>

namespace {

struct DECODE_ERRORS {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

[[noreturn]] void OnError(j_common_ptr pInfo) {
    std::longjmp(reinterpret_cast<DECODE_ERRORS*>(pInfo->err)->jump, 1);
}

// Level -1 is a warning: corrupt data the decoder could go past, but the first one is all we
// want to know. Higher levels are trace output.
void OnMessage(j_common_ptr pInfo, int nLevel) {
    if (nLevel < 0)
        OnError(pInfo);
}

// The whole image as one piece.
class CMemorySource : public CJpegSource {
  public:
    CMemorySource(const uint8_t* pData, size_t nBytes) : m_pData(pData), m_nBytes(nBytes) {}
    uint64_t Size() const override { return m_nBytes; }
    bool Get(uint64_t nPos, const uint8_t*& pBytes, size_t& nBytes) override {
        pBytes = m_pData + nPos;
        nBytes = static_cast<size_t>(m_nBytes - nPos);
        return true;
    }

  private:
    const uint8_t* m_pData;
    size_t m_nBytes;
};

// libjpeg's input, fed from a CJpegSource piece by piece. Where the image ends it behaves as
// libjpeg's own memory source: a warning (which ends the decode) and a fake end marker.
struct STREAM_INPUT {
    jpeg_source_mgr mgr; // first, so that libjpeg's pointer to it is one to the whole
    CJpegSource* pSource = nullptr;
    uint64_t nPieceAt = 0; // position of pPiece in the image
    const uint8_t* pPiece = nullptr;
    size_t nPiece = 0;
    bool bPastEnd = false;
    bool bReadFailed = false;

    // Where libjpeg is in the image.
    uint64_t Position() const {
        return bPastEnd ? pSource->Size() : nPieceAt + static_cast<uint64_t>(mgr.next_input_byte - pPiece);
    }
    // Hands libjpeg the bytes from nPos on (nPos < Size()); false when they cannot be read.
    bool Seek(uint64_t nPos) {
        if (!pSource->Get(nPos, pPiece, nPiece) || nPiece == 0)
            return false;
        nPieceAt = nPos;
        mgr.next_input_byte = pPiece;
        mgr.bytes_in_buffer = nPiece;
        return true;
    }
};

const JOCTET kFakeEnd[2] = {0xFF, JPEG_EOI};

void InitInput(j_decompress_ptr) {}
void TermInput(j_decompress_ptr) {}

boolean FillInput(j_decompress_ptr pInfo) {
    auto* pIn = reinterpret_cast<STREAM_INPUT*>(pInfo->src);
    const uint64_t nNext = pIn->bPastEnd ? pIn->pSource->Size() : pIn->nPieceAt + pIn->nPiece;
    if (nNext >= pIn->pSource->Size()) {
        pIn->bPastEnd = true;
        pIn->mgr.next_input_byte = kFakeEnd;
        pIn->mgr.bytes_in_buffer = 2;
        pInfo->err->msg_code = JWRN_JPEG_EOF;
        (*pInfo->err->emit_message)(reinterpret_cast<j_common_ptr>(pInfo), -1);
        return TRUE;
    }
    if (!pIn->Seek(nNext)) {
        pIn->bReadFailed = true;
        pInfo->err->msg_code = JERR_INPUT_EOF;
        (*pInfo->err->error_exit)(reinterpret_cast<j_common_ptr>(pInfo));
    }
    return TRUE;
}

void SkipInput(j_decompress_ptr pInfo, long nSkip) {
    auto* pIn = reinterpret_cast<STREAM_INPUT*>(pInfo->src);
    while (nSkip > 0 && static_cast<size_t>(nSkip) > pIn->mgr.bytes_in_buffer) {
        nSkip -= static_cast<long>(pIn->mgr.bytes_in_buffer);
        pIn->mgr.bytes_in_buffer = 0;
        FillInput(pInfo);
    }
    if (nSkip > 0) {
        pIn->mgr.next_input_byte += nSkip;
        pIn->mgr.bytes_in_buffer -= static_cast<size_t>(nSkip);
    }
}

// The faster pass: it steps over every Huffman code of a single-scan image the way libjpeg-turbo
// decodes them (the code, then its magnitude bits), without working out a single coefficient.
// It only ever says "whole" for data libjpeg-turbo decodes without a complaint: every code in its
// table, restart markers in turn right where their interval ends, nothing between the last
// code's byte and the end marker, no marker or end of data where codes are still wanted. Any
// doubt (fill bytes before a marker, a marker other than the end after the scan) leaves the
// verdict to libjpeg-turbo.
enum ENTROPY_VERDICT { ENTROPY_WHOLE, ENTROPY_DOUBT, ENTROPY_READ_FAILED };

constexpr int kLookBits = 10;  // one symbol looked up at once
constexpr int kMultiBits = 12; // the AC symbols that fit in this many bits looked up at once
constexpr int kFirstBits = 12; // a block's first symbols that fit in this many bits looked up at once

// One Huffman table as the pass uses it. look, for the next kLookBits bits: the bits the symbol
// they start takes together with its magnitude bits (low byte; 0 when its code is longer) and
// how far it moves through the block (high byte: run + 1, 16 for sixteen zeros, 64 for the
// block's end). multi (AC tables), for the next kMultiBits bits: the symbols that fit in them
// whole, up to the block's end: their bits (bits 0-7), their steps together (bits 8-15) and 64
// less the steps of all but the last (bits 16-23), so that the loop can tell with one comparison
// whether the block ends before the last. Where not even the first symbol fits whole but its code
// does, that symbol alone, with its magnitude bits (up to 31 bits) and 0xC0 in bits 16-23; where
// not even its code fits, 0.
struct SKIP_TABLE {
    uint16_t look[1 << kLookBits];
    uint32_t multi[1 << kMultiBits];
    int32_t nMaxCode[18]; // the largest code of each length, -1 where there is none
    int32_t nValOffset[18];
    uint8_t values[256];
    bool bDc;
    // What it was built from: the next image with the same table (most do) uses it as it is.
    bool bBuilt = false;
    uint8_t fromBits[17];
    uint64_t nBuild = 0; // a number of its own for each build, so that what was made from it can tell
};

// The first symbols of a block, its DC one and the AC ones after it up to the block's end, for
// the next kFirstBits bits: the bits they take (bits 0-5) and the block's position after them
// (bits 8-15; 64 or more at its end). A DC symbol whose code fits but whose magnitude bits do not
// is there alone; one whose code does not fit has 0. Made from one DC and one AC table: a block
// whose coefficients are few (a smooth one) is often stepped over at once.
struct FIRST_TABLE {
    uint16_t entry[1 << kFirstBits];
    uint64_t nDcBuild = 0, nAcBuild = 0; // of the tables it was made from
};

uint16_t SkipEntry(bool bDc, int nCodeBits, uint8_t bySymbol) {
    if (bDc)
        return static_cast<uint16_t>(nCodeBits + (bySymbol & 15));
    const int nRun = bySymbol >> 4, nSize = bySymbol & 15;
    if (nSize != 0)
        return static_cast<uint16_t>((nRun + 1) << 8 | (nCodeBits + nSize));
    // As libjpeg-turbo: a symbol of no size is sixteen zeros when its run is 15, else the end.
    return static_cast<uint16_t>((nRun == 15 ? 16 : 64) << 8 | nCodeBits);
}

// The symbol at the top of the nBits bits of v (left-aligned in 32 bits), as SkipEntry; 0 when
// its code and magnitude do not fit in them (with bCodeOnly: when its code does not) or its code
// is longer than 16 bits. Codes shorter than nFromBits are not tried (the caller knows none of
// them starts v).
uint16_t SymbolAt(const SKIP_TABLE& t, uint32_t v, int nBits, int nFromBits = 1, bool bCodeOnly = false) {
    for (int l = nFromBits; l <= 16 && l <= nBits; ++l) {
        const int32_t nCode = static_cast<int32_t>(v >> (32 - l));
        if (nCode <= t.nMaxCode[l]) {
            const uint16_t nEntry = SkipEntry(t.bDc, l, t.values[(nCode + t.nValOffset[l]) & 0xFF]);
            return bCodeOnly || (nEntry & 0xFF) <= nBits ? nEntry : 0;
        }
    }
    return 0;
}

bool BuildTable(const JHUFF_TBL* pTable, bool bDc, SKIP_TABLE& t) {
    if (!pTable)
        return false;
    if (t.bBuilt && t.bDc == bDc && std::memcmp(t.fromBits, pTable->bits, sizeof t.fromBits) == 0 &&
        std::memcmp(t.values, pTable->huffval, sizeof t.values) == 0)
        return true;
    t.bBuilt = false;
    t.bDc = bDc;
    int nSymbols = 0;
    for (int l = 1; l <= 16; ++l)
        nSymbols += pTable->bits[l];
    if (nSymbols > 256)
        return false;
    std::memcpy(t.values, pTable->huffval, sizeof t.values);
    int32_t nCode = 0;
    int k = 0;
    for (int l = 1; l <= 16; ++l) {
        t.nValOffset[l] = k - nCode;
        for (int i = 0; i < pTable->bits[l]; ++i, ++k, ++nCode)
            if (bDc && t.values[k] > 15)
                return false;
        t.nMaxCode[l] = pTable->bits[l] ? nCode - 1 : -1;
        if (nCode >= (int32_t(1) << l))
            return false;
        nCode <<= 1;
    }
    t.nMaxCode[17] = INT32_MAX;
    for (uint32_t i = 0; i < (1u << kLookBits); ++i) {
        // Only the code has to fit in the look-up; its magnitude bits are read with it.
        t.look[i] = SymbolAt(t, i << (32 - kLookBits), kLookBits, 1, true);
    }
    std::memcpy(t.fromBits, pTable->bits, sizeof t.fromBits);
    t.bBuilt = true;
    thread_local uint64_t s_nBuilds = 0;
    t.nBuild = ++s_nBuilds;
    if (bDc)
        return true;
    for (uint32_t i = 0; i < (1u << kMultiBits); ++i) {
        int nUsed = 0, nStep = 0, nBefore = 0;
        while (nStep < 64) {
            const uint16_t nEntry = SymbolAt(t, (i << (32 - kMultiBits)) << nUsed, kMultiBits - nUsed);
            if (nEntry == 0)
                break;
            nBefore = nStep;
            nUsed += nEntry & 0xFF;
            nStep += nEntry >> 8;
        }
        // The loop takes them while its position in the block is below 64 - nBefore: one test.
        uint32_t nBelow = nUsed != 0 ? static_cast<uint32_t>(64 - nBefore) : 0;
        // Where not even the first symbol fits whole but its code does, that symbol alone (its
        // magnitude bits are buffered too), with 0xC0 for its bound: 192 to a look-up right after
        // a refill, -64 (never taken) as a signed byte to the one after it, which may not have the
        // bits. Where not even its code fits, the loop looks the symbol up alone.
        if (nUsed == 0) {
            const uint16_t nEntry = SymbolAt(t, i << (32 - kMultiBits), kMultiBits, 1, true);
            nUsed = nEntry & 0xFF;
            nStep = nEntry >> 8;
            nBelow = nUsed != 0 ? 0xC0 : 0;
        }
        t.multi[i] = nBelow << 16 | static_cast<uint32_t>(nStep) << 8 | static_cast<uint32_t>(nUsed);
    }
    return true;
}

void BuildFirst(const SKIP_TABLE& dc, const SKIP_TABLE& ac, FIRST_TABLE& f) {
    if (f.nDcBuild == dc.nBuild && f.nAcBuild == ac.nBuild)
        return;
    for (uint32_t i = 0; i < (1u << kFirstBits); ++i) {
        const uint32_t v = i << (32 - kFirstBits);
        int nUsed = SymbolAt(dc, v, kFirstBits) & 0xFF, k = 1;
        // A DC symbol whose magnitude bits go beyond the look-up is taken alone.
        const bool bAlone = nUsed == 0;
        if (bAlone)
            nUsed = SymbolAt(dc, v, kFirstBits, 1, true) & 0xFF;
        while (!bAlone && k < 64) {
            const uint16_t nEntry = SymbolAt(ac, v << nUsed, kFirstBits - nUsed);
            if (nEntry == 0)
                break;
            nUsed += nEntry & 0xFF;
            k += nEntry >> 8;
        }
        f.entry[i] = nUsed != 0 ? static_cast<uint16_t>(k << 8 | nUsed) : 0;
    }
    f.nDcBuild = dc.nBuild;
    f.nAcBuild = ac.nBuild;
}

// The bit reader's state that changes with every code, passed by value to the slower paths so
// that it stays in registers in the loop over the codes.
struct HOT_BITS {
    // The next nBits bits (nBits <= 63), from its top. Below them: zeros, or the bytes from p on,
    // which a refill puts there again.
    uint64_t buf = 0;
    int nBits = 0;
    const uint8_t* p = nullptr;      // the next byte to take
    const uint8_t* pLimit = nullptr; // eight bytes can be loaded at once from before here

    uint32_t Peek(int n) const { return static_cast<uint32_t>(buf >> (64 - n)); }
    void Drop(int n) {
        buf <<= n;
        nBits -= n;
    }
};

// The scan's bits, read through the source piece by piece. They are copied a few thousand bytes
// at a time into a buffer of its own, FF 00 taken as FF, up to the next marker, so that taking
// them needs no test of each byte. At a marker (or the end of the data, or bytes that cannot be
// read) it stops and goes on with zero bits, counting them, as libjpeg-turbo does; a code that
// takes any of those is one that libjpeg-turbo complains about.
class CScanBits {
  public:
    CScanBits(CJpegSource& source, uint64_t nPos) : m_source(source), m_nSize(source.Size()), m_nPos(nPos) {}

    HOT_BITS Start() {
        HOT_BITS h;
        h.p = h.pLimit = m_stage;
        return h;
    }

    // At least 56 bits buffered. Inlined: it runs before every look-up. It takes as many whole
    // bytes as fit without a test of how many bits are left, so that its only branch is one that
    // goes the other way once in a few thousand bytes.
    [[gnu::always_inline]] static void Refill(HOT_BITS& h, CScanBits& cold) {
        if (h.p < h.pLimit) [[likely]] {
            uint64_t w;
            std::memcpy(&w, h.p, 8);
            h.buf |= __builtin_bswap64(w) >> h.nBits;
            h.p += (63u - static_cast<unsigned>(h.nBits)) >> 3;
            h.nBits |= 56;
            return;
        }
        h = cold.FillSlowly(h);
    }
    // A code took bits from beyond the data.
    bool Overrun(const HOT_BITS& h) const { return h.nBits < m_nPad; }
    bool ReadFailed() const { return m_bReadFailed; }

    // The codes of an interval (or of the scan) are over: true when marker byMarker follows the
    // byte of the last code at once. The bits then start after it.
    // (h by value and back, so that the caller's stays in registers.)
    [[gnu::noinline]] HOT_BITS TakeMarker(HOT_BITS h, uint8_t byMarker, bool& bTaken) {
        // Reads on up to the stop; bytes still staged after that are data left over.
        h = FillSlowly(h);
        bTaken = false;
        if (h.p != m_stage + m_nStaged || h.nBits - m_nPad >= 8 || !m_bStopped || m_bReadFailed ||
            m_nPos + 2 > m_nSize)
            return h;
        uint8_t by0 = 0, by1 = 0;
        if (!ByteAt(m_nPos, by0) || !ByteAt(m_nPos + 1, by1) || by0 != 0xFF || by1 != byMarker)
            return h;
        m_nPos += 2;
        m_nPad = 0;
        m_bStopped = false;
        m_nStaged = 0;
        bTaken = true;
        return Start();
    }

  private:
    static constexpr size_t kStage = 4096;

    // The source's piece that holds nPos; false when it cannot be read.
    bool Piece(uint64_t nPos) {
        if (m_pPiece && nPos >= m_nPieceAt && nPos - m_nPieceAt < m_nPiece)
            return true;
        if (!m_source.Get(nPos, m_pPiece, m_nPiece) || m_nPiece == 0) {
            m_pPiece = nullptr;
            m_nPiece = 0;
            return false;
        }
        m_nPieceAt = nPos;
        return true;
    }
    bool ByteAt(uint64_t nPos, uint8_t& by) {
        if (!Piece(nPos)) {
            m_bReadFailed = true;
            return false;
        }
        by = m_pPiece[nPos - m_nPieceAt];
        return true;
    }

    // Stages the scan's bytes from m_nPos on after the first nHave of the stage, until it is full
    // or the scan stops; how many it then holds. Bytes that cannot be read stop it once those
    // before them are taken, as a reader byte by byte would find them; they are not asked for
    // again (a piece that starts elsewhere might hold them).
    size_t Stage(size_t nHave) {
        size_t n = nHave;
        auto Unreadable = [&] {
            m_bUnreadable = true;
            if (n == 0)
                m_bReadFailed = m_bStopped = true;
        };
        if (m_bUnreadable) {
            Unreadable();
            return n;
        }
        while (n < kStage && !m_bStopped) {
            if (m_nPos >= m_nSize) {
                m_bStopped = true;
                break;
            }
            if (!Piece(m_nPos)) {
                Unreadable();
                break;
            }
            const uint8_t* q = m_pPiece + (m_nPos - m_nPieceAt);
            const size_t nAvail = std::min(static_cast<size_t>(m_nPiece - (m_nPos - m_nPieceAt)), kStage - n);
            const void* pFF = std::memchr(q, 0xFF, nAvail);
            const size_t nRun = pFF ? static_cast<size_t>(static_cast<const uint8_t*>(pFF) - q) : nAvail;
            std::memcpy(m_stage + n, q, nRun);
            n += nRun;
            m_nPos += nRun;
            if (!pFF)
                continue;
            // A stuffed FF is data; a marker, or the end of the data, stops the scan at its FF.
            if (m_nPos + 1 >= m_nSize) {
                m_bStopped = true;
                break;
            }
            if (!Piece(m_nPos + 1)) {
                Unreadable();
                break;
            }
            if (m_pPiece[m_nPos + 1 - m_nPieceAt] != 0) {
                m_bStopped = true;
                break;
            }
            m_stage[n++] = 0xFF;
            m_nPos += 2;
        }
        return n;
    }

    [[gnu::noinline]] HOT_BITS FillSlowly(HOT_BITS h) {
        // What lies below the bits is put in again byte by byte, or zeros instead after the stop.
        h.buf = h.nBits == 0 ? 0 : h.buf & (~0ull << (64 - h.nBits));
        const uint8_t* pEnd = m_stage + m_nStaged;
        if (pEnd - h.p < 8 && !m_bStopped) {
            // The few bytes left to the front, more after them.
            const size_t nLeft = static_cast<size_t>(pEnd - h.p);
            std::memmove(m_stage, h.p, nLeft);
            m_nStaged = Stage(nLeft);
            h.p = m_stage;
            pEnd = m_stage + m_nStaged;
        }
        while (h.nBits < 56) {
            uint8_t by = 0;
            if (h.p < pEnd) {
                by = *h.p++;
            } else if (!m_bStopped) {
                m_nStaged = Stage(0);
                h.p = m_stage;
                pEnd = m_stage + m_nStaged;
                continue;
            } else {
                m_nPad += 8;
            }
            h.buf |= uint64_t(by) << (56 - h.nBits);
            h.nBits += 8;
        }
        h.pLimit = m_nStaged >= 8 ? pEnd - 7 : m_stage;
        return h;
    }

    CJpegSource& m_source;
    const uint64_t m_nSize;
    uint64_t m_nPos; // the next byte to stage; at the stop, the marker's FF
    uint64_t m_nPieceAt = 0;
    const uint8_t* m_pPiece = nullptr;
    size_t m_nPiece = 0;
    uint8_t m_stage[kStage];
    size_t m_nStaged = 0;
    int m_nPad = 0;          // zero bits put in after the data stopped
    bool m_bStopped = false; // at a marker or the end
    bool m_bReadFailed = false;
    bool m_bUnreadable = false; // staging met bytes that cannot be read
};

// The bits a symbol takes and its step, for a code longer than the look-up table's (at least 32
// bits buffered); -1 for a code the table does not have.
[[gnu::noinline]] int LongCode(const SKIP_TABLE& t, const HOT_BITS h, int& nStep) {
    // Its code is longer than the look-up table's: no shorter one starts these bits.
    const uint16_t nEntry = SymbolAt(t, h.Peek(32), 32, kLookBits + 1);
    nStep = nEntry >> 8;
    return nEntry ? nEntry & 0xFF : -1;
}

// The tables of the last image a thread stepped over, DC and AC, by their numbers.
struct SCAN_TABLES {
    SKIP_TABLE tables[2][NUM_HUFF_TBLS];
    FIRST_TABLE first[NUM_HUFF_TBLS][NUM_HUFF_TBLS]; // by DC and AC table
};

// info has just started decompressing a single-scan Huffman image whose scan data begins at nPos.
ENTROPY_VERDICT StepOverScan(const jpeg_decompress_struct& info, CJpegSource& source, uint64_t nPos) {
    thread_local std::unique_ptr<SCAN_TABLES> pTables;
    if (!pTables)
        pTables = std::make_unique<SCAN_TABLES>();
    auto& tables = pTables->tables;
    bool built[2][NUM_HUFF_TBLS] = {};
    const SKIP_TABLE* pDc[D_MAX_BLOCKS_IN_MCU];
    const SKIP_TABLE* pAc[D_MAX_BLOCKS_IN_MCU];
    const FIRST_TABLE* pFirst[D_MAX_BLOCKS_IN_MCU];
    if (info.blocks_in_MCU < 1 || info.blocks_in_MCU > D_MAX_BLOCKS_IN_MCU)
        return ENTROPY_DOUBT;
    for (int b = 0; b < info.blocks_in_MCU; ++b) {
        const int ci = info.MCU_membership[b];
        if (ci < 0 || ci >= info.comps_in_scan || !info.cur_comp_info[ci])
            return ENTROPY_DOUBT;
        const int nDc = info.cur_comp_info[ci]->dc_tbl_no, nAc = info.cur_comp_info[ci]->ac_tbl_no;
        if (nDc < 0 || nDc >= NUM_HUFF_TBLS || nAc < 0 || nAc >= NUM_HUFF_TBLS)
            return ENTROPY_DOUBT;
        if (!built[0][nDc] && !(built[0][nDc] = BuildTable(info.dc_huff_tbl_ptrs[nDc], true, tables[0][nDc])))
            return ENTROPY_DOUBT;
        if (!built[1][nAc] &&
            !(built[1][nAc] = BuildTable(info.ac_huff_tbl_ptrs[nAc], false, tables[1][nAc])))
            return ENTROPY_DOUBT;
        pDc[b] = &tables[0][nDc];
        pAc[b] = &tables[1][nAc];
        BuildFirst(*pDc[b], *pAc[b], pTables->first[nDc][nAc]);
        pFirst[b] = &pTables->first[nDc][nAc];
    }
    const uint64_t nMcus = uint64_t(info.MCUs_per_row) * info.MCU_rows_in_scan;
    const uint64_t nInterval = info.restart_interval;
    const int nBlocks = info.blocks_in_MCU;
    CScanBits cold(source, nPos);
    HOT_BITS h = cold.Start();
    CScanBits::Refill(h, cold);
    uint64_t nToRestart = nInterval;
    int nRestart = 0;
    auto Verdict = [&cold] { return cold.ReadFailed() ? ENTROPY_READ_FAILED : ENTROPY_DOUBT; };
    for (uint64_t nMcu = 0; nMcu < nMcus; ++nMcu) {
        if (nInterval != 0) {
            if (nToRestart == 0) {
                bool bTaken = false;
                h = cold.TakeMarker(h, static_cast<uint8_t>(JPEG_RST0 + nRestart), bTaken);
                if (!bTaken)
                    return Verdict();
                CScanBits::Refill(h, cold);
                nRestart = (nRestart + 1) & 7;
                nToRestart = nInterval;
            }
            --nToRestart;
        }
        for (int b = 0; b < nBlocks; ++b) {
            // A refill leaves at least 56 bits, a symbol takes up to 31 (kMultiBits together):
            // every look-up finds the bits it needs already buffered and is made before the
            // refill, so as not to wait for it.
            const uint32_t nFirstAt = h.Peek(kFirstBits);
            CScanBits::Refill(h, cold);
            const uint16_t nFirst = pFirst[b]->entry[nFirstAt];
            int k = nFirst >> 8;
            if (nFirst != 0) [[likely]] {
                h.Drop(nFirst & 63);
            } else {
                const SKIP_TABLE& dc = *pDc[b];
                int nStep = 0;
                int nTake = dc.look[h.Peek(kLookBits)] & 0xFF;
                if (nTake == 0 && (nTake = LongCode(dc, h, nStep)) < 0)
                    return Verdict();
                h.Drop(nTake);
                k = 1;
            }
            const SKIP_TABLE& ac = *pAc[b];
            while (k < 64) {
                const uint32_t nAt = h.Peek(kMultiBits);
                CScanBits::Refill(h, cold);
                // Several symbols at once, unless the block might end before the last of them.
                uint32_t nMulti = ac.multi[nAt];
                if (k < int(nMulti >> 16)) [[likely]] {
                    h.Drop(int(nMulti & 0xFF));
                    k += int(nMulti >> 8 & 0xFF);
                    if (k >= 64)
                        break;
                    // A second look-up before the next refill, which at least 25 bits are left
                    // for; a symbol with more than 12 is taken after a refill.
                    nMulti = ac.multi[h.Peek(kMultiBits)];
                    if (k < int(static_cast<int8_t>(nMulti >> 16))) [[likely]] {
                        h.Drop(int(nMulti & 0xFF));
                        k += int(nMulti >> 8 & 0xFF);
                        continue;
                    }
                }
                CScanBits::Refill(h, cold);
                // One symbol alone.
                const uint16_t nEntry = ac.look[h.Peek(kLookBits)];
                int nTake = nEntry & 0xFF;
                int nStep = nEntry >> 8;
                if (nTake == 0 && (nTake = LongCode(ac, h, nStep)) < 0)
                    return Verdict();
                h.Drop(nTake);
                k += nStep;
            }
        }
        if (cold.Overrun(h))
            return Verdict();
    }
    bool bTaken = false;
    cold.TakeMarker(h, JPEG_EOI, bTaken);
    return bTaken ? ENTROPY_WHOLE : Verdict();
}

// The bytes libjpeg keeps for an image that holds all its coefficients: a block of them for every
// block of every component, whole MCUs.
size_t CoefficientBytes(const jpeg_decompress_struct& info) {
    size_t n = 0;
    for (int ci = 0; ci < info.num_components; ++ci) {
        const jpeg_component_info& c = info.comp_info[ci];
        const size_t nWide =
            (size_t(c.width_in_blocks) + c.h_samp_factor - 1) / c.h_samp_factor * c.h_samp_factor;
        const size_t nHigh =
            (size_t(c.height_in_blocks) + c.v_samp_factor - 1) / c.v_samp_factor * c.v_samp_factor;
        n += nWide * nHigh * sizeof(JBLOCK);
    }
    return n;
}

JPEG_DECODE Decode(CJpegSource& source, size_t nMaxDecoderBytes, bool bStepFirst,
                   CJpegMemoryBudget* pBudget = nullptr) {
    JPEG_DECODE result;
    // Set between setjmp and a possible long jump, so volatile.
    volatile size_t nTaken = 0; // from pBudget
    volatile bool bHeaderRead = false;
    volatile bool bWhole = false;
    volatile bool bReadFailed = false;
    jpeg_decompress_struct info{};
    DECODE_ERRORS errors{};
    STREAM_INPUT input{};
    input.pSource = &source;
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = OnError;
    errors.mgr.emit_message = OnMessage;
    jpeg_create_decompress(&info);
    if (nMaxDecoderBytes != 0)
        info.mem->max_memory_to_use = static_cast<long>(nMaxDecoderBytes);
    input.mgr.init_source = InitInput;
    input.mgr.fill_input_buffer = FillInput;
    input.mgr.skip_input_data = SkipInput;
    input.mgr.resync_to_restart = jpeg_resync_to_restart;
    input.mgr.term_source = TermInput;
    info.src = &input.mgr;
    // Nothing with a destructor may live between setjmp and a long jump to it.
    if (setjmp(errors.jump) == 0) {
        jpeg_read_header(&info, TRUE);
        bHeaderRead = true;
        if (pBudget && (info.progressive_mode || jpeg_has_multiple_scans(&info))) {
            const size_t nNeed = CoefficientBytes(info);
            if (!pBudget->Take(nNeed)) {
                bReadFailed = true; // nothing is known of it
                errors.mgr.msg_code = JERR_NO_BACKING_STORE;
                OnError(reinterpret_cast<j_common_ptr>(&info));
            }
            nTaken = nNeed;
            if (nMaxDecoderBytes != 0)
                info.mem->max_memory_to_use = static_cast<long>(nMaxDecoderBytes + nNeed);
        }
        info.scale_num = 1;
        info.scale_denom = 8;
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&info);
        // A single scan is not read until the first row is asked for, so the faster pass can go
        // first and libjpeg-turbo still start from the scan's first byte after it.
        if (bStepFirst && !info.progressive_mode && !info.arith_code && !jpeg_has_multiple_scans(&info) &&
            !input.bPastEnd) {
            const uint64_t nScanAt = input.Position();
            ENTROPY_VERDICT e = StepOverScan(info, source, nScanAt);
            if (e == ENTROPY_WHOLE)
                bWhole = true;
            else if (e == ENTROPY_READ_FAILED)
                bReadFailed = true;
            else if (nScanAt < source.Size() && !input.Seek(nScanAt))
                bReadFailed = true;
        }
        if (!bWhole && !bReadFailed) {
            // The row lives in libjpeg's own pool, so a long jump leaves nothing of ours behind.
            JSAMPARRAY pRows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                         info.output_width * info.output_components, 1);
            while (info.output_scanline < info.output_height)
                jpeg_read_scanlines(&info, pRows, 1);
            jpeg_finish_decompress(&info);
            bWhole = true;
        }
    } else {
        result.nFirstBad = input.Position();
        if (input.bReadFailed || errors.mgr.msg_code == JERR_NO_BACKING_STORE)
            bReadFailed = true;
    }
    jpeg_destroy_decompress(&info);
    if (nTaken != 0)
        pBudget->Give(nTaken);
    result.bHeaderRead = bHeaderRead;
    result.bWhole = bWhole;
    if (bReadFailed) {
        result.bUnknown = true;
        result.bWhole = false;
    }
    return result;
}

} // namespace

JPEG_DECODE DecodeJpeg(const uint8_t* pData, size_t nBytes) {
    CMemorySource source(pData, nBytes);
    return Decode(source, 0, true);
}

JPEG_DECODE DecodeJpeg(CJpegSource& source, size_t nMaxDecoderBytes, CJpegMemoryBudget* pBudget) {
    return Decode(source, nMaxDecoderBytes, true, pBudget);
}

bool CJpegMemoryBudget::Take(size_t nBytes) {
    if (nBytes > m_nTotal)
        return false;
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_nWaiting;
    while (m_nFree < nBytes) {
        if (m_fnReclaim) {
            const size_t nShort = nBytes - m_nFree;
            lock.unlock();
            const size_t nGot = m_fnReclaim(nShort);
            lock.lock();
            if (nGot > 0)
                continue;
        }
        // Checked under the lock since the reclaim, so a Give meanwhile is not missed.
        if (m_nFree < nBytes)
            m_cv.wait(lock);
    }
    --m_nWaiting;
    m_nFree -= nBytes;
    return true;
}

bool CJpegMemoryBudget::TryTake(size_t nBytes) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_nWaiting > 0 || m_nFree < nBytes)
        return false;
    m_nFree -= nBytes;
    return true;
}

void CJpegMemoryBudget::Give(size_t nBytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_nFree += nBytes;
    }
    m_cv.notify_all();
}

JPEG_DECODE DecodeJpegWithLibjpeg(const uint8_t* pData, size_t nBytes) {
    CMemorySource source(pData, nBytes);
    return Decode(source, 0, false);
}

JPEG_DECODE DecodeJpegWithLibjpeg(CJpegSource& source) {
    return Decode(source, 0, false);
}
