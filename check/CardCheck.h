#pragma once

#include "capacity/Verdict.h"
#include "common/Ask.h"
#include "common/RunControl.h"
#include "common/RunTime.h"
#include "common/SlowRegions.h"
#include "device/CardRegisters.h"
#include "device/Journal.h"
#include "diagnose/DiagSummary.h"
#include "speed/SpeedClasses.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One card's whole check, as a station runs it: how much the card really stores, then, when
// asked, a surface test over the whole card and the speed test with the class figures. Each
// step goes through the feature's own start step (capacity/ProbeStart.h, diagnose/DiagStart.h,
// speed/SpeedStart.h: guard, questions, unmount, exclusive open) and engine, exactly as the
// single commands do, so a card checked here is judged as `probe`, `diagnose` and `speed`
// judge it:
//   - without a surface test, the capacity probe (keeping the data through a journal);
//   - with one (erasing, or keeping the data), the surface test alone: it checks the capacity
//     itself before or inside its first write pass, so a probe first would only repeat it;
//   - the speed test (direct, range test, random transfers) after that, unless the card
//     vanished or failed on the way (its figures would mean nothing).
// Run() works on the caller's thread; Status() may be read from any other at any time. Several
// checks run side by side, one thread each, each on its own disk; a stop request of the parent
// control (Ctrl-C) reaches every step, and every step puts back what it saved before it ends.

enum class ECheckSurface { None, Full, NonDestructive };

struct CARD_CHECK_OPTIONS {
    ECheckSurface eSurface = ECheckSurface::None;
    bool bSpeed = false;
    double dIopsSeconds = 5.0; // per random-transfer test of the speed step
};

enum class ECheckStep { Waiting, Capacity, Surface, Speed, Done };
// "waiting", "capacity", "surface", "speed", "done".
const char* CheckStepName(ECheckStep eStep);

// How a check ended, for the exit code and the summary.
enum class ECheckOutcome {
    Genuine,       // every step ran to its end and found nothing wrong
    Faulty,        // a step found fake capacity, bad sectors, a vanished card, a failed put-back...
    Stopped,       // a stop request ended it before it was complete, with nothing found so far
    CouldNotStart, // a step was refused (no such disk, declined, guarded, busy)
};
// "genuine", "faulty", "stopped", "could-not-start".
const char* CheckOutcomeName(ECheckOutcome e);

// What a live table shows of a check in flight.
struct CARD_CHECK_STATUS {
    ECheckStep eStep = ECheckStep::Waiting;
    int nPercent = 0;         // of the step in hand
    double dMBps = -1.0;      // data rate of the step in hand, MB of 1048576 bytes; negative: none
    std::string strRemaining; // "0:10:40", empty while unknown
    std::string strVerdict;   // so far: "", "3 errors", then the verdict's kind
};

struct CARD_CHECK_RESULT {
    std::string strDrive; // as named
    std::string strDisk;  // the whole disk or image checked; empty when it never resolved
    uint64_t nClaimedBytes = 0;
    // Maker, model, firmware and serial as the disk gives them (read once it was open), and the
    // card's registers where an SD/MMC slot shows them.
    JOURNAL_IDENTITY identity;
    CARD_REGISTERS card;
    ECheckOutcome eOutcome = ECheckOutcome::CouldNotStart;
    std::vector<std::string> errors; // why a step could not start or could not finish
    std::vector<std::string> notes;  // log lines of the start steps (unmounted, journals)

    // The verdict of the capacity probe or of the surface test (its own capacity check
    // included); meaningful once bJudged.
    bool bJudged = false;
    VERDICT verdict;
    bool bProbe = false;   // the capacity probe ran (no surface test was asked)
    std::string strMethod; // how the verdict was reached, in words ("capacity probe (data kept)")
    bool bSurface = false;
    std::string strSurfaceOutcome; // "finished", "aborted", "ended-by-errors", "vanished"
    std::string strSurfacePattern;
    DIAG_SUMMARY surface;
    std::vector<std::string> surfaceErrors;

    bool bSpeed = false;         // the speed test ran (perhaps not to its end)
    std::string strSpeedSkipped; // why it did not run although asked
    SPEED_FIGURES figures;
    double dReadMean = -1.0, dWriteMean = -1.0; // range test, MB/s of 1048576 bytes
    std::vector<SLOW_REGION> speedSlowRegions;
    std::vector<CLASS_VERDICT> classes;
    std::vector<std::string> claims; // the card's claimed classes against the figures

    std::chrono::system_clock::time_point tStart, tEnd;
};

class CCardCheck {
  public:
    CCardCheck(std::string strDrive, const CARD_CHECK_OPTIONS& options, CAsker& asker, CRunControl& parent);
    ~CCardCheck();
    CCardCheck(const CCardCheck&) = delete;
    CCardCheck& operator=(const CCardCheck&) = delete;

    CARD_CHECK_RESULT Run();
    CARD_CHECK_STATUS Status();

    struct STEP;

  private:
    void RunProbe(CARD_CHECK_RESULT& r);
    void RunSurface(CARD_CHECK_RESULT& r);
    void RunSpeed(CARD_CHECK_RESULT& r);
    void EnterStep(ECheckStep eStep, CRunControl* pControl, uint32_t nSectorBytes);
    void SetVerdictSoFar(const std::string& s);

    std::string m_strDrive;
    CARD_CHECK_OPTIONS m_options;
    CAsker& m_asker;
    CRunControl& m_parent;

    std::mutex m_mutex; // guards what Status() reads
    ECheckStep m_eStep = ECheckStep::Waiting;
    CRunControl* m_pStepControl = nullptr;
    std::unique_ptr<CRunTimeEstimate> m_pRunTime;  // of m_eShownStep
    ECheckStep m_eShownStep = ECheckStep::Waiting; // what Status() said last runs
    std::string m_strVerdict;
    uint32_t m_nSectorBytes = 512;
    // The rate: the last sample of the sector in hand (surface) or the last MiB timed (speed).
    std::chrono::steady_clock::time_point m_tLastSample{};
    uint64_t m_nLastPosition = 0;
    int m_nLastAction = -1;
    double m_dRate = -1.0;

  public:
    // The speed step's latest per-MiB rates (written by its receiver on the worker thread).
    std::atomic<double> m_dSpeedRate{-1.0};
    std::atomic<uint64_t> m_nSurfaceErrors{0};
};

// The result as one JSON object on one line (JSON Lines): card, outcome, verdict kind, the
// verdict's sentences and object, the surface test's summary, the speed figures and classes,
// errors, and when the check started and ended (UTC).
std::string CardCheckJson(const CARD_CHECK_RESULT& r);
// The verdict in one sentence or a few, for the summary and the station's line: the verdict's
// text, or why the check did not start.
std::string CardCheckVerdictText(const CARD_CHECK_RESULT& r);
// The exit code of a set of checks: 1 when any card is faulty, else 3 when any could not start,
// else 2 when any was stopped, else 0.
int CheckExitCode(const std::vector<ECheckOutcome>& outcomes);
