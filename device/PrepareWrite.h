#pragma once

#include "common/Ask.h"
#include "device/PosixBlockDevice.h"

#include <memory>
#include <string>

// The one way to get a disk ready for raw writing, for every path that writes (capacity probe,
// putting a journal back, and the start steps built on it). In this order, each failure with
// one sentence that names the disk, what failed and why:
//   1. the drive id resolves to a whole disk or an image file of at least one sector;
//   2. the fixed-disk guard (DiskGuard.h), before any question;
//   3. a journal of the disk: one a live run holds refuses (naming that run's process); one an
//      interrupted run left is offered back (PutBackLeftJournal) and, when the caller needs the
//      disk as it was (eLeftJournal Required), must go back before anything else happens;
//   4. a read-only device (a write-protected card, a read-only loop device) is refused: some
//      drivers accept the open and fail only at the first write;
//   5. mounted file systems are unmounted after one question naming them;
//   6. the disk is opened for reading and writing, exclusively: O_EXCL on a block device, an
//      exclusive flock on an image file, so a second run cannot write under the first;
//   7. once open, a disk of no whole sector (no medium) is refused.

enum class ELeftJournal {
    Required, // a left journal must go back first (the run would overwrite the saved blocks)
    Ignore,   // the caller is the restore itself
};

struct PREPARE_WRITE_REQUEST {
    std::string strDriveId;
    std::string strPurpose = "the run"; // "the capacity probe": names who needs to write
    ELeftJournal eLeftJournal = ELeftJournal::Required;
};

struct PREPARED_DISK {
    bool bOk = false;
    bool bDeclined = false; // the user answered no; strError says what did not happen
    std::string strError;   // why the disk is not ready (a sentence)
    std::string strDisk;    // the whole disk or the image's path
    std::unique_ptr<PosixBlockDevice> pDevice;
};

PREPARED_DISK PrepareDiskForWriting(const PREPARE_WRITE_REQUEST& request, CAsker& asker);

// Why a disk could not be opened for writing (nErrno from the open), naming another Vornik run
// when one holds the disk's journal.
std::string OpenForWritingErrorText(const std::string& strDisk, int nErrno);

// True when the kernel says the disk is read-only (or an image file cannot be written).
bool IsDiskReadOnly(const std::string& strDisk);
// Empty when the disk may be written, else the sentence that refuses it: "X is read-only (a
// write-protected card?): the surface test has to write to it."
std::string ReadOnlyRefusal(const std::string& strDisk, const std::string& strPurpose);
