#include "recover/JpegRejoin.h"

#include "recover/JpegEntropy.h"
#include "recover/JpegWalk.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// True when the first nHead bytes of the image end inside entropy-coded data, where a file
// system would have cut it.
bool EndsInScanData(const uint8_t* p, size_t nHead) {
    JpegWalkState walk;
    size_t nConsumed = 0;
    return WalkJpeg(walk, p, nHead, nConsumed) == WALK_MORE && walk.eStep == JpegWalkState::Entropy &&
           walk.nPos == nHead;
}

// Length of the entropy-coded data in p..n up to and including the image's end marker, or 0
// when the structure breaks or no end marker comes.
uint64_t ScanDataToEnd(const uint8_t* p, size_t n) {
    JpegWalkState walk;
    walk.eStep = JpegWalkState::Entropy;
    walk.nPos = 0;
    size_t nConsumed = 0;
    return WalkJpeg(walk, p, n, nConsumed) == WALK_END ? walk.nImageLength : 0;
}

// Two pieces: a cluster end at or shortly before where decoding failed, and a cluster after it
// where the photo goes on, the first pair whose joined bytes walk to an end marker and decode
// whole. For photos the strict decoder cannot follow; each try decodes the whole photo.
std::vector<IMAGE_EXTENT> RejoinTwoPieces(uint64_t nStart, const uint8_t* pData, size_t nBytes,
                                          const JPEG_DECODE& decode, const CLUSTER_GRID& grid,
                                          const DiskReader& read, CRunControl& control,
                                          const REJOIN_LIMITS& limits) {
    const uint64_t cs = grid.nClusterBytes;
    const uint64_t nMaxGap = std::min<uint64_t>(limits.nMaxGapBytes, 4ull << 20);
    const uint64_t nBad = decode.nFirstBad;
    // Cluster ends after the image's first byte, up to where decoding failed, nearest first.
    std::vector<uint64_t> breaks;
    // The decoder reads a little ahead of what it has decoded, and it notices a wrong byte only
    // some way after it: the break may lie up to a cluster after where it complained.
    uint64_t nLast = nStart + std::min<uint64_t>(nBad + cs, nBytes);
    if (nLast < grid.nBase)
        return {};
    for (uint64_t b = grid.nBase + (nLast - grid.nBase) / cs * cs;
         b > nStart && breaks.size() < limits.nMaxBreakBack; b -= cs) {
        breaks.push_back(b);
        if (b < cs)
            break;
    }
    if (breaks.empty())
        return {};
    // One read covers every continuation tried: from the first cluster after the lowest break to
    // the largest gap past the highest, plus room for the rest of the photo.
    const uint64_t nFrom = breaks.back() + cs;
    const uint64_t nRest =
        std::min(limits.nMaxRestBytes,
                 limits.nMaxImageBytes - std::min<uint64_t>(limits.nMaxImageBytes, breaks.back() - nStart));
    const uint64_t nSpan = (breaks.front() - breaks.back()) + nMaxGap + nRest;
    std::vector<uint8_t> after;
    if (!read(nFrom, static_cast<size_t>(nSpan), after) || after.empty())
        return {};
    const auto tEnd = control.Clock().Now() + limits.tBudget;
    size_t nDecodes = 0;
    std::vector<uint8_t> joined;
    for (uint64_t b : breaks) {
        uint64_t nHead = b - nStart;
        if (!EndsInScanData(pData, static_cast<size_t>(nHead)))
            continue;
        for (uint64_t c = b + cs; c <= b + nMaxGap && c - nFrom < after.size(); c += cs) {
            if (control.StopRequested() || nDecodes >= limits.nMaxDecodes || control.Clock().Now() > tEnd)
                return {};
            const uint8_t* pTail = after.data() + (c - nFrom);
            size_t nTail = after.size() - static_cast<size_t>(c - nFrom);
            // The start of another photo is never this one's continuation.
            if (nTail >= 2 && pTail[0] == 0xFF && pTail[1] == 0xD8)
                continue;
            uint64_t nTailLength =
                ScanDataToEnd(pTail, std::min<size_t>(nTail, limits.nMaxImageBytes - nHead));
            if (nTailLength == 0)
                continue;
            joined.assign(pData, pData + nHead);
            joined.insert(joined.end(), pTail, pTail + nTailLength);
            ++nDecodes;
            if (DecodeJpeg(joined.data(), joined.size()).bWhole)
                return {{nStart, nHead}, {c, nTailLength}};
        }
    }
    return {};
}

// True when the bytes at p (n of them) begin a file of another kind a card holds, or another
// photo: a cluster that starts so is never a photo's continuation.
bool StartsAFile(const uint8_t* p, size_t n) {
    if (n < 8)
        return false;
    return (p[0] == 0xFF && p[1] == 0xD8 && p[2] == 0xFF) || std::memcmp(p, "\x89PNG", 4) == 0 ||
           std::memcmp(p + 4, "ftyp", 4) == 0 || std::memcmp(p, "RIFF", 4) == 0 ||
           std::memcmp(p, "II*\0", 4) == 0 || std::memcmp(p, "MM\0*", 4) == 0;
}

// True when the first bytes at p hold a run of one byte value no photo's coded data has: the
// zeros of an unused cluster, the fill of an erased one. Such data may decode without a fault.
bool HasRun(const uint8_t* p, size_t n) {
    constexpr size_t kRun = 16;
    size_t nSame = 1;
    for (size_t i = 1; i < std::min<size_t>(n, 512); ++i) {
        nSame = p[i] == p[i - 1] ? nSame + 1 : 1;
        if (nSame >= kRun)
            return true;
    }
    return false;
}

// Follows one baseline photo block by block through its pieces (see RejoinJpeg).
class CPieceFinder {
  public:
    CPieceFinder(uint64_t nStart, const uint8_t* pData, size_t nBytes, const CLUSTER_GRID& grid,
                 const DiskReader& read, CRunControl& control, const REJOIN_LIMITS& limits,
                 const ClaimedTest& isClaimed)
        : m_grid(grid), m_read(read), m_control(control), m_limits(limits), m_isClaimed(isClaimed),
          m_stream(pData, pData + nBytes) {
        m_pieces.push_back({nStart, 0});
        m_tEnd = control.Clock().Now() + limits.tBudget;
    }

    bool Start() {
        if (!ReadJpegFrame(m_stream.data(), m_stream.size(), m_frame) || m_frame.Mcus() == 0 ||
            m_frame.nMcusPerRow == 0)
            return false;
        m_marks.push_back(JpegScanStart(m_frame));
        // The carved bytes may already hold other files' clusters.
        m_nForeignAt = FirstForeign(0);
        return true;
    }

    std::vector<IMAGE_EXTENT> Run() {
        while (true) {
            if (Stopped())
                return {};
            JPEG_ENTROPY_STATE s = m_marks.back();
            const uint64_t nUsable = std::min<uint64_t>(m_stream.size(), m_nForeignAt);
            JPEG_BYTES bytes{0, m_stream.data(), static_cast<size_t>(nUsable), nullptr, 0};
            JPEG_MCU_DC dc;
            JPEG_STEP e = DecodeJpegMcu(m_frame, bytes, s, dc);
            if (e == STEP_MCU) {
                AddMcu(s, dc);
                continue;
            }
            if (e == STEP_END)
                return Finish(s.nPos + 2);
            if (e == STEP_DATA && nUsable == m_stream.size() && nUsable < m_nForeignAt) {
                if (!ReadMore())
                    return {};
                continue;
            }
            // A fault, or a cluster of another file: the piece ended before.
            uint64_t nTrouble = e == STEP_BAD ? std::min<uint64_t>(s.nPos, nUsable) : nUsable;
            if (m_pieces.size() >= m_limits.nMaxPieces || !Join(nTrouble))
                return {};
        }
    }

  private:
    struct BREAK {
        uint64_t nFile;     // where the piece ends, in the photo's bytes
        size_t nCheckpoint; // the last MCU that starts before it
    };

    bool Stopped() {
        return m_control.StopRequested() || m_nTrials > m_limits.nMaxTrials ||
               m_control.Clock().Now() > m_tEnd;
    }

    // Disk offset of a position of the photo's bytes inside its last piece.
    uint64_t DiskOf(uint64_t nFile) const { return m_pieces.back().nOffset + (nFile - m_nPieceFile); }
    uint64_t ClusterCeil(uint64_t nDisk) const {
        const uint64_t cs = m_grid.nClusterBytes;
        if (nDisk <= m_grid.nBase)
            return m_grid.nBase;
        return m_grid.nBase + (nDisk - m_grid.nBase + cs - 1) / cs * cs;
    }

    // The first position at or after nFrom (in the last piece) where a cluster of another file
    // begins; UINT64_MAX for none in the bytes held.
    uint64_t FirstForeign(uint64_t nFrom) const {
        const uint64_t cs = m_grid.nClusterBytes;
        for (uint64_t c = ClusterCeil(DiskOf(std::max(nFrom, m_nPieceFile + 1)));; c += cs) {
            uint64_t f = m_nPieceFile + (c - m_pieces.back().nOffset);
            if (f >= m_stream.size())
                return UINT64_MAX;
            const uint8_t* p = m_stream.data() + f;
            const size_t n = m_stream.size() - f;
            if ((m_isClaimed && m_isClaimed(c)) || StartsAFile(p, n) || HasRun(p, n))
                return f;
        }
    }

    // Appends the next bytes of the last piece from the disk.
    bool ReadMore() {
        const uint64_t nHave = m_stream.size();
        if (nHave >= m_limits.nMaxImageBytes)
            return false;
        const size_t nWant =
            static_cast<size_t>(std::min<uint64_t>(kStepBytes, m_limits.nMaxImageBytes - nHave));
        std::vector<uint8_t> more;
        if (!m_read(DiskOf(nHave), nWant, more) || more.empty())
            return false;
        m_stream.insert(m_stream.end(), more.begin(), more.end());
        m_nForeignAt = FirstForeign(nHave > 8 ? nHave - 8 : 0);
        return true;
    }

    // How far the DC values of an MCU lie from those of its neighbour above (or, in the first
    // row, before it).
    int32_t Jump(const JPEG_MCU_DC& dc, const JPEG_MCU_DC* pAbove, const JPEG_MCU_DC* pLeft) const {
        int32_t n = 0;
        for (int c = 0; c < m_frame.nComponents; ++c) {
            if (pAbove)
                n += std::abs(dc.top[size_t(c)] - pAbove->bottom[size_t(c)]);
            else if (pLeft)
                n += std::abs(dc.top[size_t(c)] + dc.bottom[size_t(c)] - pLeft->top[size_t(c)] -
                              pLeft->bottom[size_t(c)]) /
                     2;
        }
        return n;
    }
    const JPEG_MCU_DC* Above(uint64_t nMcu) const {
        return nMcu >= m_frame.nMcusPerRow ? &m_dc[static_cast<size_t>(nMcu - m_frame.nMcusPerRow)] : nullptr;
    }

    void AddMcu(const JPEG_ENTROPY_STATE& s, const JPEG_MCU_DC& dc) {
        const uint64_t i = m_dc.size();
        const JPEG_MCU_DC* pLeft = i ? &m_dc.back() : nullptr;
        int32_t nJump = Jump(dc, Above(i), pLeft);
        m_dc.push_back(dc);
        m_jumps.push_back(nJump);
        m_marks.push_back(s);
    }

    // The mean jump of the MCUs before nMcu: how much this photo's DC values vary.
    double Baseline(size_t nMcu) const {
        size_t nFrom = nMcu > kBaselineMcus ? nMcu - kBaselineMcus : 1;
        if (nFrom >= nMcu)
            return 0;
        double d = 0;
        for (size_t i = nFrom; i < nMcu; ++i)
            d += m_jumps[i];
        return d / double(nMcu - nFrom);
    }

    // Whether the photo goes on with the disk's bytes pAt..nAt (from a cluster start) after its
    // own bytes up to brk.nFile: the MCUs after the join decode without a fault, and their DC
    // values go on from those above them about as smoothly as the photo's did before
    // (dBaseline).
    bool Continues(const BREAK& brk, const uint8_t* pAt, size_t nAt, double dBaseline) {
        ++m_nTrials;
        JPEG_ENTROPY_STATE s = m_marks[brk.nCheckpoint];
        JPEG_BYTES bytes{s.nPos, m_stream.data() + s.nPos, static_cast<size_t>(brk.nFile - s.nPos), pAt, nAt};
        m_trial.clear();
        size_t nAfter = 0;
        int64_t nJumps = 0;
        const uint64_t nFirst = brk.nCheckpoint;
        while (true) {
            const uint64_t nBitAt = s.nBitPos();
            JPEG_MCU_DC dc;
            JPEG_STEP e = DecodeJpegMcu(m_frame, bytes, s, dc);
            if (e == STEP_BAD)
                return false;
            if (e == STEP_END)
                return nAfter == 0 || Smooth(nJumps, nAfter, dBaseline);
            if (e == STEP_DATA)
                return nAfter >= kMinTrialMcus && Smooth(nJumps, nAfter, dBaseline);
            const uint64_t i = nFirst + m_trial.size();
            const JPEG_MCU_DC* pAbove = nullptr;
            if (i >= m_frame.nMcusPerRow) {
                uint64_t a = i - m_frame.nMcusPerRow;
                pAbove =
                    a < nFirst ? &m_dc[static_cast<size_t>(a)] : &m_trial[static_cast<size_t>(a - nFirst)];
            }
            const JPEG_MCU_DC* pLeft =
                i == 0 ? nullptr : (m_trial.empty() ? &m_dc[static_cast<size_t>(i - 1)] : &m_trial.back());
            int32_t nJump = Jump(dc, pAbove, pLeft);
            m_trial.push_back(dc);
            if (nBitAt / 8 >= brk.nFile) {
                nJumps += nJump;
                if (++nAfter >= kTrialMcus)
                    return Smooth(nJumps, nAfter, dBaseline);
            }
        }
    }

    // DC values after a join that go on as smoothly as the photo's before it.
    static bool Smooth(int64_t nJumps, size_t nAfter, double dBaseline) {
        return double(nJumps) / double(nAfter) <= 4 * dBaseline + 16;
    }

    // The photo's data broke at about nTrouble (in its bytes): finds the end of the piece and
    // where the next piece begins, and goes on from there.
    bool Join(uint64_t nTrouble) {
        const uint64_t cs = m_grid.nClusterBytes;
        // Cluster ends of the last piece at or before the trouble, latest first, each with the
        // last MCU that starts before it.
        std::vector<BREAK> breaks;
        const uint64_t nLow = std::max<uint64_t>(m_nPieceFile + 1, m_frame.nScanAt + 1);
        uint64_t nDisk = DiskOf(std::min<uint64_t>(nTrouble, m_stream.size()));
        uint64_t b = nDisk < m_grid.nBase ? 0 : m_grid.nBase + (nDisk - m_grid.nBase) / cs * cs;
        for (; b > m_pieces.back().nOffset && breaks.size() < m_limits.nMaxBreakBack; b -= cs) {
            uint64_t f = m_nPieceFile + (b - m_pieces.back().nOffset);
            if (f < nLow || nTrouble - std::min(nTrouble, f) > m_limits.nMaxBackBytes)
                break;
            // Marks are in the order of their positions.
            auto it = std::upper_bound(m_marks.begin(), m_marks.end(), f,
                                       [](uint64_t n, const JPEG_ENTROPY_STATE& s) { return n < s.nPos; });
            if (it == m_marks.begin())
                break;
            breaks.push_back({f, static_cast<size_t>(std::prev(it) - m_marks.begin())});
            if (b < cs)
                break;
        }
        if (breaks.empty())
            return false;
        // The bytes that may continue the photo: from the cluster after the latest break on.
        const uint64_t nFrom = DiskOf(breaks.front().nFile) + cs;
        std::vector<uint8_t> after;
        const uint64_t nBytesPerMcu =
            std::max<uint64_t>(1, (m_marks[breaks.back().nCheckpoint].nPos - m_frame.nScanAt) /
                                      std::max<size_t>(1, breaks.back().nCheckpoint));
        const size_t nWindow =
            static_cast<size_t>(std::clamp<uint64_t>(nBytesPerMcu * (kTrialMcus + 8), 4096, 256u << 10));
        std::vector<double> baselines;
        for (const BREAK& brk : breaks)
            baselines.push_back(Baseline(brk.nCheckpoint));
        uint64_t nAfterAt = nFrom; // disk offset of after[0]
        for (uint64_t c = nFrom; c - nFrom <= m_limits.nMaxGapBytes; c += cs) {
            if (Stopped())
                return false;
            // The gap is read once, in large steps; what lies behind is let go.
            if (c - nAfterAt + nWindow > after.size()) {
                if (c - nAfterAt > kStepBytes) {
                    const size_t nDrop = static_cast<size_t>(c - nAfterAt) / kStepBytes * kStepBytes;
                    after.erase(after.begin(), after.begin() + static_cast<ptrdiff_t>(nDrop));
                    nAfterAt += nDrop;
                }
                std::vector<uint8_t> more;
                if (m_read(nAfterAt + after.size(), kStepBytes, more) && !more.empty())
                    after.insert(after.end(), more.begin(), more.end());
                if (c - nAfterAt >= after.size())
                    return false;
            }
            const uint8_t* pAt = after.data() + (c - nAfterAt);
            const size_t nAt = std::min<size_t>(nWindow, after.size() - static_cast<size_t>(c - nAfterAt));
            if (StartsAFile(pAt, nAt) || HasRun(pAt, nAt) || (m_isClaimed && m_isClaimed(c)))
                continue;
            for (size_t k = 0; k < breaks.size(); ++k) {
                if (!Continues(breaks[k], pAt, nAt, baselines[k]))
                    continue;
                JoinAt(breaks[k], c);
                return true;
            }
        }
        return false;
    }

    void JoinAt(const BREAK& brk, uint64_t c) {
        m_pieces.back().nLength = brk.nFile - m_nPieceFile;
        m_stream.resize(static_cast<size_t>(brk.nFile));
        m_pieces.push_back({c, 0});
        m_nPieceFile = brk.nFile;
        m_marks.resize(brk.nCheckpoint + 1);
        m_dc.resize(brk.nCheckpoint);
        m_jumps.resize(brk.nCheckpoint);
        m_nForeignAt = UINT64_MAX;
    }

    std::vector<IMAGE_EXTENT> Finish(uint64_t nEnd) {
        if (nEnd > m_stream.size())
            return {};
        m_pieces.back().nLength = nEnd - m_nPieceFile;
        if (!DecodeJpeg(m_stream.data(), static_cast<size_t>(nEnd)).bWhole)
            return {};
        return m_pieces;
    }

    static constexpr size_t kStepBytes = 1u << 20;
    static constexpr size_t kBaselineMcus = 256;
    static constexpr size_t kTrialMcus = 48;
    static constexpr size_t kMinTrialMcus = 6;

    const CLUSTER_GRID& m_grid;
    const DiskReader& m_read;
    CRunControl& m_control;
    const REJOIN_LIMITS& m_limits;
    const ClaimedTest& m_isClaimed;
    std::chrono::steady_clock::time_point m_tEnd;
    std::vector<uint8_t> m_stream;      // the photo's bytes as pieced together so far
    std::vector<IMAGE_EXTENT> m_pieces; // the last one's length is open
    uint64_t m_nPieceFile = 0;          // where the last piece begins in the photo's bytes
    uint64_t m_nForeignAt = UINT64_MAX; // the first cluster of another file in the last piece
    JPEG_FRAME m_frame;
    std::vector<JPEG_ENTROPY_STATE> m_marks; // the state before each MCU decoded, and after the last
    std::vector<JPEG_MCU_DC> m_dc;           // each MCU's DC values
    std::vector<int32_t> m_jumps;            // each MCU's jump from its neighbours
    std::vector<JPEG_MCU_DC> m_trial;        // the MCUs of the continuation being tried
    size_t m_nTrials = 0;
};

} // namespace

std::vector<IMAGE_EXTENT> RejoinJpeg(uint64_t nStart, const uint8_t* pData, size_t nBytes,
                                     const JPEG_DECODE& decode, const CLUSTER_GRID& grid,
                                     const DiskReader& read, CRunControl& control,
                                     const REJOIN_LIMITS& limits, const ClaimedTest& isClaimed) {
    if (grid.nClusterBytes == 0 || nBytes < 4 || nBytes > limits.nMaxImageBytes || decode.bWhole ||
        !decode.bHeaderRead)
        return {};
    CPieceFinder finder(nStart, pData, nBytes, grid, read, control, limits, isClaimed);
    if (finder.Start())
        return finder.Run();
    return RejoinTwoPieces(nStart, pData, nBytes, decode, grid, read, control, limits);
}
