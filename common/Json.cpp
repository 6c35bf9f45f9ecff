/*
 * Builds a JSON string literal byte by byte; c is unsigned so that UTF-8 bytes of 0x80 and up are
 * copied instead of testing below 0x20.
 */
#include "common/Json.h"

#include <cstdio>

std::string JsonString(const std::string& s) {
    std::string strOut = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            strOut += '\\';
            strOut += static_cast<char>(c);
        } else if (c < 0x20) {
            char sz[8];
            std::snprintf(sz, sizeof sz, "\\u%04x", c);
            strOut += sz;
        } else {
            strOut += static_cast<char>(c);
        }
    }
    return strOut + "\"";
}
