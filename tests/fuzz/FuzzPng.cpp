// Arbitrary bytes through ParsePng and CheckPngCrcs: see FuzzFormat.h.
#include "tests/fuzz/FuzzFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    FuzzOneParser(pData, nSize, CheckPngCrcs);
    return FuzzOneParser(pData, nSize, ParsePng);
}
