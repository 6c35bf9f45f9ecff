// Any pattern file: at most ten patterns, one list text per pattern, each "0x" and its line.
#include "diagnose/TestPatterns.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::string strText(reinterpret_cast<const char*>(pData), nSize);
    TEST_PATTERNS p = ParsePatternsText(strText);
    if (p.nPatternCount < 0 || p.nPatternCount > kMaxPatterns || p.items.size() != size_t(p.nPatternCount))
        std::abort();
    for (int i = 0; i < p.nPatternCount; ++i) {
        const std::string& s = p.items[size_t(i)];
        if (s.compare(0, 2, "0x") != 0 || s.find('\n') != std::string::npos)
            std::abort();
        if (ParsePatternLine(s.substr(2)) != p.byPatterns[i])
            std::abort();
    }
    return 0;
}
