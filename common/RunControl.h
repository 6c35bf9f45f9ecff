#pragma once

#include "common/CPauseGate.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

// The time an engine reads and waits on. Production uses the steady clock; tests hand in their
// own so that waits between cycles cost no real time and timings are exact.
class CRunClock {
  public:
    using Clock = std::chrono::steady_clock;
    virtual ~CRunClock() = default;
    virtual Clock::time_point Now() { return Clock::now(); }
    virtual void SleepFor(Clock::duration d);
};

// The process's steady clock, for runs that are not given another.
CRunClock& SteadyRunClock();

// What a run has done so far, written by the engine and read by its owner at any time. Each
// engine documents what its fields mean; unused fields stay 0.
struct RUN_PROGRESS {
    std::atomic<int> nPercent{0};       // of the step in hand (a cycle, a pass, a file)
    std::atomic<int> nTotalPercent{0};  // of the whole run
    std::atomic<uint64_t> nPosition{0}; // sector or byte in hand
    std::atomic<int> nAction{0};        // what the engine is doing; 0 is idle
};

// One run's controls, made by the owner for that run and passed to its engine by reference. A
// fresh control per run means a stop request, a pause or the progress of one run never leaks
// into the next, and two operations never share a flag.
class CRunControl {
  public:
    explicit CRunControl(CRunClock& clock = SteadyRunClock()) : m_clock(clock) {}
    // The control of one step of a run that another engine does for it (a surface test's
    // capacity check): the run's stop request, pause gate and clock, but a progress of its own,
    // so the step's figures never pass for the run's.
    explicit CRunControl(CRunControl& parent) : m_clock(parent.Clock()), m_pParent(&parent) {
        std::lock_guard<std::mutex> lock(parent.m_stepMutex);
        parent.m_pStep = this;
    }
    ~CRunControl() {
        if (!m_pParent)
            return;
        std::lock_guard<std::mutex> lock(m_pParent->m_stepMutex);
        if (m_pParent->m_pStep == this)
            m_pParent->m_pStep = nullptr;
    }
    CRunControl(const CRunControl&) = delete;
    CRunControl& operator=(const CRunControl&) = delete;

    // Safe from a signal handler: a lock-free store.
    void RequestStop() noexcept { m_bStop.store(true, std::memory_order_relaxed); }
    bool StopRequested() const noexcept {
        return m_bStop.load(std::memory_order_relaxed) || (m_pParent && m_pParent->StopRequested());
    }

    CPauseGate& Gate() { return m_pParent ? m_pParent->Gate() : m_gate; }
    CRunClock& Clock() { return m_clock; }
    RUN_PROGRESS& Progress() { return m_progress; }
    const RUN_PROGRESS& Progress() const { return m_progress; }

    // The whole-step percentage of the step a control made from this one is doing now (the one
    // made last, while it lives), for an owner that shows which step runs and how far it got;
    // none while no such step runs. Safe from any thread.
    std::optional<int> StepTotalPercent() const {
        std::lock_guard<std::mutex> lock(m_stepMutex);
        if (!m_pStep)
            return std::nullopt;
        return m_pStep->m_progress.nTotalPercent.load();
    }

    // Where an engine may pause and stop: waits while paused, then tells whether to stop.
    bool PauseThenCheckStop() {
        Gate().WaitWhilePaused();
        return StopRequested();
    }

  private:
    static_assert(std::atomic<bool>::is_always_lock_free);
    std::atomic<bool> m_bStop{false};
    CPauseGate m_gate;
    CRunClock& m_clock;
    CRunControl* m_pParent = nullptr;
    RUN_PROGRESS m_progress;
    mutable std::mutex m_stepMutex; // guards m_pStep
    CRunControl* m_pStep = nullptr;
};
