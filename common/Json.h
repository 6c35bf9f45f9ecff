#pragma once

#include <string>

// s as a JSON string literal, quotes included; control characters escaped, other bytes as they
// are (drive ids and texts are UTF-8).
std::string JsonString(const std::string& s);
