/*
 * Decodes an SD card's registers from the text in sysfs. ReadCardRegisters finds the device
 * directory of the disk and hands the three register texts to DecodeCardRegisters, which parses
 * them one after another into the same CBits and cuts the fields out by bit number. Where no CID
 * could be decoded, the split attributes fill the same fields. The last two functions turn decoded
 * values into words for display.
 */
#include "device/CardRegisters.h"

#include "device/Sysfs.h"

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A register as its bits, most significant first, from the hex text sysfs writes.
class CBits {
  public:
    // nBits: the register's width; the text must hold exactly that many bits.
    bool Parse(const std::string& strHex, size_t nBits) {
        // One object serves several registers in turn, so the bits of the previous one must go
        // first.
        m_bits.clear();
        for (char c : strHex) {
            int n = -1;
            if (c >= '0' && c <= '9')
                n = c - '0';
            else if (c >= 'a' && c <= 'f')
                n = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F')
                n = c - 'A' + 10;
            else if (c == ' ' || c == '\n')
                continue;
            else
                return false;
            // The high bit of each digit goes in first: 'A' adds 1, 0, 1, 0, and m_bits[0] ends up
            // as the register's top bit.
            for (int b = 3; b >= 0; --b)
                m_bits.push_back(((n >> b) & 1) != 0);
        }
        // Field and Ascii do not check their range, so they may be used only after this returned
        // true for a width above the highest bit asked for.
        return m_bits.size() == nBits;
    }
    // Bits [nHigh:nLow] in the SD card's own register numbering (bit 0 is the last one).
    uint32_t Field(size_t nHigh, size_t nLow) const {
        uint32_t v = 0;
        const size_t nWidth = m_bits.size();
        // The comparison uses b before the decrement, so the loop visits nHigh down to nLow and
        // also ends properly at nLow 0. In a 128-bit register bit 127 is m_bits[0]. A field wider
        // than 32 bits would lose its top bits.
        for (size_t b = nHigh + 1; b-- > nLow;)
            v = (v << 1) | (m_bits[nWidth - 1 - b] ? 1u : 0u);
        return v;
    }
    std::string Ascii(size_t nHigh, size_t nLow) const {
        std::string s;
        // Each step takes the eight bits below b: for [119:104] first 119 to 112, then 111 to 104.
        // Bytes outside printable ASCII become '?', so the text can go straight to a terminal or a
        // page.
        for (size_t b = nHigh + 1; b >= nLow + 8; b -= 8) {
            char c = static_cast<char>(Field(b - 1, b - 8));
            s += (c >= 0x20 && c < 0x7F) ? c : '?';
        }
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    }

  private:
    std::vector<bool> m_bits;
};

uint32_t ParseNumber(const std::string& s) {
    // Base 0 reads "0x" text as hexadecimal and other digits as decimal, or as octal after a
    // leading 0. An empty attribute gives 0.
    return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 0));
}

} // namespace

CARD_REGISTERS DecodeCardRegisters(const std::string& strCid, const std::string& strScr,
                                   const std::string& strSsr) {
    CARD_REGISTERS r;
    CBits bits;
    if (bits.Parse(strCid, 128)) {
        r.bCid = true;
        r.nMakerId = bits.Field(127, 120);
        r.strOem = bits.Ascii(119, 104);
        r.strProduct = bits.Ascii(103, 64);
        r.nRevision = bits.Field(63, 56);
        r.nSerial = bits.Field(55, 24);
        // The field counts years from 2000: 0x18 is 2024.
        r.nYear = 2000 + bits.Field(19, 12);
        r.nMonth = bits.Field(11, 8);
    }
    if (bits.Parse(strScr, 64)) {
        r.bScr = true;
        r.nSdSpec = bits.Field(59, 56);
        r.nBusWidths = bits.Field(51, 48);
    }
    if (bits.Parse(strSsr, 512)) {
        r.bSsr = true;
        static const uint32_t kSpeedClass[] = {0, 2, 4, 6, 10};
        // The register holds a code, not the class: code 3 is class 6 and code 4 is class 10.
        // Codes past the table are reported as 0, like no class.
        const uint32_t nSpeed = bits.Field(447, 440);
        r.nSpeedClass = nSpeed < 5 ? kSpeedClass[nSpeed] : 0;
        r.nUhsGrade = bits.Field(399, 396);
        r.nVideoClass = bits.Field(391, 384);
        r.nAppClass = bits.Field(339, 336);
    }
    // The CID alone decides; an SCR or SSR without it does not make the card count as found here.
    r.bFound = r.bCid;
    return r;
}

CARD_REGISTERS ReadCardRegisters(const std::string& strDisk, const SYSTEM_ROOTS& roots) {
    const std::string strName = fs::path(strDisk).filename().string();
    fs::path block = fs::path(roots.strSys) / "class" / "block" / strName;
    std::error_code ec;
    // A partition's registers are its disk's.
    if (fs::exists(block / "partition", ec))
        block = fs::canonical(block, ec).parent_path();
    const fs::path dev = block / "device";
    CARD_REGISTERS r = DecodeCardRegisters(ReadSysfsValue(dev / "cid"), ReadSysfsValue(dev / "scr"),
                                           ReadSysfsValue(dev / "ssr"));
    if (!r.bCid) {
        const std::string strManfid = ReadSysfsValue(dev / "manfid");
        // Neither a CID nor a maker id: bFound stays false, though SCR and SSR parts that were
        // decoded are kept.
        if (strManfid.empty())
            return r;
        r.nMakerId = ParseNumber(strManfid);
        // The two characters are packed into one number, first one high: 0x5344 gives "SD".
        const uint32_t nOem = ParseNumber(ReadSysfsValue(dev / "oemid"));
        r.strOem = std::string{char(nOem >> 8), char(nOem & 0xFF)};
        r.strProduct = ReadSysfsValue(dev / "name");
        r.nRevision = ParseNumber(ReadSysfsValue(dev / "prv"));
        r.nSerial = ParseNumber(ReadSysfsValue(dev / "serial"));
        const std::string strDate = ReadSysfsValue(dev / "date"); // "MM/YYYY"
        // Text of another shape leaves month and year at 0.
        if (strDate.size() == 7 && strDate[2] == '/') {
            r.nMonth = static_cast<uint32_t>(std::strtoul(strDate.substr(0, 2).c_str(), nullptr, 10));
            r.nYear = static_cast<uint32_t>(std::strtoul(strDate.substr(3).c_str(), nullptr, 10));
        }
        // From here on the split attributes count as a CID, so callers need not know where the
        // fields came from.
        r.bCid = true;
    }
    r.bFound = true;
    return r;
}

std::string CardMakerName(uint32_t nMakerId) {
    switch (nMakerId) {
    case 0x01:
        return "Panasonic";
    case 0x02:
        return "Toshiba";
    case 0x03:
        return "SanDisk";
    case 0x1B:
        return "Samsung";
    case 0x1D:
        return "ADATA";
    case 0x27:
        return "Phison";
    case 0x28:
        return "Lexar";
    case 0x31:
        return "Silicon Power";
    case 0x41:
        return "Kingston";
    case 0x74:
        return "Transcend";
    case 0x76:
        return "Patriot";
    case 0x82:
        return "Sony";
    default:
        return {};
    }
}

std::string ClaimedClasses(const CARD_REGISTERS& regs) {
    // An SSR that was not decoded gives the same empty text as a card that claims nothing; bSsr
    // tells the two apart.
    if (!regs.bSsr)
        return {};
    std::string s;
    auto Add = [&s](const std::string& strClass) { s += (s.empty() ? "" : " ") + strClass; };
    if (regs.nSpeedClass)
        Add("C" + std::to_string(regs.nSpeedClass));
    if (regs.nUhsGrade)
        Add("U" + std::to_string(regs.nUhsGrade));
    if (regs.nVideoClass)
        Add("V" + std::to_string(regs.nVideoClass));
    if (regs.nAppClass)
        Add("A" + std::to_string(regs.nAppClass));
    return s;
}
