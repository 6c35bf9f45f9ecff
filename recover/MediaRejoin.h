#pragma once

#include "recover/FoundImage.h"
#include "recover/JpegRejoin.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// One sample of an ISO base media file's track (a video frame, a run of audio), as its sample
// tables place it.
struct ISO_SAMPLE {
    uint64_t nOffset = 0; // in the file
    uint64_t nLength = 0;
    uint32_t nFormat = 0; // the track's sample entry type ('avc1', 'mp4v', 'mp4a', ...)
};

// A limit that keeps a hostile 'moov' cheap to read (24 bytes each).
constexpr size_t kMaxIsoSamples = 1u << 20;

// The samples of every track of the 'moov' box held in p..n (its header first), from the chunk
// offsets ('stco', 'co64'), the sample-to-chunk table ('stsc') and the sample sizes ('stsz'),
// sorted by offset. False when the tables are missing, inconsistent, or hold more than
// kMaxIsoSamples samples.
bool ReadIsoSamples(const uint8_t* p, size_t n, std::vector<ISO_SAMPLE>& samples);

// An MP4, MOV or 3GP file at byte nStart of the disk (a cluster start of grid) whose top-level
// boxes break where its 'moov' box should follow its 'mdat': looks for that 'moov' at the same
// place within a cluster, past up to nMaxGapBytes of whole clusters, and for where the second
// piece begins, from where the video samples' first bytes are what their format starts with (an
// H.264/H.265 sample's NAL lengths chain to its size; an MPEG-4 or H.263 one begins with its
// start code) and, where those leave a choice, from the cluster at which another file begins.
// Returns the two pieces when every video sample checks at its place; nothing otherwise.
std::vector<IMAGE_EXTENT> RejoinIsoMedia(uint64_t nStart, const CLUSTER_GRID& grid, const DiskReader& read,
                                         uint64_t nMaxGapBytes = 64ull << 20);
