#include "device/BlockDevice.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace {
constexpr size_t kHugePage = 2u << 20;
} // namespace

AlignedBuffer::AlignedBuffer(size_t nBytes) : m_nSize(nBytes) {
    if (nBytes == 0)
        return;
    // Round the allocation up so a full last page can be handed to the kernel. A buffer of large
    // transfers lies in huge pages where the system lends them: a direct transfer pins every page
    // of its buffer first, and on fast media pinning 4 KiB pages is much of the time a request
    // takes.
    const size_t nAlign = nBytes >= kHugePage ? kHugePage : kAlignment;
    size_t nAlloc = (nBytes + nAlign - 1) / nAlign * nAlign;
    void* p = std::aligned_alloc(nAlign, nAlloc);
    if (!p)
        throw std::bad_alloc();
    if (nAlign == kHugePage)
        ::madvise(p, nAlloc, MADV_HUGEPAGE); // only advice: without it the buffer works the same
    std::memset(p, 0, nAlloc);
    m_pData.reset(static_cast<uint8_t*>(p));
}

void AlignedBuffer::FreeDeleter::operator()(uint8_t* p) const {
    std::free(p);
}
