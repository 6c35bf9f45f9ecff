// Any journal file, as a damaged disk or an attacker may leave one in the cache folder: reading
// it and putting it back never crashes, never allocates by what the file claims, and writes to
// the disk only sectors whose entries check and whose disk proved to be the journal's.
#include "device/Journal.h"
#include "tests/support/MemoryBlockDevice.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    static const std::string strPath = "/tmp/vornik-fuzz-journal-" + std::to_string(::getpid());
    {
        std::ofstream out(strPath, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(pData), std::streamsize(nSize));
    }
    std::string strError;
    if (auto pJournal = CJournal::Open(strPath, strError)) {
        // A disk of zeros: no sector holds the run's salt, so only blocks that are already their
        // saved original pass the proof and nothing may change.
        MemoryBlockDevice disk(1 << 20);
        JOURNAL_RESTORE_OPTIONS options;
        options.bProve = true;
        options.bPartial = true;
        JOURNAL_RESTORE r = pJournal->Restore(disk, options);
        for (uint8_t b : disk.Data())
            if (b != 0)
                std::abort();
        (void)r;
    }
    ::unlink(strPath.c_str());
    return 0;
}
