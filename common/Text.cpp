/*
 * Flattens messages to one line and prints byte counts in binary units, with the disk size built
 * on the bare number so that both forms agree.
 */
#include "common/Text.h"

#include <cstdio>

std::string OneLine(const std::string& s) {
    std::string r;
    for (char c : s) {
        // A break adds a space only after a character that is not one, so "\na\r\nb" becomes "a
        // b". Spaces already in the text are copied, except at the end.
        if (c != '\n' && c != '\r')
            r += c;
        else if (!r.empty() && r.back() != ' ')
            r += ' ';
    }
    while (!r.empty() && r.back() == ' ')
        r.pop_back();
    return r;
}

std::string FormatCapacity(uint64_t nBytes) {
    char sz[48];
    if (nBytes >= (uint64_t(1) << 30))
        std::snprintf(sz, sizeof sz, "%.1f GiB", double(nBytes) / double(uint64_t(1) << 30));
    else
        std::snprintf(sz, sizeof sz, "%.1f MiB", double(nBytes) / double(uint64_t(1) << 20));
    return sz;
}

std::string DiskSizeMB(uint64_t nBytes) {
    char sz[48];
    std::snprintf(sz, sizeof sz, "%.2f", double(nBytes) / double(uint64_t(1) << 20));
    return sz;
}

std::string FormatDiskSize(uint64_t nBytes) {
    return DiskSizeMB(nBytes) + " MB";
}
