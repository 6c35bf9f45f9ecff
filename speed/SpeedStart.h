#pragma once

// The one start step of the speed test, shared by the Speed page and `vornik-cli speed`. It
// decides from what it finds on the system whether a run may start and how, in this order:
//
//  1. a drive is selected (SPEED_NO_DRIVE);
//  2. the drive is a disk with a medium: its geometry reads and its whole cylinders hold at
//     least one sector (SPEED_NO_CARD);
//  3. file mode only: a file system of the disk is mounted, for "TMP.DAT". When none is, the disk
//     is probed: no file system at all is SPEED_UNFORMATTED, one that is merely not mounted is
//     SPEED_NOT_MOUNTED (a formatted disk is never called unformatted);
//  4. the medium's size in MiB (MediumMiB), the number of range positions;
//  5. when the run writes raw sectors (direct mode, or the range test): the disk is confirmed
//     for writing (device/PrepareWrite.h): the fixed-disk guard, a write-protected disk, a journal
//     another run holds or an earlier one left (offered back; it must go back), and when file
//     systems of the disk are mounted, one question (caption "Confirm", Yes/No) that names the
//     disk and its mount points. Yes lets the run unmount them when it first opens the disk
//     (CDiskSpeedMedium::OpenDisk), no earlier. A refusal, or a no, refuses a direct run
//     (SPEED_GUARDED; SPEED_MOUNTS_KEPT for the unmount question) and drops the range test of a
//     file-mode run, with a notice saying why.
//
// It asks nothing else, unmounts nothing and writes nothing (unless a left journal goes back on the
// user's yes). The front ends word the refusals
// themselves, since only they know their own ways out (a check box, a command-line flag).

#include "common/Ask.h"
#include "device/DeviceQuery.h"
#include "device/DiskGuard.h"
#include "device/Mounts.h"
#include "speed/CDiskSpeedMedium.h"
#include "speed/SpeedTest.h"

#include <memory>
#include <string>
#include <vector>

struct SPEED_START_OPTIONS {
    bool bDirect = false;   // packet test on the raw disk instead of "TMP.DAT"
    bool bRangeTest = true; // the full range test after the packet test
    bool bRandomIo = false; // random 4 KiB transfers after the packet test
    RANDOM_IO_PARAMS randomIo;
    PACKET_BUDGET packetBudget; // what each packet size moves
};

// What the start step looks at: gathered from the system by GatherSpeedStartFacts, or made up
// by a test.
struct SPEED_START_FACTS {
    std::string strDrive;            // the drive id as selected or named
    std::string strDisk;             // its whole disk; empty when it names none
    std::string strDiskName;         // the disk as questions name it (NameDiskForQuestion)
    DISK_SIZE_INFO size;             // TotalSectors 0 when the geometry cannot be read
    std::vector<MOUNT_ENTRY> mounts; // of the disk and its partitions
    std::string strPacketFolder;     // where "TMP.DAT" goes; empty when nothing is mounted
    bool bFileSystem = false;        // libblkid found one; looked for only when nothing is mounted
    DISK_GUARD_CHECK guard{DISK_GUARD_CHECK::Removable, {}, {}};
    std::string strReadOnly; // ReadOnlyRefusal: why a write-protected disk is not written
};

enum SPEED_REFUSAL {
    SPEED_READY = 0,
    SPEED_NO_DRIVE,
    SPEED_NO_CARD,
    SPEED_UNFORMATTED,
    SPEED_NOT_MOUNTED,
    SPEED_MOUNTS_KEPT,
    SPEED_GUARDED, // strGuard says why; bGuardDeclined when the user said no
};

// A run ready to start, or the reason it may not.
struct SPEED_START {
    SPEED_REFUSAL eRefusal = SPEED_READY;
    std::string strDisk;
    std::string strMounts; // the disk's mount points as every message names them
    bool bDirect = false;
    bool bRangeTest = true;
    bool bRandomIo = false;
    RANDOM_IO_PARAMS randomIo;
    PACKET_BUDGET packetBudget;
    bool bUnmountAllowed = false;
    std::string strPacketFolder;
    int nMediumMiB = 0;    // set once step 4 was reached (also for SPEED_MOUNTS_KEPT)
    std::string strNotice; // for a file-mode run whose range test the user dropped
    std::string strGuard;  // SPEED_GUARDED: why the disk is not written
    bool bGuardDeclined = false;

    bool Ready() const { return eRefusal == SPEED_READY; }
    // The parameter record of the run; the packet figures go to packets.
    void FillParam(SpeedTestParam& param, PACKET_RESULTS& packets) const;
    // The disk and "TMP.DAT" as the run may use them.
    std::unique_ptr<CDiskSpeedMedium> MakeMedium() const;
};

// Size of the medium in whole MiB (what whole cylinders cover), rounded down.
int MediumMiB(const DISK_SIZE_INFO& size);
// The same for a disk, 0 when its size cannot be read.
int GetMediumMiB(const std::string& strDisk);

SPEED_START_FACTS GatherSpeedStartFacts(const std::string& strDrive);
// Steps 1 to 6 above on facts already gathered.
SPEED_START PrepareSpeedRun(const SPEED_START_FACTS& facts, const SPEED_START_OPTIONS& options,
                            CAsker& asker);
// Gathers, then prepares.
SPEED_START StartSpeedRun(const std::string& strDrive, const SPEED_START_OPTIONS& options, CAsker& asker);
