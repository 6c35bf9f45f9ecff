/*
 * Builds a FAT16 card image with command-line tools: photos are gathered on the host, copied into
 * the image in one go, and then deleted again except for the last. Each step needs the one before
 * it, and the first failure ends the work with its reason as the returned text.
 */
#include "tests/recover/FatCard.h"

#include "tests/recover/JpegFixtures.h"
#include "tests/support/TestUtil.h"

#include <fstream>

static bool WriteFile(const std::string& strPath, const Bytes& data) {
    std::ofstream out(strPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return bool(out);
}

std::string MakeFatCardWithDeletedPhotos(const std::string& strDir, FAT_CARD& card) {
    for (const char* szTool : {"mkfs.fat", "mcopy", "mdel", "sha256sum"})
        if (RunCommand({"sh", "-c", std::string("command -v ") + szTool}) != 0)
            return std::string(szTool) + " is not installed (dosfstools, mtools, coreutils)";
    // Drops what an earlier call left; when a tool is missing, the caller's card stays untouched.
    card = {};
    for (const auto& strName : FixtureNames())
        card.originals.push_back(FixturePath(strName));
    std::string strExif = strDir + "/exif-thumb.jpg";
    std::string strBig = strDir + "/big.jpg"; // more than one 256 KiB copy step
    if (!WriteFile(strExif, WithExifThumbnail(LoadFixture("photo-400x300.jpg"),
                                              LoadFixture("progressive-120x90.jpg"))) ||
        !WriteFile(strBig, MakeSyntheticJpeg(700000, 9, 5000)))
        return "cannot write photo files";
    card.originals.push_back(strExif);
    card.originals.push_back(strBig);

    card.strImage = strDir + "/card.img";
    if (!MakeSparseFile(card.strImage, 48ull << 20))
        return "cannot create the image file";
    // The mtools suffix for a file system inside an image. It must match the mkfs.fat offset
    // below, which counts 512-byte sectors: 2048 * 512 is 1 MiB.
    std::string strFs = card.strImage + "@@1M";
    if (RunCommand({"mkfs.fat", "--offset", "2048", "-F", "16", "-n", "CARD", card.strImage}) != 0)
        return "mkfs.fat failed";
    if (RunCommand({"mmd", "-i", strFs, "::/DCIM"}) != 0)
        return "mmd failed";
    std::vector<std::string> copy = {"mcopy", "-i", strFs};
    copy.insert(copy.end(), card.originals.begin(), card.originals.end());
    copy.push_back("::/DCIM/");
    if (RunCommand(copy) != 0)
        return "mcopy failed";
    // Delete all but one: recovery must not depend on the directory entries.
    std::vector<std::string> del = {"mdel", "-i", strFs};
    // Stops one short, so the last original, big.jpg, stays live on the card.
    for (size_t i = 0; i + 1 < card.originals.size(); ++i)
        del.push_back("::/DCIM/" + card.originals[i].substr(card.originals[i].rfind('/') + 1));
    if (RunCommand(del) != 0)
        return "mdel failed";
    return {};
}

std::string Sha256Of(const std::string& strPath) {
    std::string strOut;
    if (RunCommand({"sha256sum", strPath}, &strOut) != 0)
        return {};
    // The output goes on with the file's path; keeping just the 64 hex digits lets copies in
    // different places compare equal.
    return strOut.substr(0, 64);
}
