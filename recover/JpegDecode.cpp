#include "recover/JpegDecode.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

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

constexpr int kLookBits = 10;

// One Huffman table as the pass uses it. For the next kLookBits bits: the bits the symbol they
// start takes together with its magnitude bits (low byte; 0 when its code is longer) and how far
// it moves through the block (high byte: run + 1, 16 for sixteen zeros, 64 for the block's end).
struct SKIP_TABLE {
    uint16_t look[1 << kLookBits];
    int32_t nMaxCode[18]; // the largest code of each length, -1 where there is none
    int32_t nValOffset[18];
    uint8_t values[256];
    bool bDc;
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

bool BuildTable(const JHUFF_TBL* pTable, bool bDc, SKIP_TABLE& t) {
    if (!pTable)
        return false;
    std::memset(t.look, 0, sizeof t.look);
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
        for (int i = 0; i < pTable->bits[l]; ++i, ++k, ++nCode) {
            if (bDc && t.values[k] > 15)
                return false;
            if (l <= kLookBits) {
                const int nFill = 1 << (kLookBits - l);
                const uint16_t nEntry = SkipEntry(bDc, l, t.values[k]);
                for (int j = 0; j < nFill; ++j)
                    t.look[(nCode << (kLookBits - l)) + j] = nEntry;
            }
        }
        t.nMaxCode[l] = pTable->bits[l] ? nCode - 1 : -1;
        if (nCode >= (int32_t(1) << l))
            return false;
        nCode <<= 1;
    }
    t.nMaxCode[17] = INT32_MAX;
    return true;
}

// The scan's bits, FF 00 taken as FF, read through the source piece by piece. At a marker (or the
// end of the data) it stops and goes on with zero bits, counting them, as libjpeg-turbo does; a
// code that takes any of those is one that libjpeg-turbo complains about.
class CScanBits {
  public:
    CScanBits(CJpegSource& source, uint64_t nPos) : m_source(source), m_nSize(source.Size()), m_nPos(nPos) {}

    // At least 32 bits buffered.
    void Fill() {
        if (m_nBits >= 32)
            return;
        const uint64_t nIn = m_nPos - m_nPieceAt;
        if (m_nPos >= m_nPieceAt && m_nPiece >= 8 && nIn <= m_nPiece - 8) {
            uint64_t w;
            std::memcpy(&w, m_pPiece + nIn, 8);
            w = __builtin_bswap64(w);
            // No FF among the eight bytes: they are all data.
            const uint64_t x = ~w;
            if (((x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull) == 0) {
                const int nTake = (63 - m_nBits) >> 3;
                m_buf = m_buf << (nTake * 8) | w >> (64 - nTake * 8);
                m_nBits += nTake * 8;
                m_nPos += static_cast<uint64_t>(nTake);
                return;
            }
        }
        FillSlowly();
    }
    uint32_t Peek(int n) const { return static_cast<uint32_t>(m_buf >> (m_nBits - n)) & ((1u << n) - 1); }
    void Drop(int n) { m_nBits -= n; }
    // A code took bits from beyond the data.
    bool Overrun() const { return m_nBits < m_nPad; }
    bool ReadFailed() const { return m_bReadFailed; }

    // The codes of an interval (or of the scan) are over: true when marker byMarker follows the
    // byte of the last code at once. The bits then start after it.
    bool TakeMarker(uint8_t byMarker) {
        if (m_nBits - m_nPad >= 8 || !m_bStopped || m_bReadFailed || m_nPos + 2 > m_nSize)
            return false;
        uint8_t by0 = 0, by1 = 0;
        if (!ByteAt(m_nPos, by0) || !ByteAt(m_nPos + 1, by1) || by0 != 0xFF || by1 != byMarker)
            return false;
        m_nPos += 2;
        m_buf = 0;
        m_nBits = m_nPad = 0;
        m_bStopped = false;
        return true;
    }

  private:
    bool ByteAt(uint64_t nPos, uint8_t& by) {
        if (nPos < m_nPieceAt || nPos - m_nPieceAt >= m_nPiece) {
            if (!m_source.Get(nPos, m_pPiece, m_nPiece) || m_nPiece == 0) {
                m_nPiece = 0;
                m_bReadFailed = true;
                return false;
            }
            m_nPieceAt = nPos;
        }
        by = m_pPiece[nPos - m_nPieceAt];
        return true;
    }

    void FillSlowly() {
        while (m_nBits <= 56) {
            uint8_t by = 0;
            if (!m_bStopped) {
                if (m_nPos >= m_nSize || !ByteAt(m_nPos, by)) {
                    m_bStopped = true;
                    continue;
                }
                if (by == 0xFF) {
                    uint8_t byNext = 0;
                    if (m_nPos + 1 >= m_nSize || !ByteAt(m_nPos + 1, byNext) || byNext != 0) {
                        m_bStopped = true; // a marker, or the data ends: it stays at its FF
                        continue;
                    }
                    ++m_nPos;
                }
                ++m_nPos;
            } else {
                m_nPad += 8;
            }
            m_buf = m_buf << 8 | by;
            m_nBits += 8;
        }
    }

    CJpegSource& m_source;
    const uint64_t m_nSize;
    uint64_t m_nPos; // the next byte to take
    uint64_t m_nPieceAt = 0;
    const uint8_t* m_pPiece = nullptr;
    size_t m_nPiece = 0;
    uint64_t m_buf = 0; // its low m_nBits bits are the next ones
    int m_nBits = 0;
    int m_nPad = 0;          // zero bits put in after the data stopped
    bool m_bStopped = false; // at a marker or the end
    bool m_bReadFailed = false;
};

// The bits a symbol takes and its step, for a code longer than the look-up table's.
int LongCode(const SKIP_TABLE& t, const CScanBits& bits, int& nStep) {
    for (int l = kLookBits + 1; l <= 16; ++l) {
        const int32_t nCode = static_cast<int32_t>(bits.Peek(l));
        if (nCode <= t.nMaxCode[l]) {
            const uint16_t nEntry = SkipEntry(t.bDc, l, t.values[(nCode + t.nValOffset[l]) & 0xFF]);
            nStep = nEntry >> 8;
            return nEntry & 0xFF;
        }
    }
    return -1;
}

// info has just started decompressing a single-scan Huffman image whose scan data begins at nPos.
ENTROPY_VERDICT StepOverScan(const jpeg_decompress_struct& info, CJpegSource& source, uint64_t nPos) {
    SKIP_TABLE tables[2][NUM_HUFF_TBLS];
    bool built[2][NUM_HUFF_TBLS] = {};
    const SKIP_TABLE* pDc[D_MAX_BLOCKS_IN_MCU];
    const SKIP_TABLE* pAc[D_MAX_BLOCKS_IN_MCU];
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
    }
    const uint64_t nMcus = uint64_t(info.MCUs_per_row) * info.MCU_rows_in_scan;
    const uint64_t nInterval = info.restart_interval;
    const int nBlocks = info.blocks_in_MCU;
    CScanBits bits(source, nPos);
    uint64_t nToRestart = nInterval;
    int nRestart = 0;
    for (uint64_t nMcu = 0; nMcu < nMcus; ++nMcu) {
        if (nInterval != 0) {
            if (nToRestart == 0) {
                if (!bits.TakeMarker(static_cast<uint8_t>(JPEG_RST0 + nRestart)))
                    return bits.ReadFailed() ? ENTROPY_READ_FAILED : ENTROPY_DOUBT;
                nRestart = (nRestart + 1) & 7;
                nToRestart = nInterval;
            }
            --nToRestart;
        }
        for (int b = 0; b < nBlocks; ++b) {
            bits.Fill();
            const SKIP_TABLE& dc = *pDc[b];
            int nTake = dc.look[bits.Peek(kLookBits)] & 0xFF;
            int nStep = 0;
            if (nTake == 0 && (nTake = LongCode(dc, bits, nStep)) < 0)
                return bits.ReadFailed() ? ENTROPY_READ_FAILED : ENTROPY_DOUBT;
            bits.Drop(nTake);
            const SKIP_TABLE& ac = *pAc[b];
            for (int k = 1; k < 64; k += nStep) {
                bits.Fill();
                const uint16_t nEntry = ac.look[bits.Peek(kLookBits)];
                nTake = nEntry & 0xFF;
                nStep = nEntry >> 8;
                if (nTake == 0 && (nTake = LongCode(ac, bits, nStep)) < 0)
                    return bits.ReadFailed() ? ENTROPY_READ_FAILED : ENTROPY_DOUBT;
                bits.Drop(nTake);
            }
        }
        if (bits.Overrun())
            return bits.ReadFailed() ? ENTROPY_READ_FAILED : ENTROPY_DOUBT;
    }
    if (bits.TakeMarker(JPEG_EOI))
        return ENTROPY_WHOLE;
    return bits.ReadFailed() ? ENTROPY_READ_FAILED : ENTROPY_DOUBT;
}

JPEG_DECODE Decode(CJpegSource& source, size_t nMaxDecoderBytes, bool bStepFirst) {
    JPEG_DECODE result;
    // Set between setjmp and a possible long jump, so volatile.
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

JPEG_DECODE DecodeJpeg(CJpegSource& source, size_t nMaxDecoderBytes) {
    return Decode(source, nMaxDecoderBytes, true);
}

JPEG_DECODE DecodeJpegWithLibjpeg(const uint8_t* pData, size_t nBytes) {
    CMemorySource source(pData, nBytes);
    return Decode(source, 0, false);
}

JPEG_DECODE DecodeJpegWithLibjpeg(CJpegSource& source) {
    return Decode(source, 0, false);
}
