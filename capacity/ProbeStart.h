#pragma once

#include "common/Ask.h"
#include "device/Journal.h"
#include "device/PosixBlockDevice.h"

#include <memory>
#include <string>

// The start step of the capacity probe, shared by the window and the command line: the disk is
// prepared for writing (device/PrepareWrite.h: guard, a left journal put back first, read-only
// refused, unmount after asking, exclusive open), then the run's journal is created. A
// destructive run keeps no journal: its one question says what is lost (and what is unmounted).
struct PREPARED_PROBE {
    std::string strDisk;
    std::unique_ptr<PosixBlockDevice> pDevice;
    std::unique_ptr<CJournal> pJournal; // null for a destructive run
};

struct PROBE_START_RESULT {
    bool bOk = false;
    bool bDeclined = false; // the user answered no; strError says what did not happen
    std::string strError;   // why the probe does not start (a sentence)
    PREPARED_PROBE run;
};

PROBE_START_RESULT StartCapacityProbe(const std::string& strDriveId, bool bDestructive, CAsker& asker);
