#include "recover/JpegDecode.h"

#include <csetjmp>
#include <cstdio>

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

} // namespace

JPEG_DECODE DecodeJpeg(const uint8_t* pData, size_t nBytes) {
    JPEG_DECODE result;
    // Set between setjmp and a possible long jump, so volatile.
    volatile bool bHeaderRead = false;
    volatile bool bWhole = false;
    jpeg_decompress_struct info{};
    DECODE_ERRORS errors{};
    info.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = OnError;
    errors.mgr.emit_message = OnMessage;
    jpeg_create_decompress(&info);
    // Nothing with a destructor may live between setjmp and a long jump to it.
    if (setjmp(errors.jump) == 0) {
        jpeg_mem_src(&info, pData, static_cast<unsigned long>(nBytes));
        jpeg_read_header(&info, TRUE);
        bHeaderRead = true;
        info.scale_num = 1;
        info.scale_denom = 8;
        info.dct_method = JDCT_IFAST;
        info.do_fancy_upsampling = FALSE;
        jpeg_start_decompress(&info);
        // The row lives in libjpeg's own pool, so a long jump leaves nothing of ours behind.
        JSAMPARRAY pRows = (*info.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&info), JPOOL_IMAGE,
                                                     info.output_width * info.output_components, 1);
        while (info.output_scanline < info.output_height)
            jpeg_read_scanlines(&info, pRows, 1);
        jpeg_finish_decompress(&info);
        bWhole = true;
    } else {
        // Once the data has run out, the memory source points at a fake end marker of its own.
        const uint8_t* p = info.src ? info.src->next_input_byte : nullptr;
        result.nFirstBad = p >= pData && p <= pData + nBytes ? static_cast<uint64_t>(p - pData) : nBytes;
    }
    jpeg_destroy_decompress(&info);
    result.bHeaderRead = bHeaderRead;
    result.bWhole = bWhole;
    return result;
}
