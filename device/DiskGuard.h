#pragma once

#include "common/Ask.h"
#include "device/DeviceQuery.h"

#include <string>

// The guard every path that writes to a disk passes first (surface test, capacity probe, raw
// speed test, Commit, format, restoring a journal), before it asks anything:
//
//  - a disk that holds the running system ("/", "/boot", "/usr" mounted from it or one of its
//    partitions, or an active swap area there) is refused;
//  - so is a disk that device-mapper, RAID or LVM holds (sysfs "holders/" of the disk or a
//    partition): writing under them corrupts the volume they build;
//  - a disk that is neither removable nor on the usb or mmc bus (a fixed disk), and is no loop
//    device or image file, is written only after an explicit allowance: a second question
//    naming its model and size (the window), or --allow-fixed-disk (the command line).
//
// The mount table, the swap list and the sysfs root come from GUARD_ROOTS, so tests run the
// guard on a fake tree.

struct GUARD_ROOTS : SYSTEM_ROOTS {
    std::string strSwaps = "/proc/swaps";

    GUARD_ROOTS() = default;
    explicit GUARD_ROOTS(const SYSTEM_ROOTS& roots) : SYSTEM_ROOTS(roots) {}
};

enum class EFixedDiskPolicy {
    Ask,     // put the fixed-disk question to the asker (the window)
    Refuse,  // refuse a fixed disk, naming the option that allows it (the command line)
    Allowed, // the user allowed fixed disks up front (--allow-fixed-disk)
};

// Process-wide, like the access policy: the command line sets it from its global option before
// any command runs. Default Ask.
void SetFixedDiskPolicy(EFixedDiskPolicy ePolicy);
EFixedDiskPolicy GetFixedDiskPolicy();

// What the guard found out about a disk, before any question.
struct DISK_GUARD_CHECK {
    enum Kind {
        Removable,   // removable, or on the usb or mmc bus
        LoopOrImage, // a loop device or an image file: the user named it
        Fixed,       // anything else: needs the allowance
        Forbidden,   // holds the running system or is held by device-mapper, RAID or LVM
    };
    Kind eKind = Fixed;
    std::string strReason;   // Forbidden: why, as a sentence naming the disk
    std::string strDiskName; // "/dev/sda (ATA Samsung SSD 860, 476940.02 MB)" from sysfs
};

DISK_GUARD_CHECK CheckDiskForWriting(const std::string& strDisk, const GUARD_ROOTS& roots = GUARD_ROOTS());

struct DISK_GUARD_RESULT {
    bool bOk = false;
    bool bDeclined = false; // the user answered no to the fixed-disk question
    std::string strError;   // why the disk is not written (a sentence); empty when bOk
};

// The policy and the fixed-disk question on a check already made.
DISK_GUARD_RESULT ApplyDiskGuard(const std::string& strDisk, const DISK_GUARD_CHECK& check, CAsker& asker,
                                 EFixedDiskPolicy ePolicy = GetFixedDiskPolicy());

// The guard as the writing paths call it: the check, then for a fixed disk the policy (and the
// question, through the asker, when the policy is Ask). strDisk is the whole disk or image.
DISK_GUARD_RESULT GuardDiskForWriting(const std::string& strDisk, CAsker& asker,
                                      EFixedDiskPolicy ePolicy = GetFixedDiskPolicy(),
                                      const GUARD_ROOTS& roots = GUARD_ROOTS());
