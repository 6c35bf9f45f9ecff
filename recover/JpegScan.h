#pragma once

#include "device/BlockDevice.h"
#include "recover/CScanReceiver.h"
#include "recover/ScanParams.h"

#include <atomic>
#include <cstdint>

// Share of the disk scanned (0..99), written by the scan before each chunk.
extern std::atomic<int> g_nScanPercent;
// 1 asks the running scan to stop before its next chunk; the recovery loop honours it too.
extern std::atomic<int> g_bStopScan;

// Sectors per chunk read by the scan.
constexpr uint32_t kScanChunkSectors = 1024;

// True when the sector starting at pSector begins with the signature of params (its first
// nSignatureBits bits).
bool MatchesSignature(const ScanParams& params, const uint8_t* pSector, uint32_t nSectorBytes);

// Reads the whole device in chunks of 1024 of its sectors and reports every JPEG image that
// starts at a sector boundary. Ends with exactly one OnScanFinished or OnScanAborted (stop
// request, or a chunk that could not be read; the finds reported so far stay valid).
// Returns 0.
int ScanThreadProc(const ScanParams& params, BlockDevice& device, CScanReceiver& receiver);
