#pragma once

#include "common/Ask.h"
#include "device/BlockDevice.h"
#include "device/DeviceQuery.h"
#include "inspect/InspectWindow.h"

#include <cstdint>
#include <memory>
#include <string>

// The start of a Commit on the Inspect page: the checks and questions before the hex view's
// bytes go back to the disk. Only the page commits; the command line has no raw write.

// What the page holds when Commit is pressed.
struct COMMIT_REQUEST {
    std::string strDrive; // the selected drive, empty when none
    int nMediumMB = 0;    // whole MiB of the drive
    int nPositionMB = 0;  // the window's position
    uint64_t nBytes = 0;  // the window's size (RawWindowBytes), 0 for an unknown choice
    VIEW_ORIGIN origin;   // where the view's bytes were read from
    uint64_t nViewBytes = 0;
};

enum COMMIT_REFUSAL {
    COMMIT_READY,
    COMMIT_DECLINED,       // no to "Sure to commit changes to media?": nothing logged
    COMMIT_EMPTY_DRIVE,    // no drive, an empty one, or no window size
    COMMIT_VIEW_MISMATCH,  // the view does not hold the bytes of this window of this drive
    COMMIT_STILL_MOUNTED,  // no to the unmount question
    COMMIT_UNMOUNT_FAILED, // an unmount failed; those already released stay released
    COMMIT_OPEN_FAILED,    // the drive cannot be opened for writing (exclusively, for a device node)
    COMMIT_GUARDED,        // the fixed-disk guard, a read-only disk or another run's journal refused it
};

// A commit ready to write, or why not with the page's log line for it (empty when the user
// declined the first question).
struct PREPARED_COMMIT {
    COMMIT_REFUSAL eRefusal = COMMIT_READY;
    std::string strLog;
    std::unique_ptr<BlockDevice> pDevice; // open read-write
    uint64_t nOffset = 0;                 // where the window starts on the disk
    uint64_t nBytes = 0;                  // the window's size

    bool Ready() const { return eRefusal == COMMIT_READY; }
};

// The disk is prepared for writing (device/PrepareWrite.h) with Commit's own checks: after the
// fixed-disk guard (a no to its question is COMMIT_DECLINED) and the read-only check, asks "Sure
// to commit changes to media?" (caption "Commit changes"); checks that a drive with a medium and
// a window size is given, then that the view holds exactly the bytes read from this window of
// this drive; a journal a live run holds refuses; when file systems of the disk are mounted, asks
// once to unmount them, naming the mount points, and unmounts them; opens the drive read-write
// (a device node with O_EXCL, so no mount can appear under the write). Nothing is unmounted or
// opened before both answers are yes and every check has passed.
PREPARED_COMMIT PrepareCommit(const COMMIT_REQUEST& request, CAsker& asker, const SYSTEM_ROOTS& roots = {});
