#pragma once

#include "common/Ask.h"
#include "device/DiskGuard.h"
#include "device/Journal.h"
#include "device/Mounts.h"
#include "device/PosixBlockDevice.h"
#include "diagnose/TestJob.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The start of a surface test, shared by the Diagnose page and `vornik-cli diagnose` so that both
// check, ask and refuse alike. PrepareDiagRun prepares the disk for writing
// (device/PrepareWrite.h) with the test's own checks and question, in this order:
//   1. no drive named                              -> DIAG_START_NO_DRIVE
//   2. its whole disk; the fixed-disk guard: a disk holding the system or held by device-mapper,
//      RAID or LVM                                 -> DIAG_START_GUARDED
//      a fixed disk whose question is answered no  -> DIAG_START_DECLINED
//      a read-only disk, for any run that writes   -> DIAG_START_GUARDED
//   3. its geometry (read only); when it is missing and the caller offers a format, asks
//      "Unable to get total sectors, ... format now?" (Yes/No):
//      yes                                         -> DIAG_START_FORMAT (the caller formats)
//      otherwise                                   -> DIAG_START_NO_SIZE
//      geometry of 0 sectors                       -> DIAG_START_NO_CARD
//   4. with a saved state of the disk (DiagResume.h): DIAG_RESUME_REQUIRED takes it (none, or one
//      that erases where the data is to be kept -> DIAG_START_NO_STATE), DIAG_RESUME_ASK asks
//      "Continue the stopped test from sector N?"
//   5. a journal an earlier run left for the disk: asks to put it back (RestoreJournalFile); not
//      put back and the data is to be kept, or one a live run holds -> DIAG_START_JOURNAL
//   6. asks "Test will erase ALL your data ..." (OK/Cancel), naming the mounted file systems
//      that will go (when the data is kept: the unmount question alone, when something is
//      mounted):                          no      -> DIAG_START_DECLINED
//   7. only after that yes, unmounts them: failure -> DIAG_START_UNMOUNT_FAILED
//   8. opens the disk for writing (O_EXCL on a block device, a lock on an image file): failure
//                                                  -> DIAG_START_OPEN_FAILED
//   9. the addressable length, waited for at most 50 ticks of 120 ms (a driver that hangs in the
//      query is left behind and the geometry totals stay)
//  10. the job's passes: Q-Test's four, or Start's with the chosen byte (a random one when none
//      was chosen) or the ADDRESS pattern, for the requested cycles; the job moves data in large
//      requests and probes failures (kDiagRequestBytes, bProbeFailures) -> DIAG_START_READY
// Checks that only read come before the question, so nothing is asked for, and nothing unmounted
// from, a disk that cannot be tested. Nothing is written before step 10 returns (unless a left
// journal goes back on the user's yes); the caller's engine does the writing. Every refusal is
// "could not start" (the command line's exit code 3). Log lines on the way (events.fnLog): each
// mount point unmounted, a left journal the test goes on without, the size query's two lines and
// a note when the disk runs without direct I/O.

enum DIAG_START_STATUS {
    DIAG_START_READY,
    DIAG_START_NO_DRIVE,
    DIAG_START_NO_SIZE,
    DIAG_START_FORMAT,
    DIAG_START_NO_CARD,
    DIAG_START_DECLINED,
    DIAG_START_UNMOUNT_FAILED,
    DIAG_START_OPEN_FAILED,
    DIAG_START_GUARDED,
    DIAG_START_NO_STATE, // asked to continue a stopped test, and none of this disk is saved
    DIAG_START_JOURNAL,  // a journal of an earlier run holds data of the disk and did not go back
};

// What a start does with the saved state of a stopped test of the same disk (DiagResume.h).
enum DIAG_RESUME_MODE {
    DIAG_RESUME_NEVER,    // start afresh (the old state is dropped)
    DIAG_RESUME_ASK,      // "Continue the stopped test from sector N?": yes continues it
    DIAG_RESUME_REQUIRED, // continue it; refused (DIAG_START_NO_STATE) when there is none
};

enum DIAG_LOG_TONE { DIAG_LOG_INFO, DIAG_LOG_WARNING, DIAG_LOG_ERROR };

struct DIAG_START_REQUEST {
    std::string strDrive;                   // as selected or named; empty when none is
    bool bQuickTest = false;                // Q-Test: 0xFF then 0x00, one cycle
    const TEST_OPTIONS* pOptions = nullptr; // kept by the caller for the whole run
    uint32_t nCycles = 1;
    std::optional<uint8_t> byPattern; // none: RANDOM
    bool bAddress = false;            // the ADDRESS pattern: self-identifying sectors (byPattern unused)
    bool bOfferFormat = false;        // the page can format a disk whose size it cannot read
    // Words the disk in the erase question ("/dev/sdb (SanDisk Ultra, 7600.00 MB)"); when unset
    // the question names none.
    std::function<std::string(const std::string& strDisk)> fnNameDisk;
    // Keep the data (TEST_JOB::bKeepData): one write pass of ADDRESS stamps that puts every chunk
    // back; no erase question, only the unmount one when something is mounted.
    bool bKeepData = false;
    DIAG_RESUME_MODE eResume = DIAG_RESUME_NEVER;
};

// What the start step shows while it works; every hook may be left unset.
struct DIAG_START_EVENTS {
    std::function<void(const std::string& strText, DIAG_LOG_TONE eTone)> fnLog;
    // Around the wait for the length query; fnSizeTick(i), i = 1, 2, ..., comes before each tick.
    std::function<void()> fnSizeWaitBegin;
    std::function<void(int i)> fnSizeTick;
    std::function<void()> fnSizeWaitEnd;
};

// What the start step asks of the system; tests replace parts. Mounts, unmounting, the read-only
// check, the open and the guard, when unset, are the prepare step's real ones
// (PREPARE_WRITE_SYSTEM).
struct DIAG_START_SYSTEM {
    std::function<std::vector<MOUNT_ENTRY>(const std::string& strDisk)> fnMounts;
    std::function<bool(const std::string& strDisk, std::string& strError)> fnUnmount;
    // Why a write-protected disk is refused (ReadOnlyRefusal); empty when it is not.
    std::function<std::string(const std::string& strDisk)> fnReadOnly;
    std::function<uint64_t(const std::string& strDisk)> fnLength;
    std::function<std::unique_ptr<PosixBlockDevice>(const std::string& strDisk, int& nErrno)> fnOpen;
    // The fixed-disk guard; unset: GuardDiskForWriting with the process's policy.
    std::function<DISK_GUARD_RESULT(const std::string& strDisk, CAsker& asker)> fnGuard;
    // The disk's identity for the saved state and the journal; unset: no state is kept and no
    // leftover journal looked for.
    std::function<std::optional<JOURNAL_IDENTITY>(const std::string& strDisk)> fnIdentity;
    std::chrono::milliseconds tSizeTick{120};
    int nSizeTicks = 50;

    static DIAG_START_SYSTEM Real();
};

// Why a start was refused, worded for each front end.
struct DIAG_START_REFUSAL {
    ASK_MESSAGE box;    // the page's notice; no text when it shows none
    std::string strLog; // the page's log line (none when empty)
    DIAG_LOG_TONE eLogTone = DIAG_LOG_WARNING;
    bool bLogOnStartOnly = false; // the page's Q-Test leaves the line out
    std::string strCliLine;       // what the command line prints
    bool bCliLineIsError = false; // ... as an error on stderr rather than a log line on stdout
};

struct DIAG_RUN {
    std::string strDisk;
    std::unique_ptr<PosixBlockDevice> pDevice;
    TEST_JOB job;          // hDevice is pDevice, pOptions the request's
    uint8_t byPattern = 0; // Start's byte (Q-Test and ADDRESS: unused)
    bool bAddress = false;
    bool bKeepData = false;
    // A continued run: where it begins, and the options it was started with (job.pOptions).
    bool bResumed = false;
    std::shared_ptr<TEST_OPTIONS> pResumedOptions;
    std::string strStatePath; // empty when no state is kept
};

struct DIAG_START_RESULT {
    DIAG_START_STATUS eStatus = DIAG_START_NO_DRIVE;
    DIAG_START_REFUSAL refusal; // unless ready
    DIAG_RUN run;               // when ready
    bool Ready() const { return eStatus == DIAG_START_READY; }
};

DIAG_START_RESULT PrepareDiagRun(const DIAG_START_REQUEST& request, CAsker& asker,
                                 const DIAG_START_EVENTS& events = {},
                                 const DIAG_START_SYSTEM& system = DIAG_START_SYSTEM::Real());

// The byte of a RANDOM pattern: one source for the page and the command line.
uint8_t RandomPatternByte();

// The length of a disk, from a query on a thread of its own that may take nTicks x tTick at most;
// onTick(i) runs before each tick. 0 when the query failed or did not answer in time (that
// query is left behind: a driver can hang in it).
uint64_t QueryDiskLengthWithin(const std::string& strDisk,
                               const std::function<uint64_t(const std::string&)>& fnLength, int nTicks,
                               std::chrono::milliseconds tTick, const std::function<void(int)>& onTick);
