#pragma once

#include <cstdint>
#include <string>

// Why a device of nBytes cannot be tested, as a sentence naming it strName: it does not hold one
// whole sector, so there is nothing any test could write, read back or compare (and every count
// of sectors, blocks or tracks would be 0). Empty when it holds at least one sector.
std::string TooSmallToTestText(const std::string& strName, uint64_t nBytes, uint32_t nSectorSize);

// The same for a disk node or image, measured through a read-only open; empty also when it cannot
// be opened (the caller's own open then says why).
std::string DiskTooSmallToTestText(const std::string& strPath);
