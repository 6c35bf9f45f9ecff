// Any sector read back from a card: the check never reads past the sector, calls nothing good
// that is not the exact stamp, and names only sector-aligned offsets of this run as aliases.
#include "capacity/Stamp.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize < 9)
        return 0;
    STAMP_KEY key{0x5EED5EED12345678ull, (pData[0] & 1) ? 4096u : 512u};
    const uint64_t nOffset = uint64_t(pData[0] >> 1) * key.nSectorSize;
    // The sector: the input laid over this offset's stamp, so inputs start near a valid sector.
    std::vector<uint8_t> sector(key.nSectorSize);
    FillStamped(key, nOffset, sector.data(), sector.size());
    size_t nAt = pData[1] % key.nSectorSize;
    size_t n = std::min(nSize - 2, sector.size() - nAt);
    std::memcpy(sector.data() + nAt, pData + 2, n);
    STAMP_CHECK c = CheckStampedSector(key, nOffset, sector.data());
    std::vector<uint8_t> expected(key.nSectorSize);
    FillStamped(key, nOffset, expected.data(), expected.size());
    bool bExact = sector == expected;
    if ((c.eState == EStampState::Good) != bExact)
        std::abort();
    if (c.eState == EStampState::Overwritten) {
        if (c.nFoundOffset % key.nSectorSize != 0 || c.nFoundOffset == nOffset)
            std::abort();
    }
    // The bulk check agrees with the single one.
    size_t nGood =
        CheckStamped(key, nOffset, sector.data(), sector.size(), [&](uint64_t nSector, const STAMP_CHECK& b) {
            if (nSector != nOffset || b.eState != c.eState)
                std::abort();
        });
    if ((nGood == 1) != bExact)
        std::abort();
    return 0;
}
