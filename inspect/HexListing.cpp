/*
 * Builds the text form of a byte buffer in one string. FormatHexListing settles a single address
 * width for the whole listing first, then appends each row's address, hex digits and characters.
 */
#include "inspect/HexListing.h"

#include <algorithm>

namespace {

const char kDigits[] = "0123456789ABCDEF";

void AppendHex(std::string& str, uint64_t nValue, unsigned nDigits) {
    for (unsigned i = nDigits; i-- > 0;)
        str += kDigits[(nValue >> (4 * i)) & 0xF];
}

// Counts digits without leading zeros, at least 1 for the value 0. The limit of 16 also keeps the
// shift below 64 bits, beyond which it would be undefined.
unsigned DigitsFor(uint64_t nValue) {
    unsigned n = 1;
    while (n < 16 && (nValue >> (4 * n)) != 0)
        ++n;
    return n;
}

} // namespace

std::string FormatHexListing(const uint8_t* pData, size_t nBytes, uint64_t nBaseAddress,
                             unsigned nBytesPerRow, unsigned nAddressDigits) {
    std::string strOut;
    if (!pData || nBytes == 0)
        return strOut;
    nBytesPerRow = std::max(1u, nBytesPerRow);
    // The last row has the highest address, so its width fits all rows: 20 bytes at FFFFFFF8h in
    // rows of 16 end with row 100000008h, and both rows get nine digits.
    const uint64_t nLastRow = nBaseAddress + (nBytes - 1) / nBytesPerRow * nBytesPerRow;
    const unsigned nDigits = std::max(nAddressDigits, DigitsFor(nLastRow));
    const size_t nRows = (nBytes + nBytesPerRow - 1) / nBytesPerRow;
    strOut.reserve(nRows * (nDigits + 4 + 4 * nBytesPerRow + 1));
    for (size_t nRow = 0; nRow < nRows; ++nRow) {
        const size_t nFirst = nRow * nBytesPerRow;
        const size_t nCount = std::min<size_t>(nBytesPerRow, nBytes - nFirst);
        AppendHex(strOut, nBaseAddress + nFirst, nDigits);
        strOut += "  ";
        for (unsigned i = 0; i < nBytesPerRow; ++i) {
            if (i > 0)
                strOut += ' ';
            if (i < nCount)
                AppendHex(strOut, pData[nFirst + i], 2);
            else
                strOut += "  ";
        }
        strOut += "  ";
        for (size_t i = 0; i < nCount; ++i)
            strOut += HexListingChar(pData[nFirst + i]);
        strOut += '\n';
    }
    return strOut;
}
