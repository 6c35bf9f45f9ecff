#pragma once

#include <filesystem>
#include <string>
#include <sys/types.h>

// First line of a sysfs attribute, trimmed of blanks; empty when it cannot be read.
std::string ReadSysfsValue(const std::filesystem::path& p);
// "major:minor", as sysfs "dev" files and mountinfo write device numbers.
bool ParseDevNumber(const std::string& s, dev_t& nOut);
