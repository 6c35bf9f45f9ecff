#pragma once

#include <cstdint>
#include <string>

// s on one line: line breaks inside become single spaces, trailing ones go. Message boxes and the
// system's error texts break lines; the terminal and the log want one line per message.
std::string OneLine(const std::string& s);
// "64.0 MiB", "31.9 GiB": sizes as the verdict texts give them (MiB and GiB of 2^20 and 2^30).
std::string FormatCapacity(uint64_t nBytes);
// A disk's size as the pages and the command line name it: MB of 1048576 bytes with two
// decimals, "256.00 MB" for a 256 MiB card. Every place that states how big a disk is uses this
// (or, where a text spells the unit its own way, DiskSizeMB), so the window and the command line
// never give one card two sizes.
std::string FormatDiskSize(uint64_t nBytes);
// The number alone: "256.00".
std::string DiskSizeMB(uint64_t nBytes);
