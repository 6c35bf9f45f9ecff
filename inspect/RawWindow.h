#pragma once

#include "common/Units.h"
#include "device/BlockDevice.h"

#include <cstdint>
#include <functional>
#include <string>

// The window of raw bytes the Inspect page shows: 1, 2 or 4 MiB at a whole-MiB position of the
// whole disk, moved in 512 KiB transfers (a multiple of every sector size, and a buffer that
// stays aligned for O_DIRECT).
constexpr uint64_t kRawChunkBytes = 0x80000;

// 1, 2 or 4 MiB for the buffer-size choices 0, 1 and 2; 0 for anything else.
uint64_t RawWindowBytes(int nBufferIndex);
// The byte offset of a MiB position, computed in 64 bits (positions beyond 2048 and 4096 MiB
// must not wrap).
inline uint64_t RawWindowOffset(uint64_t nPositionMB) {
    return nPositionMB * kMiB;
}

// Called before chunk k of n with k × 100 / n.
using RawProgressFn = std::function<void(int nPercent)>;

// Reads nBytes at nOffset into pBuffer (aligned for the device) in 512 KiB chunks, the last one
// possibly shorter. Every chunk is attempted; true only when every chunk moved all its bytes.
// pFirstFailure, when given, receives the first incomplete transfer.
bool ReadRawWindow(BlockDevice& device, uint64_t nOffset, uint8_t* pBuffer, uint64_t nBytes,
                   const RawProgressFn& fnProgress = {}, IoResult* pFirstFailure = nullptr);

enum class RawCommitResult {
    Written,
    ViewMismatch, // the view does not hold exactly one buffer's worth of bytes: nothing written
    WriteFailed,  // a chunk failed or was short, or the device did not flush
};

// Writes the bytes of the view back at nOffset in 512 KiB chunks. Only bytes that came from the
// view are ever written: a view that holds fewer (or more) bytes than the buffer is refused
// before anything is written. Every chunk is attempted, then the device is flushed.
RawCommitResult WriteRawWindow(BlockDevice& device, uint64_t nOffset, const uint8_t* pView,
                               uint64_t nViewBytes, uint64_t nBufferBytes,
                               const RawProgressFn& fnProgress = {}, IoResult* pFirstFailure = nullptr);

// Why a dump of strSource (a disk node or image) must not go to strPath, as a sentence; empty when
// it may. Only a plain file that is not the source itself may receive the bytes: a disk node would
// be overwritten without any of the questions a writing command asks, and a dump over its own
// image would empty the image before it is read. A symbolic link is refused too, since what it
// points to can change between this check and the write.
std::string DumpTargetRefusal(const std::string& strPath, const std::string& strSource);

// Creates (anew) a file with nBytes from pData, written in 512 KiB chunks with fnProgress called
// before each chunk with written × 100 / total, then synced. False (with the errno in nErrno)
// when the file cannot be created or a write or the sync fails; EINVAL, with nothing changed,
// when the name is not a plain file (a symbolic link is not followed).
bool DumpBytesToFile(const std::string& strPath, const uint8_t* pData, uint64_t nBytes,
                     const RawProgressFn& fnProgress, int& nErrno);
