/*
 * Moves a device's data on a worker thread while the caller prepares or checks buffers. Submit
 * puts a job in m_todo, Work moves it to m_done once it is done or skipped, and Collect hands out
 * the oldest; one mutex guards both lists.
 */
#include "device/TransferQueue.h"

#include <chrono>

// m_thread is the last member, so the mutex, lists and flag that Work uses exist before it starts.
CTransferQueue::CTransferQueue(BlockDevice& dev, CRunControl& control)
    : m_dev(dev), m_control(control), m_thread([this] { Work(); }) {}

CTransferQueue::~CTransferQueue() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bQuit = true;
    }
    m_cvWork.notify_one();
    m_thread.join();
}

void CTransferQueue::Submit(bool bWrite, uint64_t nOffset, uint8_t* pBuffer, uint64_t nBytes) {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_todo.push_back(JOB{bWrite, nOffset, pBuffer, nBytes, {}});
    }
    ++m_nPending;
    m_cvWork.notify_one();
}

CTransferQueue::DONE CTransferQueue::Collect() {
    std::unique_lock<std::mutex> lock(m_mutex);
    // With nothing pending no job would ever arrive, and this would wait forever.
    m_cvDone.wait(lock, [&] { return !m_done.empty(); });
    DONE done = m_done.front().done;
    m_done.pop_front();
    --m_nPending;
    return done;
}

void CTransferQueue::Work() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        // Queued work is done even when asked to quit: its buffers are still the queue's.
        m_cvWork.wait(lock, [&] { return m_bQuit || !m_todo.empty(); });
        if (m_todo.empty())
            return;
        JOB job = m_todo.front();
        m_todo.pop_front();
        // Submit and Collect need the mutex while the device is busy.
        lock.unlock();
        if (m_control.StopRequested()) {
            job.done.bSkipped = true;
        } else {
            CRunClock& clock = m_control.Clock();
            const auto t0 = clock.Now();
            job.done.result = job.bWrite ? m_dev.Write(job.nOffset, job.pBuffer, job.nBytes)
                                         : m_dev.Read(job.nOffset, job.pBuffer, job.nBytes);
            job.done.dSeconds = std::chrono::duration<double>(clock.Now() - t0).count();
        }
        lock.lock();
        m_done.push_back(job);
        m_cvDone.notify_one();
    }
}
