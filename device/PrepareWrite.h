#pragma once

#include "common/Ask.h"
#include "device/DeviceQuery.h"
#include "device/DiskGuard.h"
#include "device/Mounts.h"
#include "device/PosixBlockDevice.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The one way to get a disk ready for raw writing, for every path that writes (capacity probe,
// surface test, speed test, Commit, format, putting a journal back). In this order, each failure
// with one sentence that names the disk, what failed and why:
//   1. the drive id resolves to a whole disk or an image file of at least one sector;
//   2. the fixed-disk guard (DiskGuard.h), before any question;
//   3. a read-only device (a write-protected card, a read-only loop device) is refused when the
//      run writes: some drivers accept the open and fail only at the first write;
//   4. the caller's own checks and questions (fnChecks: a geometry, a saved state, "Sure?");
//   5. a journal of the disk: one a live run holds refuses (naming that run's process); one an
//      interrupted run left is offered back (PutBackLeftJournal); when the run needs the disk as
//      it was (ELeftJournal::Required) it must go back, otherwise the run may go on without it;
//   6. one question before anything changes (fnQuestion), naming the mounted file systems that
//      will go; by default asked only when something is mounted;
// ConfirmDiskForWriting stops here: nothing on the system has changed (unless a left journal was
// put back on the user's yes). OpenConfirmedDisk, at once or when the run gets to its writing
// part, goes on:
//   7. the mounted file systems are unmounted (only with the question's yes: one that appeared
//      since it was asked refuses);
//   8. the disk is opened for reading and writing, exclusively: O_EXCL on a block device, an
//      exclusive flock on an image file, so a second run cannot write under the first;
//   9. once open, a disk of no whole sector (no medium) is refused.
// PrepareDiskForWriting does both at once.

enum class ELeftJournal {
    Required, // a left journal must go back first (the run keeps the data it overwrites)
    Offer,    // offered back; the run goes on without it (it erases the disk anyway)
    Ignore,   // the caller is the restore itself
};

// Where a preparation stopped.
enum class EPrepareStep {
    None,     // ready
    NotADisk, // or an image smaller than one sector
    TooSmall, // opened, but no whole sector (no medium)
    Guard,    // refused, or the fixed-disk question answered no (bDeclined)
    ReadOnly,
    Checks,   // the caller's own checks stopped it (the caller keeps why)
    Journal,  // a live run's journal, or a left one that did not go back
    Question, // answered no
    Unmount,
    Open,
};

// What preparing asks of the system; tests replace parts. Unset parts are the real ones on roots.
struct PREPARE_WRITE_SYSTEM {
    SYSTEM_ROOTS roots;
    // Steps 1 and the size check: the whole disk of a drive id, or empty with why not.
    std::function<std::string(const std::string& strDriveId, std::string& strWhyNot)> fnResolve;
    std::function<DISK_GUARD_RESULT(const std::string& strDisk, CAsker& asker)> fnGuard;
    // Why a write-protected disk is refused (ReadOnlyRefusal); empty when it is not.
    std::function<std::string(const std::string& strDisk)> fnReadOnly;
    std::function<std::vector<MOUNT_ENTRY>(const std::string& strDisk)> fnMounts;
    std::function<bool(const std::string& strDisk, std::string& strError)> fnUnmount;
    std::function<std::unique_ptr<PosixBlockDevice>(const std::string& strDisk, int& nErrno)> fnOpen;
};

struct PREPARE_WRITE_REQUEST {
    std::string strDriveId;
    std::string strPurpose = "the run"; // "the capacity probe": names who needs to write
    ELeftJournal eLeftJournal = ELeftJournal::Required;
    bool bWrites = true; // false: a run that holds the disk exclusively but only reads it
    // The fixed-disk question was answered yes earlier in this same start: a disk the guard
    // forbids is still refused, a fixed one passes without asking again.
    bool bGuardAnswered = false;
    // The caller's own question, asked before this step, covered the loss of the disk's data and
    // its file systems (the format dialog's warning): mounted ones go without another question.
    bool bAgreed = false;
    // Step 4; false stops with EPrepareStep::Checks. May change how a left journal is treated.
    std::function<bool(const std::string& strDisk, ELeftJournal& eLeftJournal)> fnChecks;
    // Step 6, given the mounted file systems (perhaps none); nullopt asks nothing. Unset: asks to
    // unmount them when there are any.
    std::function<std::optional<ASK_MESSAGE>(const std::string& strDisk,
                                             const std::vector<MOUNT_ENTRY>& mounts)>
        fnQuestion;
    // Lines worth a log: "Unmounted /media/card.", a left journal the run goes on without (a
    // warning).
    std::function<void(const std::string& strLine, bool bWarning)> fnLog;
    PREPARE_WRITE_SYSTEM system;
};

struct PREPARED_DISK {
    bool bOk = false;
    EPrepareStep eStep = EPrepareStep::None; // where it stopped
    bool bDeclined = false;                  // the user answered no; strError says what did not happen
    std::string strError;                    // why the disk is not ready (a sentence)
    std::string strDisk;                     // the whole disk or the image's path
    std::vector<MOUNT_ENTRY> mounts;         // what the question named, to be unmounted
    bool bUnmountAgreed = false;             // the question was asked and answered yes
    bool bUnmounted = false;                 // OpenConfirmedDisk unmounted file systems
    int nErrno = 0;                          // the errno of a failed unmount or open, when one is known
    std::unique_ptr<PosixBlockDevice> pDevice;
};

PREPARED_DISK ConfirmDiskForWriting(const PREPARE_WRITE_REQUEST& request, CAsker& asker);
// Steps 7-9 on a confirmed disk; on failure disk.bOk turns false with eStep and strError.
void OpenConfirmedDisk(PREPARED_DISK& disk, const PREPARE_WRITE_REQUEST& request);
PREPARED_DISK PrepareDiskForWriting(const PREPARE_WRITE_REQUEST& request, CAsker& asker);

// Why a disk could not be opened for writing (nErrno from the open), naming another Vornik run
// when one holds the disk's journal.
std::string OpenForWritingErrorText(const std::string& strDisk, int nErrno);

// True when the kernel says the disk is read-only (or an image file cannot be written).
bool IsDiskReadOnly(const std::string& strDisk);
// Empty when the disk may be written, else the sentence that refuses it: "X is read-only (a
// write-protected card?): the surface test has to write to it."
std::string ReadOnlyRefusal(const std::string& strDisk, const std::string& strPurpose);
