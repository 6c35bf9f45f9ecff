#pragma once

#include "recover/FoundImage.h"

// Receives the events of one scan, in order, on the scan's thread: any number of finds, each
// followed (not necessarily at once, nor in the order of the finds) by exactly one check of it,
// then exactly one of finished or aborted. The scan goes on only after each call has returned.
class CScanReceiver {
  public:
    virtual ~CScanReceiver() = default;
    virtual void OnImageFound(FoundImage image) = 0;
    // Find number check.nFind of this scan (counting OnImageFound calls from 0) was checked.
    virtual void OnImageChecked(const FIND_CHECK& check) { (void)check; }
    virtual void OnScanFinished() = 0;
    virtual void OnScanAborted() = 0;
};
