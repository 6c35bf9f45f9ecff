#pragma once

#include "common/RunControl.h"
#include "device/BlockDevice.h"
#include "recover/CopyParams.h"

#include <cstdint>

// Bytes moved per step.
constexpr uint32_t kCopyStepBytes = 262144;

// Copies params.nSize bytes from the source at params.nOffset (any byte) into params.hDest,
// reading the whole sectors that hold them. 0 when every byte was read and written, -1
// otherwise: a read that fails or comes back short fails the copy rather than putting stale
// bytes in the file. Progress: nPercent is the share of the copy done (0..99) and nPosition the
// source offset of the step, both written before each step. A copy is one photo and always runs
// to its end (a half-written photo is worth less than the wait), so it reads no stop request:
// whoever runs a series of copies stops between them.
int CopyThreadProc(const CopyParams& params, BlockDevice& source, CRunControl& control);
