#pragma once

// Arbitrary bytes through one format parser, twice: once all in memory, once with only the
// first bytes in memory and the rest read from a disk at an odd offset. Both must agree, and
// nothing reported may reach past the bytes given (AddressSanitizer catches a read past them).
#include "recover/FormatParse.h"
#include "tests/support/MemoryBlockDevice.h"

#include <algorithm>
#include <cstdlib>

inline void CheckParsed(const PARSED_FIND& f, uint64_t nLimit) {
    if (!f.bFound)
        return;
    if (f.nSize == 0 || f.nSize > nLimit || f.eType >= FIND_TYPE_COUNT)
        std::abort();
    if (!f.bComplete && f.nDamagedFrom > f.nSize)
        std::abort();
}

inline int FuzzOneParser(const uint8_t* pData, size_t nSize, PARSED_FIND (*fnParse)(CFindBytes&)) {
    if (nSize < 1)
        return 0;
    // The first byte chooses how much lies in memory and where the bytes sit on the disk.
    const uint8_t bySeed = pData[0];
    const uint8_t* pBytes = pData + 1;
    const size_t nBytes = nSize - 1;
    CFindBytes whole(pBytes, nBytes, nullptr, 0, nBytes);
    PARSED_FIND a = fnParse(whole);
    CheckParsed(a, nBytes);

    const size_t nInMemory = std::min<size_t>(nBytes, size_t(bySeed) * 37 % (nBytes + 1));
    const uint64_t nAt = 512 * (bySeed % 3) + bySeed % 7;
    MemoryBlockDevice dev((nAt + nBytes + 511) / 512 * 512 + 512, 512);
    std::copy(pBytes, pBytes + nBytes, dev.Data().begin() + static_cast<ptrdiff_t>(nAt));
    CFindBytes split(pBytes, nInMemory, &dev, nAt, nAt + nBytes);
    PARSED_FIND b = fnParse(split);
    CheckParsed(b, nBytes);
    if (a.bFound != b.bFound ||
        (a.bFound && (a.eType != b.eType || a.nSize != b.nSize || a.bComplete != b.bComplete ||
                      a.nDamagedFrom != b.nDamagedFrom)))
        std::abort();
    return 0;
}
