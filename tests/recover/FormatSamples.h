#pragma once

#include "recover/FindTypes.h"

#include <string>
#include <vector>

// A sample file of one recovered kind, made at test time by a tool Debian ships.
struct FORMAT_SAMPLE {
    FIND_TYPE eType;
    std::string strPath;
};

// Makes one sample of every kind the tools can make (PNG, TIFF, DNG, NEF with ffmpeg and
// tiffset; MP4, MOV, 3GP, AVI and a CR3-branded box file with ffmpeg; HEIC with heif-enc from
// a JPEG fixture), plus a RAF built around a fixture JPEG. Empty on success, else the reason
// (a missing tool).
std::string MakeFormatSamples(const std::string& strDir, std::vector<FORMAT_SAMPLE>& samples);
