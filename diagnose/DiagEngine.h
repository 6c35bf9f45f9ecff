#pragma once

#include "common/CPauseGate.h"
#include "diagnose/CDiagReceiver.h"
#include "diagnose/TestJob.h"

#include <atomic>
#include <cstdint>
#include <string>

// Progress of the run in hand, written by the worker and sampled by its owner; the stop request
// is written by the owner (a signal handler may set it: the flag is lock-free).
extern std::atomic<int> g_nCurrentProgress; // percent of the current cycle
extern std::atomic<int> g_nTotalProgress;   // percent of the whole test
extern std::atomic<uint64_t> g_nCurrentSector;
extern std::atomic<int> g_nCurrentAction; // 0 idle, 1 reading, 2 writing
extern std::atomic<bool> g_bStopTest;

enum DiagOutcome { DIAG_FINISHED, DIAG_ABORTED, DIAG_ENDED_BY_ERRORS };

// The surface test: runs the job's passes nCycles times on job.hDevice and reports every failed
// block. Ends with OnDiagFinished, OnDiagAborted (stop request seen after a good block), or
// after the OnDiagError that meets the stop rule (ErrorEndsRun) with no further event. pGate,
// when given, is waited on before every block.
DiagOutcome DiagThreadProc(TEST_JOB& job, CDiagReceiver& receiver, CPauseGate* pGate = nullptr);

// The stop rule, for receivers that follow the run from its reports.
bool ErrorEndsRun(const TEST_OPTIONS& options, uint64_t nErrorCount);

// Pass lists of Start (write and/or read with the chosen byte, as the options allow) and of
// Q-Test (0xFF then 0x00, each written and read back, whatever the options say).
void AddStartPasses(TEST_JOB& job, const TEST_OPTIONS& options, uint8_t byPattern);
void AddQuickTestPasses(TEST_JOB& job);

// Replaces the geometry totals with what the addressable length covers. A length of 0 means the
// query failed: the totals stay (false).
bool ApplyAddressableSize(DISK_SIZE_INFO& info, uint64_t nLength);
std::string FormatAddressableSizeText(uint64_t nLength);

// "Error sector: N (reason)\n" as the log shows it. The reason is the system's text for a failed
// call, and says in words what went wrong where no call failed.
std::string FormatDiagErrorText(const TEST_ERROR& error);

// Closing texts. Without errors they are the plain ones; when errors were reported they say how
// many instead of claiming that none were found.
std::string DiagFinishedLogText(uint64_t nErrors);
std::string DiagFinishedBoxText(uint64_t nErrors);
std::string DiagAbortedLogText(uint64_t nErrors);
std::string DiagAbortedBoxText(uint64_t nErrors);
