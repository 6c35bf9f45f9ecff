#pragma once

#include "capacity/CapacityRecord.h"
#include "capacity/Verdict.h"
#include "device/BlockDevice.h"
#include "device/CardRegisters.h"
#include "device/Journal.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagSummary.h"
#include "speed/SpeedResult.h"

#include <chrono>
#include <optional>
#include <string>

// What this run of the program measured on each card, for its certificate: the last capacity
// result, the last surface test and the last speed run, each as its run ended. Kept in memory
// only (a card measured in an earlier session may have been changed since) and filed under the
// card's identity, not its node: a card that comes back under another node (a reader plugged in
// again, an image attached to another loop device) keeps its results, and another card that
// appears under the same node does not inherit them.
//
// Which card a result belongs to (SameSessionCard): first of all the size and sector size; then
// the card's own CID where the slot shows it, else the file that holds the data (an image or a
// loop device's backing file, by device and inode), else the node with the maker, model,
// revision and serial strings the bus gives. A USB reader's serial is the reader's, not the
// card's, so two cards of one size swapped in such a reader cannot be told apart by any of these.
//
// Every function is thread-safe. The Record functions are called once per finished run, from the
// run's worker where it still holds the disk open; RecordSpeedSession reads the identity itself
// (it opens the disk read-only and reads sysfs).

struct SESSION_CARD_ID {
    JOURNAL_IDENTITY identity;
    CARD_REGISTERS card;
};

// The identity of a disk as it is now: opens it read-only. Nothing when it cannot be opened.
std::optional<SESSION_CARD_ID> ReadSessionCardId(const std::string& strDisk);
SESSION_CARD_ID SessionCardIdOf(const std::string& strDisk, const BlockDevice& dev);
bool SameSessionCard(const SESSION_CARD_ID& a, const SESSION_CARD_ID& b);

struct SESSION_CAPACITY {
    VERDICT verdict;
    ECapacityMethod eMethod = ECapacityMethod::Probe;
    std::chrono::system_clock::time_point tWhen;
};

struct SESSION_SURFACE {
    DIAG_SUMMARY summary;
    DiagOutcome eOutcome = DIAG_FINISHED;
    bool bKeepData = false;
    std::chrono::system_clock::time_point tWhen;
};

struct SESSION_SPEED {
    SPEED_RESULT result;
    std::chrono::system_clock::time_point tWhen;
};

struct SESSION_CARD_RESULTS {
    SESSION_CARD_ID id; // as the last run found the card
    std::string strDisk;
    std::optional<SESSION_CAPACITY> capacity;
    std::optional<SESSION_SURFACE> surface;
    std::optional<SESSION_SPEED> speed;
};

// A capacity probe that ran to its end.
void RecordCapacitySession(const std::string& strDisk, const BlockDevice& dev, const VERDICT& verdict);
// A surface test as it ended, however it ended. An ADDRESS run that covered the whole card, or
// found it fake before it ended, is also the card's capacity result.
void RecordSurfaceSession(const std::string& strDisk, const BlockDevice& dev, const DIAG_SUMMARY& summary,
                          DiagOutcome eOutcome, bool bKeepData);
// A speed run as it ended (MakeSpeedResult), however it ended. Nothing is kept when the disk can
// no longer be opened to tell which card it was.
void RecordSpeedSession(const std::string& strDisk, const SPEED_RESULT& result);

// The results of the card id names. Nothing when none was measured on it.
std::optional<SESSION_CARD_RESULTS> FindSessionResults(const SESSION_CARD_ID& id);
// Forgets every result (tests).
void ClearSessionResults();
