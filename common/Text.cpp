#include "common/Text.h"

std::string OneLine(const std::string& s) {
    std::string r;
    for (char c : s) {
        if (c != '\n' && c != '\r')
            r += c;
        else if (!r.empty() && r.back() != ' ')
            r += ' ';
    }
    while (!r.empty() && r.back() == ' ')
        r.pop_back();
    return r;
}
