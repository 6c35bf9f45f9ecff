#pragma once

#include "recover/FoundImage.h"

// Receives the events of one scan, in order, on the scan's thread: any number of finds, then
// exactly one of finished or aborted. The scan goes on only after each call has returned.
class CScanReceiver {
  public:
    virtual ~CScanReceiver() = default;
    virtual void OnImageFound(FoundImage image) = 0;
    virtual void OnScanFinished() = 0;
    virtual void OnScanAborted() = 0;
};
