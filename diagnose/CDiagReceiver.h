#pragma once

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
};
