#pragma once

#include "check/CardCheck.h"
#include "device/DriveEnum.h"

#include <functional>
#include <string>
#include <vector>

// A checking station: waits for removable cards, checks each one as it is inserted (a check of
// its own per card, on a thread of its own, so several cards go at once), reports its verdict and
// waits for the next. A card is checked once per insertion: it is checked again only after it
// was taken out. Cards that are already there when the station starts are left alone (they may
// be the user's own); so is any disk the drive list does not offer (DriveEnum.h: never a fixed
// disk, never the disk holding "/", never loop, device-mapper or RAID devices), and the check's
// start steps refuse a disk holding a mounted system file system or swap before any question.
// New cards are noticed through the drive watcher (DriveWatcher.h), and by looking again every
// few seconds should no event source work here. Run() returns once the control's stop request
// has been seen and every check in flight has ended (each puts back what it saved first).

struct STATION_EVENTS {
    // The station is ready and waits: the cards it leaves alone because they were there first.
    std::function<void(const std::vector<DRIVE_INFO>& present)> fnReady;
    std::function<void(const DRIVE_INFO& drive)> fnInserted;
    std::function<void(const DRIVE_INFO& drive)> fnRemoved;
    // The check of a card begins; the object lives until fnFinished for it has returned.
    std::function<void(const DRIVE_INFO& drive, CCardCheck& check)> fnStarted;
    std::function<void(const DRIVE_INFO& drive, const CARD_CHECK_RESULT& result)> fnFinished;
    // Called every few hundred milliseconds while cards are being checked (a live table).
    std::function<void()> fnTick;
};

struct STATION_SYSTEM {
    // The cards there are; unset: EnumerateRemovableDrives, the accessible ones.
    std::function<std::vector<DRIVE_INFO>()> fnEnumerate;
    // How long to wait at most between two looks when no event comes.
    int nPollMs = 3000;
};

// Checks cards until control's stop request. The asker is shared by the checks in flight:
// it must be safe to call from several threads (one question at a time).
void RunStation(const CARD_CHECK_OPTIONS& options, CAsker& asker, CRunControl& control,
                const STATION_EVENTS& events, const STATION_SYSTEM& system = {});
