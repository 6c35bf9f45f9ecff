#pragma once

#include "common/RunControl.h"

#include <csignal>

// While it lives, Ctrl-C (SIGINT) and SIGTERM only ask the run to stop: it ends at its next
// block boundary and puts back what it saved before the process exits. The handler is reset by
// the first signal, so a second one ends the process the usual way (a journal left then is
// offered back at the next start). One run at a time: the command line runs one.
class CStopOnSignals {
  public:
    explicit CStopOnSignals(CRunControl& control);
    ~CStopOnSignals();
    CStopOnSignals(const CStopOnSignals&) = delete;
    CStopOnSignals& operator=(const CStopOnSignals&) = delete;

  private:
    struct sigaction m_oldInt {};
    struct sigaction m_oldTerm {};
};
