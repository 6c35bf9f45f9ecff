#pragma once

#include "device/Journal.h"
#include "diagnose/TestJob.h"
#include "diagnose/TestOptions.h"

#include <cstdint>
#include <optional>
#include <string>

// Where a stopped surface test can go on from: one small text file per disk in the cache
// folder, named after the disk's identity (size, sector size, vendor, product, serial), so the
// same card found under another node still matches and another card of the same model and size
// only matches when neither has a serial. It holds what makes the continued run the same run:
// the options, the pattern, the stamp salt, the cycles and the position reached. Written
// atomically (a temporary file, flushed, renamed over the old one), so a crash leaves the old
// state or the new one, never half of one.
struct DIAG_STATE {
    JOURNAL_IDENTITY identity;
    TEST_OPTIONS options;
    bool bQuickTest = false; // Q-Test rather than Start
    uint8_t byPattern = 0;
    bool bAddress = false;
    bool bKeepData = false;
    uint32_t nCycles = 1;
    uint64_t nStampSalt = 0;
    DIAG_POSITION position;
};

// The state file of a disk of this identity (the node is not part of the name).
std::string DiagStatePathFor(const JOURNAL_IDENTITY& identity);
// True when written and flushed.
bool SaveDiagState(const std::string& strPath, const DIAG_STATE& state);
// None when there is no file, it cannot be read, or it belongs to another disk.
std::optional<DIAG_STATE> LoadDiagState(const std::string& strPath, const JOURNAL_IDENTITY& identity);
void DeleteDiagState(const std::string& strPath);
