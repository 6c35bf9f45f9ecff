#include "device/BlockDevice.h"

#include <cstdlib>
#include <cstring>
#include <new>

AlignedBuffer::AlignedBuffer(size_t nBytes) : m_nSize(nBytes) {
    if (nBytes == 0)
        return;
    // Round the allocation up so a full last page can be handed to the kernel.
    size_t nAlloc = (nBytes + kAlignment - 1) / kAlignment * kAlignment;
    void* p = std::aligned_alloc(kAlignment, nAlloc);
    if (!p)
        throw std::bad_alloc();
    std::memset(p, 0, nAlloc);
    m_pData.reset(static_cast<uint8_t*>(p));
}

void AlignedBuffer::FreeDeleter::operator()(uint8_t* p) const {
    std::free(p);
}
