#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The hex view's layout as text: per row the address (upper-case hexadecimal, at least
// nAddressDigits digits, more when the addresses need them), the row's bytes as two upper-case
// digits separated by one blank, and the characters (printable ASCII as is, all else '.'),
// columns separated by two blanks and rows ended by '\n'. A short last row is padded so its
// characters line up with the rows above. nBaseAddress is the address of the first byte.
std::string FormatHexListing(const uint8_t* pData, size_t nBytes, uint64_t nBaseAddress,
                             unsigned nBytesPerRow = 16, unsigned nAddressDigits = 8);

// The character the character column shows for a byte.
inline char HexListingChar(uint8_t b) {
    return b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.';
}
