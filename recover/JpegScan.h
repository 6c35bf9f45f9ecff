#pragma once

#include "common/RunControl.h"
#include "device/BlockDevice.h"
#include "recover/CScanReceiver.h"
#include "recover/ScanParams.h"

#include <cstdint>

// Sectors per chunk read by the scan.
constexpr uint32_t kScanChunkSectors = 1024;

// Threads that check finds beside the scan: one per processor, from 2 to 8.
unsigned ScanCheckThreads();

// True when the sector starting at pSector begins with the signature of params (its first
// nSignatureBits bits).
bool MatchesSignature(const ScanParams& params, const uint8_t* pSector, uint32_t nSectorBytes);

// With params.bFileSystemFirst, first reports the files of the types in params.nTypes that the
// card's FAT or exFAT directories list (live or deleted) under their own names. Then reads the whole device
// in chunks of 1024 of its sectors and reports every find of the types in params.nTypes that starts at a
// sector boundary (at any byte with params.bDeep) outside the photos already listed: JPEGs (FF D8 FF and
// header segments that lead to scan data) by their walk, named from their Exif data with
// params.bNameFromExif, other kinds sized by their own structure. Every find is checked on a
// worker thread (decoded, or parsed to its end). The bytes inside a find are searched as well,
// but for a JPEG's header segments and a file whose parse followed it whole: a find inside one
// that checks whole is part of it and not reported; inside one that does not, it is reported,
// and when it checks whole the outer find's check cuts it where the inner one begins (nCutAt).
// A deep find off a sector start is reported only once its check finds it complete, unless
// params.bKeepDamaged. Finds are reported in the order of their starts, each once this is
// settled, and each check after its find; with params.bRejoinFragments the check of a carved
// JPEG that stops decoding pieces it together with its continuations where they are found, and
// a carved MP4, MOV or 3GP whose boxes break after its media data is joined with the piece that
// holds its index (RejoinIsoMedia) before it is told. Ends
// with exactly one OnScanFinished or OnScanAborted (a stop request on control, seen before each
// chunk, or a chunk that could not be read; the finds reported so far stay valid, and those
// still being settled are reported with what is known). Progress: nPercent is the share of the
// disk scanned (0..99) and nPosition the byte offset of the chunk, both written before the chunk
// is searched. Returns 0.
int ScanThreadProc(const ScanParams& params, BlockDevice& device, CScanReceiver& receiver,
                   CRunControl& control);
