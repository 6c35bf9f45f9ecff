// Arbitrary bytes through ParseAvi: see FuzzFormat.h.
#include "tests/fuzz/FuzzFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    return FuzzOneParser(pData, nSize, ParseAvi);
}
