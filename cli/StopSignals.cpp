/*
 * Routes SIGINT and SIGTERM to the current run's stop request through one global pointer, for as
 * long as a CStopOnSignals object lives.
 */
#include "cli/StopSignals.h"

#include <atomic>

namespace {

// Read in the handler: a lock-free pointer is all it may touch.
std::atomic<CRunControl*> g_pRunToStop{nullptr};
static_assert(std::atomic<CRunControl*>::is_always_lock_free);

void OnStopSignal(int) {
    if (CRunControl* pControl = g_pRunToStop.load())
        pControl->RequestStop();
}

} // namespace

CStopOnSignals::CStopOnSignals(CRunControl& control) {
    // Set before the handlers go in, so the first signal already finds its run; the destructor
    // clears it last.
    g_pRunToStop = &control;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sa.sa_flags = SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &m_oldInt);
    ::sigaction(SIGTERM, &sa, &m_oldTerm);
}

CStopOnSignals::~CStopOnSignals() {
    ::sigaction(SIGINT, &m_oldInt, nullptr);
    ::sigaction(SIGTERM, &m_oldTerm, nullptr);
    g_pRunToStop = nullptr;
}
