#include "tests/recover/FragmentedCard.h"

#include "tests/support/TestUtil.h"

#include <filesystem>
#include <fstream>
#include <random>

namespace {

constexpr size_t kFragmented = 10;
constexpr size_t kWhole = 10;

bool WriteNoise(const std::string& strPath, uint64_t nBytes, std::mt19937& random) {
    std::string s(static_cast<size_t>(nBytes), '\0');
    for (char& c : s)
        c = static_cast<char>(random() & 0xFF);
    std::ofstream out(strPath, std::ios::binary);
    out << s;
    return bool(out);
}

std::string Name(const char* szPrefix, size_t n, const char* szExt) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%s%03zu.%s", szPrefix, n, szExt);
    return sz;
}

} // namespace

std::string MakeFragmentedCard(const std::string& strDir, FRAGMENTED_CARD& card,
                               const FRAGMENTED_CARD_SHAPE& shape) {
    const uint64_t kClusterBytes = shape.nClusterBytes;
    const std::string strSectors = std::to_string(shape.nClusterBytes / 512);
    for (const char* szTool : {"mkfs.fat", "mcopy", "mdel", "ffmpeg", "sha256sum"})
        if (RunCommand({"sh", "-c", std::string("command -v ") + szTool}) != 0)
            return std::string(szTool) + " is not installed (dosfstools, mtools, ffmpeg, coreutils)";
    card = {};
    // Ten large photos of a moving, noisy test picture and ten small ones of another.
    if (RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=s=" + shape.strLargeSize + ":r=1,noise=alls=14:allf=t+u,hue=H=t*0.7",
                    "-frames:v", std::to_string(kFragmented), "-q:v", "3", strDir + "/L%03d.jpg"}) != 0 ||
        RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "mandelbrot=s=" + shape.strSmallSize + ":r=1,noise=alls=8:allf=t+u", "-frames:v",
                    std::to_string(kWhole), "-q:v", "4", strDir + "/K%03d.jpg"}) != 0)
        return "ffmpeg failed";
    card.strVideo = strDir + "/clip.mp4";
    if (RunCommand({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=duration=3:size=320x240:rate=25", "-c:v", "mpeg4", "-q:v", "3",
                    card.strVideo}) != 0)
        return "ffmpeg failed";
    for (size_t i = 1; i <= kFragmented; ++i)
        card.fragmented.push_back(strDir + "/" + Name("L", i, "jpg"));
    for (size_t i = 1; i <= kWhole; ++i)
        card.whole.push_back(strDir + "/" + Name("K", i, "jpg"));

    // Holes cut so that photo j fills 2 + j % 6 of them exactly; between two holes a small
    // photo (every fifth gap) or a file of 1 to 6 clusters of noise.
    std::mt19937 random(7);
    std::vector<std::string> first, holes;
    size_t nGap = 0, nWhole = 0;
    std::vector<std::string> split = card.fragmented;
    split.push_back(card.strVideo);
    for (size_t j = 0; j < split.size(); ++j) {
        const size_t nPieces = j < card.fragmented.size() ? 2 + j % 6 : 2;
        if (j < card.fragmented.size())
            card.pieces.push_back(nPieces);
        const uint64_t nClusters = (std::filesystem::file_size(split[j]) + kClusterBytes - 1) / kClusterBytes;
        for (size_t k = 0; k < nPieces; ++k) {
            uint64_t nHole = nClusters / nPieces + (k + 1 == nPieces ? nClusters % nPieces : 0);
            std::string strHole = strDir + "/" + Name("D", holes.size(), "bin");
            if (!WriteNoise(strHole, nHole * kClusterBytes, random))
                return "cannot write " + strHole;
            first.push_back(strHole);
            holes.push_back("::/" + Name("D", holes.size(), "bin"));
            // The video's pieces have a photo between them, as on a camera's card.
            const bool bPhoto = nGap % 5 == 0 || j == card.fragmented.size();
            if (bPhoto && nWhole < card.whole.size()) {
                first.push_back(card.whole[nWhole++]);
            } else {
                std::string strGap = strDir + "/" + Name("G", nGap, "bin");
                if (!WriteNoise(strGap, (1 + random() % 6) * kClusterBytes, random))
                    return "cannot write " + strGap;
                first.push_back(strGap);
            }
            ++nGap;
        }
    }
    // The small photos no gap took go after the rest.
    for (; nWhole < card.whole.size(); ++nWhole)
        first.push_back(card.whole[nWhole]);

    card.strImage = strDir + "/card.img";
    if (!MakeSparseFile(card.strImage, shape.nImageBytes))
        return "cannot create the image file";
    std::vector<std::string> copy = {"mcopy", "-i", card.strImage};
    std::vector<std::string> del = {"mdel", "-i", card.strImage};
    if (RunCommand({"mkfs.fat", "-F", "32", "-s", strSectors, "-n", "CARD", card.strImage}) != 0)
        return "mkfs.fat failed";
    copy.insert(copy.end(), first.begin(), first.end());
    copy.push_back("::/");
    del.insert(del.end(), holes.begin(), holes.end());
    if (RunCommand(copy) != 0 || RunCommand(del) != 0)
        return "mcopy or mdel failed";
    {
        // The FSInfo sector's hint of the next free cluster, made unknown: the allocator then
        // looks from the card's start and fills the holes first, as a camera does.
        std::fstream img(card.strImage, std::ios::in | std::ios::out | std::ios::binary);
        img.seekp(512 + 492);
        img.write("\xFF\xFF\xFF\xFF", 4);
        if (!img)
            return "cannot write the FSInfo sector";
    }
    copy = {"mcopy", "-i", card.strImage};
    copy.insert(copy.end(), split.begin(), split.end());
    copy.push_back("::/");
    if (RunCommand(copy) != 0)
        return "mcopy failed";
    // Formatted: no directory is left to tell where anything lies.
    if (RunCommand({"mkfs.fat", "-F", "32", "-s", strSectors, "-n", "CARD", card.strImage}) != 0)
        return "mkfs.fat failed";
    return {};
}
