#pragma once

#include "common/RunControl.h"
#include "device/CardRegisters.h"
#include "speed/CSpeedClock.h"
#include "speed/CSpeedMedium.h"
#include "speed/CSpeedTestReceiver.h"
#include "speed/PacketResults.h"
#include "speed/RandomIo.h"
#include "speed/SpeedClasses.h"

#include <cstdint>
#include <memory>
#include <string>

struct PACKET_SIZE {
    uint32_t nBytes;
    const char* pszReportLabel;
    const char* pszChartLabel;
};

// 8 KiB to 4 MiB, doubling; the index is the packet index everywhere in the speed test. Defined
// here so the chart module (SpeedChartModule.h) has the labels without linking the engine.
inline constexpr PACKET_SIZE g_packetSizes[PACKET_COUNT] = {
    {8192, "8k Bytes", "8k"},       {16384, "16k Bytes", "16k"},    {32768, "32k Bytes", "32k"},
    {65536, "64k Bytes", "64k"},    {131072, "128k Bytes", "128k"}, {262144, "256k Bytes", "256k"},
    {524288, "512k Bytes", "512k"}, {1048576, "1M Bytes", "1M"},    {2097152, "2M Bytes", "2M"},
    {4194304, "4M Bytes", "4M"},
};

// 512 KiB per pass for the small sizes, one packet for 1, 2 and 4 MiB.
uint32_t BlocksPerPass(uint32_t nPacketBytes);

// How much each packet size moves in each direction. One pass of 512 KiB takes a fraction of a
// millisecond on fast media, where the start of a transfer and the machine's noise decide the
// figure; so passes follow one another over fresh data, from offset 0 on, until the direction
// has run for dMinSeconds or moved nMaxBytes, whichever comes first. There is always at least
// one pass; in direct mode no pass goes past the end of the disk, and in file mode a file system
// that fills up ends the direction after its last whole pass. The write-back of direct mode puts
// back a leading part of what the reads found, in the same places. {0, 0} is a single pass.
struct PACKET_BUDGET {
    double dMinSeconds = 0.5;
    uint64_t nMaxBytes = 64ull << 20;
};

// Codes of OnSpeedDone besides errno values.
enum : uint32_t {
    SPEED_DONE_OK = 0,
    SPEED_DONE_NO_DISK = 7, // the disk cannot be opened for the full range test
};

// Results of MeasurePacketPhase.
enum : int { PASS_OK = 0, PASS_READ_FAILED = 2, PASS_WRITE_FAILED = 4, PASS_OPEN_FAILED = 7 };

enum PassDirection { PassRead, PassWrite };

// The worker's parameter block: filled by its owner before the run, partly written by the run.
struct SpeedTestParam {
    std::string strDrive;                     // the drive id, for messages
    uint8_t bDirect = 0;                      // 1: packet test on the raw disk; 0: through "TMP.DAT"
    PACKET_RESULTS* pPacketResults = nullptr; // written per size as its passes complete
    PACKET_BUDGET packetBudget;
    uint8_t bRangeTest = 1;   // 1: full range test after the packet test
    uint32_t nRangeCount = 0; // 1 MiB positions: MediumMiB of the disk
    // Per position, MB/s of 1048576 bytes; replaced by zero-filled arrays at each range start.
    std::unique_ptr<double[]> pRangeRead;
    std::unique_ptr<double[]> pRangeWrite;
    // Length of the two arrays: the nRangeCount of the run that allocated them. The owner may
    // change nRangeCount for the next run while still showing the last run's arrays.
    uint32_t nRangeArrayCount = 0;
    // The last run got to its range test: the arrays are that run's (otherwise an earlier run's).
    bool bRangeRan = false;
    // Why the last run ended with an error: the errno behind the done code (also for code 7,
    // which does not carry it), 0 otherwise.
    int nErrno = 0;
    // The error came from a card that no longer answers at a place that answered before (removed,
    // or its controller failed): where, and after how many bytes of the range test.
    bool bVanished = false;
    uint64_t nVanishedSector = 0;
    uint64_t nVanishedAfterBytes = 0;
    // 1: random 4 KiB transfers after the packet test (before the range test, which unmounts
    // the file system file mode needs). Direct mode works in an area of the disk whose data is
    // saved in the journal first and put back after; file mode inside "TMP.DAT".
    uint8_t bRandomIo = 0;
    RANDOM_IO_PARAMS randomIo;
    RANDOM_IO_RESULT randomIoResult;
    std::string strJournalPath; // direct mode; empty: JournalPathFor(strDrive)
    // Written as the run ends, whatever ended it: what this run measured for the card classes
    // (the range test's write, the random transfers; unmeasured figures negative), and the
    // registers of the card in strDrive. The figures are also remembered for that card
    // (RememberCardSpeedFigures), so the work of reading sysfs and writing the cache file stays
    // on the run's thread.
    SPEED_FIGURES figures;
    CARD_REGISTERS card;
};

// What the run writes to its control's progress snapshot, for owners that poll rather than
// listen: nAction is SPEED_ACTION_PACKETS or SPEED_ACTION_RANGE while that part runs and
// SPEED_ACTION_IDLE once the run ended; nPosition counts the packet sizes or MiB positions done
// in that part, nPercent is nPosition as a percentage of the part.
enum : int {
    SPEED_ACTION_IDLE = 0,
    SPEED_ACTION_PACKETS = 1,
    SPEED_ACTION_RANGE = 2,
    SPEED_ACTION_RANDOM = 3
};

// One direction of one packet size, timed: passes of BlocksPerPass blocks from offset 0 of the
// target on, each over fresh data, until the budget is spent or nMaxPasses are done (the
// write-back of direct mode and the read-back of file mode give the count of the passes before
// them). In direct mode block k of the run moves through slot k of pBuffer (nMaxPasses passes),
// so a write-back after the reads puts back exactly what was read; in file mode pBuffer holds one
// packet. Only whole passes are timed and counted. A pass fails when any of its transfers fails
// or is short (nErrno then holds the errno, EIO for a short transfer). After a whole pass, a read
// that fails, or in file mode a write that finds the file system full, ends the direction with
// the passes before it instead: the first pass alone decides whether the size fails.
struct PACKET_PHASE {
    int nResult = PASS_OK;
    int nErrno = 0;
    uint64_t nPasses = 0; // whole passes timed
    uint64_t nTicks = 0;  // their time
    uint64_t nBlocks = 0; // their blocks
};
PACKET_PHASE MeasurePacketPhase(uint32_t nPacketBytes, PassDirection eDirection, CSpeedMedium& medium,
                                bool bDirect, uint8_t* pBuffer, uint64_t nMaxPasses,
                                const PACKET_BUDGET& budget, CSpeedClock& clock);
// The phase's figure: nPacketBytes over the per-block time (whole ticks, as the table defines
// the per-block time), MB/s of 10^6 bytes.
double PhaseSpeed(uint32_t nPacketBytes, const PACKET_PHASE& phase, const CSpeedClock& clock);

// Speed of one block of nBytes timed at nTicks, in MB/s of 10^6 bytes (packet test).
double PacketSpeed(uint64_t nBytes, uint64_t nTicks, const CSpeedClock& clock);
// Speed of nBytes timed at nTicks, in MB/s of 1048576 bytes (range test).
double RangeSpeed(uint64_t nBytes, uint64_t nTicks, const CSpeedClock& clock);

// The whole run: the ten packet sizes, then (bRandomIo) the random transfers, then (bRangeTest) every MiB of
// the disk read and written back in place. Ends with exactly one OnSpeedDone. A stop request of the control
// is honoured at the check points (before each size and position, and between the read and the write-back of
// one), so a stopped run never leaves read data unwritten. The run resets nothing in the
// control: a new run takes a new control.
void SpeedTestThread(SpeedTestParam& param, CSpeedMedium& medium, CSpeedTestReceiver& receiver,
                     CRunControl& control, CSpeedClock& clock);
// Times with the control's clock, in nanosecond ticks.
void SpeedTestThread(SpeedTestParam& param, CSpeedMedium& medium, CSpeedTestReceiver& receiver,
                     CRunControl& control);

// Why a run ended with an error, in one sentence: the card's "stopped responding" when it
// vanished, else "Error occurred while testing, code N: <errno text>".
std::string SpeedErrorText(const SpeedTestParam& param, uint32_t nCode);
