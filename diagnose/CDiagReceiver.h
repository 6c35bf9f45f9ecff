#pragma once

#include "diagnose/DiagSummary.h"
#include "diagnose/TestJob.h"

// Where the surface-test worker reports. Calls come on the worker's thread, in order; the
// receiver must not block for long (the worker waits for nothing but the device).
class CDiagReceiver {
  public:
    virtual ~CDiagReceiver() = default;
    // Every failed block; the record is the receiver's.
    virtual void OnDiagError(TEST_ERROR error) = 0;
    // All cycles done.
    virtual void OnDiagFinished() = 0;
    // The stop request was seen after a good block.
    virtual void OnDiagAborted() = 0;
    // Once per run: right before OnDiagFinished or OnDiagAborted, or as the last event of a run
    // that errors or a vanished card ended.
    virtual void OnDiagSummary(const DIAG_SUMMARY&) {}
};
