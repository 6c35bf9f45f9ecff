#pragma once

// The fuzz input as the disk a rejoin reads its pieces from: past its end, nothing.
#include "recover/JpegRejoin.h"

#include <algorithm>
#include <cstddef>
#include <vector>

inline DiskReader BytesAsDisk(const std::vector<uint8_t>& data) {
    return [&data](uint64_t nOffset, size_t nBytes, std::vector<uint8_t>& out) {
        if (nOffset >= data.size())
            return false;
        out.assign(data.begin() + static_cast<ptrdiff_t>(nOffset),
                   data.begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(data.size(), nOffset + nBytes)));
        return true;
    };
}
