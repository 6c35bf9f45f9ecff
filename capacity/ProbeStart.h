#pragma once

#include "common/Ask.h"
#include "device/Journal.h"
#include "device/PosixBlockDevice.h"

#include <memory>
#include <string>

// The start step of the capacity probe, shared by the window and the command line: resolves the
// drive, passes the fixed-disk guard (device/DiskGuard.h), puts back a journal an earlier run left (after
// asking), refuses a read-only device, unmounts the disk's file systems after one question naming them, opens
// the disk exclusively and creates the run's journal (unless destructive).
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

struct JOURNAL_FILE_RESTORE {
    bool bOk = false;
    std::string strDisk;
    JOURNAL_RESTORE restore;
    std::string strError; // why nothing or not everything was put back
};

// Puts back what a journal file holds on the disk named in it, after the fixed-disk guard and
// checking that the disk is
// the one the journal was made for (size, sector size, identity) and unmounting its file systems
// (asking first).
JOURNAL_FILE_RESTORE RestoreJournalFile(const std::string& strJournalPath, CAsker& asker);
