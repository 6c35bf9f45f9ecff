#pragma once

#include <cstdint>
#include <string>

// s on one line: line breaks inside become single spaces, trailing ones go. Message boxes and the
// system's error texts break lines; the terminal and the log want one line per message.
std::string OneLine(const std::string& s);
// "64.0 MiB", "31.9 GiB": sizes as the verdict texts give them (MiB and GiB of 2^20 and 2^30).
std::string FormatCapacity(uint64_t nBytes);
