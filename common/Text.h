#pragma once

#include <string>

// s on one line: line breaks inside become single spaces, trailing ones go. Message boxes and the
// system's error texts break lines; the terminal and the log want one line per message.
std::string OneLine(const std::string& s);
