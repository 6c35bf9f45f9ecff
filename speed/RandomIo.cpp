/*
 * Measures how many fixed-size transfers per second a device serves at pseudo-random positions
 * inside a given area. MeasureRandomIo goes through kTests in order and hands a test to RunRing
 * when an io_uring could be set up, otherwise to RunSync, which has one transfer under way at a
 * time. Both runners draw block numbers from a CBlockPicker, time themselves with the control's
 * clock and put errors or a stop into the shared RANDOM_IO_RESULT. A runner that returns false
 * ends the sequence, and rates stored before it stay.
 */
#include "speed/RandomIo.h"

#include "device/Journal.h"

#include <liburing.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

// xorshift64*: cheap enough not to count against a fast card, and repeatable from the seed.
class CBlockPicker {
  public:
    // The shifts in Next turn a zero state into zero again, so the lowest bit is forced to 1;
    // seeds 4 and 5 therefore give the same positions. A block count of 0 becomes 1 to keep the
    // remainder in Next defined.
    CBlockPicker(uint64_t nSeed, uint64_t nBlocks) : m_nState(nSeed | 1), m_nBlocks(nBlocks ? nBlocks : 1) {}
    uint64_t Next() {
        m_nState ^= m_nState >> 12;
        m_nState ^= m_nState << 25;
        m_nState ^= m_nState >> 27;
        return (m_nState * 0x2545F4914F6CDD1Dull) % m_nBlocks;
    }

  private:
    uint64_t m_nState;
    uint64_t m_nBlocks;
};

double Seconds(CRunClock::Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct TEST_RUN {
    bool bWrite;
    uint32_t nDepth;
};

// Indexed by RANDOM_IO_TEST, like dIops and the test names, so the order must match the enum. The
// 32 only marks a deep test: MeasureRandomIo puts the requested depth in its place.
constexpr TEST_RUN kTests[RIO_TEST_COUNT] = {{false, 1}, {false, 32}, {true, 1}, {true, 32}};

// One test, one transfer at a time through the device interface.
bool RunSync(BlockDevice& dev, uint64_t nAreaOffset, uint64_t nBlocks, bool bWrite,
             const RANDOM_IO_PARAMS& params, CRunControl& control, uint8_t* pBuffer, double& dIops,
             RANDOM_IO_RESULT& r) {
    CBlockPicker picker(params.nSeed, nBlocks);
    CRunClock& clock = control.Clock();
    const auto t0 = clock.Now();
    const auto tEnd = t0 + std::chrono::duration_cast<CRunClock::Clock::duration>(
                               std::chrono::duration<double>(params.dSecondsPerTest));
    uint64_t nDone = 0;
    auto tNow = t0;
    // The end time is checked after a transfer, so even a test of 0 seconds completes one.
    do {
        if (control.StopRequested()) {
            r.bStopped = true;
            return false;
        }
        uint64_t nOffset = nAreaOffset + picker.Next() * params.nBlockBytes;
        IoResult io = bWrite ? dev.Write(nOffset, pBuffer, params.nBlockBytes)
                             : dev.Read(nOffset, pBuffer, params.nBlockBytes);
        if (!io.Complete(params.nBlockBytes)) {
            // A short transfer may come without an error number; EIO then stands in, so that
            // nErrno is non-zero after a failure.
            r.nErrno = io.nErrno ? io.nErrno : EIO;
            r.strError = std::string(bWrite ? "A random write" : "A random read") + " at byte " +
                         std::to_string(nOffset) + " failed: " + std::strerror(r.nErrno);
            return false;
        }
        ++nDone;
        tNow = clock.Now();
    } while (tNow < tEnd);
    // Divides by the time to the last completion, not by the planned time: 1001 transfers ending
    // at 10.01 s give 100 per second. The floor of 1e-9 avoids a division by zero if the clock did
    // not advance.
    dIops = double(nDone) / std::max(Seconds(tNow - t0), 1e-9);
    return true;
}

// One test with nDepth transfers in flight. Each slot has its own buffer, filled before the run,
// so nothing is copied while the clock runs.
bool RunRing(io_uring& ring, int nFd, uint64_t nAreaOffset, uint64_t nBlocks, const TEST_RUN& test,
             const RANDOM_IO_PARAMS& params, CRunControl& control, std::vector<AlignedBuffer>& slots,
             double& dIops, RANDOM_IO_RESULT& r) {
    CBlockPicker picker(params.nSeed, nBlocks);
    CRunClock& clock = control.Clock();
    std::vector<uint64_t> offsets(test.nDepth);
    // Queues one transfer for a slot; the kernel sees it only at the next io_uring_submit. A slot
    // may be passed again only after its completion was taken, because its buffer and its entry in
    // offsets belong to the transfer in flight.
    auto Submit = [&](uint32_t nSlot) {
        io_uring_sqe* pSqe = io_uring_get_sqe(&ring);
        offsets[nSlot] = nAreaOffset + picker.Next() * params.nBlockBytes;
        if (test.bWrite)
            io_uring_prep_write(pSqe, nFd, slots[nSlot].data(), params.nBlockBytes, offsets[nSlot]);
        else
            io_uring_prep_read(pSqe, nFd, slots[nSlot].data(), params.nBlockBytes, offsets[nSlot]);
        // The slot number travels with the request, since completions can arrive in another order
        // than the submissions.
        io_uring_sqe_set_data64(pSqe, nSlot);
    };

    const auto t0 = clock.Now();
    const auto tEnd = t0 + std::chrono::duration_cast<CRunClock::Clock::duration>(
                               std::chrono::duration<double>(params.dSecondsPerTest));
    for (uint32_t k = 0; k < test.nDepth; ++k)
        Submit(k);
    io_uring_submit(&ring);
    uint32_t nInFlight = test.nDepth;
    uint64_t nDone = 0;
    bool bRefill = true;
    auto tLast = t0;
    // Runs until nothing is in flight, also after the time is up, a stop or a failed transfer:
    // clearing bRefill ends the refills, and the remaining completions are still collected.
    while (nInFlight > 0) {
        io_uring_cqe* pCqe = nullptr;
        int nWait = io_uring_wait_cqe(&ring, &pCqe);
        if (nWait < 0) {
            // A signal interrupted the wait; no completion was taken, so nInFlight still holds.
            if (nWait == -EINTR)
                continue;
            r.nErrno = -nWait;
            r.strError = std::string("Waiting for random transfers failed: ") + std::strerror(r.nErrno);
            return false; // the ring is torn down by the caller, which also reaps what is left
        }
        // Slot and result are copied before io_uring_cqe_seen, which gives the entry back to the
        // kernel for reuse.
        const uint32_t nSlot = static_cast<uint32_t>(io_uring_cqe_get_data64(pCqe));
        const int nRes = pCqe->res;
        io_uring_cqe_seen(&ring, pCqe);
        --nInFlight;
        // Only the first failure is recorded, so later ones cannot replace its position and error
        // number.
        if (nRes != int(params.nBlockBytes) && r.nErrno == 0) {
            r.nErrno = nRes < 0 ? -nRes : EIO;
            r.strError = std::string(test.bWrite ? "A random write" : "A random read") + " at byte " +
                         std::to_string(offsets[nSlot]) + " failed: " + std::strerror(r.nErrno);
            bRefill = false;
            continue;
        }
        ++nDone;
        tLast = clock.Now();
        if (control.StopRequested()) {
            r.bStopped = true;
            bRefill = false;
        }
        if (bRefill && tLast >= tEnd)
            bRefill = false;
        if (bRefill) {
            Submit(nSlot);
            io_uring_submit(&ring);
            ++nInFlight;
        }
    }
    if (r.nErrno || r.bStopped)
        return false;
    // Transfers that finish after tEnd count, and so does their time: 40032 completions, the last
    // at 10.008 s, give 4000 per second.
    dIops = double(nDone) / std::max(Seconds(tLast - t0), 1e-9);
    return true;
}

} // namespace

const char* RandomIoTestName(int nTest) {
    static const char* const kNames[RIO_TEST_COUNT] = {"Read QD1", "Read QD32", "Write QD1", "Write QD32"};
    return nTest >= 0 && nTest < RIO_TEST_COUNT ? kNames[nTest] : "";
}

void PlaceRandomIoArea(uint64_t nDiskBytes, uint64_t nWantedBytes, uint64_t& nOffset, uint64_t& nBytes) {
    constexpr uint64_t kAlign = 4 * kMiB;
    nBytes = std::min(nWantedBytes, nDiskBytes) / 4096 * 4096;
    nOffset = nDiskBytes / 2 / kAlign * kAlign;
    // Reached when the area is larger than the half behind the middle. With 256 MiB wanted on a
    // 300 MiB disk the start would be 148 MiB and the end 404 MiB, so the area moves back to start
    // at 44 MiB. This start is rounded to 4096 bytes only.
    if (nOffset + nBytes > nDiskBytes)
        nOffset = (nDiskBytes - nBytes) / 4096 * 4096;
}

RANDOM_IO_RESULT MeasureRandomIo(BlockDevice& dev, int nFd, uint64_t nAreaOffset, uint64_t nAreaBytes,
                                 const RANDOM_IO_PARAMS& params, CRunControl& control) {
    RANDOM_IO_RESULT r;
    r.nAreaOffset = nAreaOffset;
    r.nAreaBytes = nAreaBytes;
    // A partial block at the end of the area is left out. A block size of 0 gives no blocks and is
    // refused below like an area that is too small.
    const uint64_t nBlocks = params.nBlockBytes ? nAreaBytes / params.nBlockBytes : 0;
    if (nBlocks == 0) {
        r.strError = "The medium is too small for the random transfer test.";
        return r;
    }
    const uint32_t nDeep = std::max<uint32_t>(params.nQueueDepth, 1);

    // The bytes written are of no significance but not all zero, so no layer can skip them.
    std::vector<AlignedBuffer> slots;
    for (uint32_t k = 0; k < nDeep; ++k) {
        slots.emplace_back(params.nBlockBytes);
        for (uint32_t i = 0; i < params.nBlockBytes; ++i)
            slots.back().data()[i] = static_cast<uint8_t>(i * 131 + k * 7 + 1);
        if (params.nMarkSalt)
            MarkJournalSectors(slots.back().data(), params.nBlockBytes, params.nMarkSalt);
    }

    io_uring ring{};
    bool bRing = false;
    if (nFd >= 0) {
        int nInit = io_uring_queue_init(nDeep, &ring, 0);
        bRing = nInit == 0;
        if (!bRing)
            r.strNotice = std::string("io_uring is not available (") + std::strerror(-nInit) +
                          "): only one transfer at a time was measured.";
    } else {
        r.strNotice = "Only one transfer at a time can be measured on this medium.";
    }

    for (int nTest = 0; nTest < RIO_TEST_COUNT; ++nTest) {
        TEST_RUN test = kTests[nTest];
        // With a requested depth of 1 the deep tests also become single transfers, and then
        // RunSync can measure them without a ring.
        if (test.nDepth > 1)
            test.nDepth = nDeep;
        double dIops = 0.0;
        bool bOk = true;
        if (bRing)
            bOk = RunRing(ring, nFd, nAreaOffset, nBlocks, test, params, control, slots, dIops, r);
        else if (test.nDepth == 1)
            bOk = RunSync(dev, nAreaOffset, nBlocks, test.bWrite, params, control, slots[0].data(), dIops, r);
        else
            continue;
        // The failed or stopped test and those after it keep -1.0, which Measured reports as not
        // run.
        if (!bOk)
            break;
        r.dIops[nTest] = dIops;
    }
    if (bRing)
        io_uring_queue_exit(&ring);
    return r;
}
