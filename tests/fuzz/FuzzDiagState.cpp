// Any saved surface-test state: a state that loads is one a run could have reached on the disk
// it names, and what is saved again loads back the same.
#include "diagnose/DiagResume.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const std::string strPath = "/tmp/vornik-fuzz-state-" + std::to_string(::getpid());
    {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(pData), std::streamsize(nSize));
    }
    JOURNAL_IDENTITY disk;
    disk.strNode = "/dev/sdz";
    disk.nSize = 64ull << 20;
    disk.nSectorSize = 512;
    if (auto st = LoadDiagState(strPath, disk)) {
        const uint64_t nSectors = disk.nSize / disk.nSectorSize;
        if (st->nCycles == 0 || st->position.nCycle >= st->nCycles || st->position.nSector >= nSectors)
            std::abort();
        for (const BAD_RANGE& r : st->position.BadRanges)
            if (r.nFirstSector >= nSectors || r.nSectorCount > nSectors - r.nFirstSector)
                std::abort();
        // A fake card's real end lies inside the claim: a continued run keeps below it.
        const DIAG_POSITION::CAPACITY& cap = st->position.capacity;
        if (cap.eFake != EFakeKind::None && (cap.nRealBytes == 0 || cap.nRealBytes >= disk.nSize))
            std::abort();
        if (!SaveDiagState(strPath, *st))
            std::abort();
        auto again = LoadDiagState(strPath, disk);
        if (!again || again->position.nSector != st->position.nSector ||
            again->nStampSalt != st->nStampSalt || again->position.capacity.bChecked != cap.bChecked ||
            again->position.capacity.eFake != cap.eFake ||
            again->position.capacity.nRealBytes != cap.nRealBytes)
            std::abort();
    }
    ::unlink(strPath.c_str());
    return 0;
}
