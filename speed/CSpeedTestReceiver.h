#pragma once

#include <cstdint>

// What the speed test reports. Each call is made on the worker thread and the worker waits for
// it to return, so the receiver may read the parameter block's results while it runs.
class CSpeedTestReceiver {
  public:
    enum ProgressKind { PacketDone = 0, RangeDone = 1 };

    virtual ~CSpeedTestReceiver() = default;
    // PacketDone: both speeds of packet index nIndex are stored. RangeDone: both speeds of range
    // position nIndex (MiB) are stored.
    virtual void OnSpeedProgress(ProgressKind eKind, uint32_t nIndex) = 0;
    // The last call of a run: 0 for a normal end or a stop, otherwise the error code.
    virtual void OnSpeedDone(uint32_t nCode) = 0;
};
