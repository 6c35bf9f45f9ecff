#pragma once

#include "common/RunControl.h"
#include "device/BlockDevice.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

// Transfers of one device done on a thread of their own, one after another in the order they
// were handed in, so that the caller can fill the next buffer or check the last one while the
// device moves data. Only one transfer is ever at the device, and each is timed on the run's
// clock from its call to its return: the times are the device's own, as if the caller had made
// the calls itself, and the device never waits for the caller while work is queued. Once the
// run is asked to stop, transfers not yet begun are skipped: a stop takes effect at the next
// request, as it does for a caller that makes its calls itself.
//
// Contract: a buffer belongs to the queue from Submit until its transfer is collected; the
// caller touches the device itself only when nothing is queued (Pending() == 0); results come
// back in the order the transfers were handed in. The destructor waits for queued transfers.
class CTransferQueue {
  public:
    struct DONE {
        IoResult result;
        double dSeconds = 0.0; // from the call to its return, on the run's clock
        bool bSkipped = false; // the run was asked to stop before it began: nothing moved
    };

    CTransferQueue(BlockDevice& dev, CRunControl& control);
    ~CTransferQueue();
    CTransferQueue(const CTransferQueue&) = delete;
    CTransferQueue& operator=(const CTransferQueue&) = delete;

    void Submit(bool bWrite, uint64_t nOffset, uint8_t* pBuffer, uint64_t nBytes);
    // The oldest transfer not yet collected, once it is done. Only with Pending() > 0.
    DONE Collect();
    size_t Pending() const { return m_nPending; }

  private:
    struct JOB {
        bool bWrite;
        uint64_t nOffset;
        uint8_t* pBuffer;
        uint64_t nBytes;
        DONE done;
    };
    void Work();

    BlockDevice& m_dev;
    CRunControl& m_control;
    std::mutex m_mutex;
    std::condition_variable m_cvWork;
    std::condition_variable m_cvDone;
    std::deque<JOB> m_todo; // handed in, not yet at the device
    std::deque<JOB> m_done; // done, not yet collected
    size_t m_nPending = 0;  // handed in and not collected; the caller's thread alone uses it
    bool m_bQuit = false;
    std::thread m_thread;
};
