#pragma once

#include "common/RunControl.h"
#include "common/Units.h"
#include "diagnose/CDiagReceiver.h"
#include "diagnose/TestJob.h"

#include <chrono>
#include <cstdint>
#include <string>

// DIAG_VANISHED: the card stopped answering (only with TEST_JOB::bProbeFailures); the run ended
// after that block's error report.
enum DiagOutcome { DIAG_FINISHED, DIAG_ABORTED, DIAG_ENDED_BY_ERRORS, DIAG_VANISHED };

// The request size of the page's and the command line's runs.
constexpr uint64_t kDiagRequestBytes = 4ull << 20;

// The wait after every cycle, on the run's clock.
constexpr std::chrono::milliseconds kDiagCyclePause{500};

// The surface test: runs the job's passes nCycles times on job.hDevice and reports every failed
// block. Ends with OnDiagFinished, OnDiagAborted (stop request seen after a good block), or
// after the OnDiagError that meets the stop rule (ErrorEndsRun) with no further event. The
// run's gate is waited on before every block. Progress: nPercent of the current cycle,
// nTotalPercent of the whole test, nPosition the sector in hand, nAction 0 idle, PASS_READ or
// PASS_WRITE; the percentages start again at 0 with each call. Every run ends with one
// OnDiagSummary (see CDiagReceiver) carrying the verdict: bad sectors, and with ADDRESS passes
// fake capacity read off the stamps that came back (another offset's stamp: wraparound; nothing
// of the run from one sector to the end: limbo).
DiagOutcome DiagThreadProc(TEST_JOB& job, CDiagReceiver& receiver, CRunControl& control);

// The stop rule, for receivers that follow the run from its reports.
bool ErrorEndsRun(const TEST_OPTIONS& options, uint64_t nErrorCount);

// Pass lists of Start (write and/or read with the chosen byte, as the options allow) and of
// Q-Test (0xFF then 0x00, each written and read back, whatever the options say).
void AddStartPasses(TEST_JOB& job, const TEST_OPTIONS& options, uint8_t byPattern, bool bAddress = false);
void AddQuickTestPasses(TEST_JOB& job);

// Replaces the geometry totals with what the addressable length covers. A length of 0 means the
// query failed: the totals stay (false).
bool ApplyAddressableSize(DISK_SIZE_INFO& info, uint64_t nLength);
std::string FormatAddressableSizeText(uint64_t nLength);

// "Error sector: N (reason)\n" as the log shows it. The reason is the system's text for a failed
// call, and says in words what went wrong where no call failed.
std::string FormatDiagErrorText(const TEST_ERROR& error);

// Closing texts. Without errors they are the plain ones; when errors were reported they say how
// many instead of claiming that none were found. bVerdictFaults: the verdict found what no
// error report shows (a fake card found by the capacity check): the boxes then claim nothing and
// leave it to the verdict that follows them.
std::string DiagFinishedLogText(uint64_t nErrors);
std::string DiagFinishedBoxText(uint64_t nErrors, bool bVerdictFaults = false);
std::string DiagAbortedLogText(uint64_t nErrors);
std::string DiagAbortedBoxText(uint64_t nErrors, bool bVerdictFaults = false);
