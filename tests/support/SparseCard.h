#pragma once

#include "device/BlockDevice.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

// A card of any claimed size that stores only what was written, in 1 MiB pieces; past nReal it
// wraps (offsets taken modulo nReal) or drops writes and reads zeros (limbo). Lets a test or a
// benchmark put a fake of terabytes in memory, at the cost of the pieces written.
class CSparseCard : public BlockDevice {
  public:
    enum Beyond { Wrap, Limbo };
    CSparseCard(uint64_t nClaimed, uint64_t nReal, Beyond e)
        : m_nClaimed(nClaimed), m_nReal(nReal), m_eBeyond(e) {}
    uint64_t Size() const override { return m_nClaimed; }
    uint32_t SectorSize() const override { return 512; }
    int Flush() override { return 0; }
    IoResult Read(uint64_t nOffset, void* p, uint64_t n) override {
        auto* pb = static_cast<uint8_t*>(p);
        for (uint64_t i = 0; i < n;) {
            uint64_t nAt = nOffset + i;
            if (m_eBeyond == Limbo && nAt >= m_nReal) {
                std::memset(pb + i, 0, n - i);
                break;
            }
            uint64_t nPhys = nAt % m_nReal,
                     nRun = std::min({n - i, kPiece - nPhys % kPiece, m_nReal - nPhys});
            auto it = m_pieces.find(nPhys / kPiece);
            if (it == m_pieces.end())
                std::memset(pb + i, 0, nRun);
            else
                std::memcpy(pb + i, it->second.data() + nPhys % kPiece, nRun);
            i += nRun;
        }
        return {n, 0};
    }
    IoResult Write(uint64_t nOffset, const void* p, uint64_t n) override {
        const auto* pb = static_cast<const uint8_t*>(p);
        for (uint64_t i = 0; i < n;) {
            uint64_t nAt = nOffset + i;
            if (m_eBeyond == Limbo && nAt >= m_nReal)
                break; // dropped
            uint64_t nPhys = nAt % m_nReal,
                     nRun = std::min({n - i, kPiece - nPhys % kPiece, m_nReal - nPhys});
            auto& v = m_pieces[nPhys / kPiece];
            v.resize(kPiece);
            std::memcpy(v.data() + nPhys % kPiece, pb + i, nRun);
            i += nRun;
        }
        m_nWritten += n;
        return {n, 0};
    }
    uint64_t Written() const { return m_nWritten; }

  private:
    static constexpr uint64_t kPiece = 1ull << 20;
    uint64_t m_nClaimed, m_nReal;
    Beyond m_eBeyond;
    uint64_t m_nWritten = 0;
    std::unordered_map<uint64_t, std::vector<uint8_t>> m_pieces;
};
