#pragma once

#include <string>
#include <vector>

// A formatted camera card whose largest photos lie in pieces: on a FAT32 card (512-byte
// clusters unless shaped otherwise) (mkfs.fat, mtools; never mounted), files are copied in turn, every other
// one is deleted, and the photos copied next fill the holes from the card's start, each in 2 to 7 pieces with
// other photos or other files' clusters between; then the card is formatted. The photos are made with ffmpeg.
struct FRAGMENTED_CARD {
    std::string strImage;
    std::vector<std::string> fragmented; // the photos that lie in pieces
    std::vector<size_t> pieces;          // how many, for each
    std::vector<std::string> whole;      // the photos between them, in one piece each
    std::string strVideo;                // an MP4 (ffmpeg, MPEG-4 video) in two pieces, the last file
};

// The card's size and cluster size and the photos' sizes. The default is small, for tests.
struct FRAGMENTED_CARD_SHAPE {
    unsigned long long nImageBytes = 40ull << 20;
    unsigned nClusterBytes = 512;
    std::string strLargeSize = "1280x960"; // the photos that go in pieces
    std::string strSmallSize = "480x360";
};

// Empty on success, else why the card could not be made (a missing tool, typically).
std::string MakeFragmentedCard(const std::string& strDir, FRAGMENTED_CARD& card,
                               const FRAGMENTED_CARD_SHAPE& shape = {});
