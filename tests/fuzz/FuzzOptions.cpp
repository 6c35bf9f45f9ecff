// Any option file: every field reads as one of its legal values, and what is written back reads
// back the same.
#include "diagnose/TestOptions.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::string strText(reinterpret_cast<const char*>(pData), nSize);
    TEST_OPTIONS o = ParseOptionsText(strText);
    for (int32_t b : {o.bQuickTest, o.bReadOnly, o.bWriteOnly, o.bVerify, o.bStopAtError, o.bFormatAfterDone})
        if (b != 0 && b != 1)
            std::abort();
    if (o.nFormatType != 0 && o.nFormatType != 1)
        std::abort();
    std::string strOut = FormatOptionsText(o);
    if (!(ParseOptionsText(strOut) == o))
        std::abort();
    return 0;
}
