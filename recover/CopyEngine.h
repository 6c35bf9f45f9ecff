#pragma once

#include "device/BlockDevice.h"
#include "recover/CopyParams.h"

#include <atomic>
#include <cstdint>

// Share of the current copy done (0..99), written before each step.
extern std::atomic<int> g_nCopyPercent;

// Bytes moved per step.
constexpr uint32_t kCopyStepBytes = 262144;

// Copies params.nSize bytes from the source at params.nOffset into params.hDest, reading whole
// sectors of the source. 0 when every byte was read and written, -1 otherwise: a read that
// fails or comes back short fails the copy rather than putting stale bytes in the file.
int CopyThreadProc(const CopyParams& params, BlockDevice& source);
