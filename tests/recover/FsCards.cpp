/*
 * Builds two 64 MiB card images, one FAT32 and one exFAT, from the same five files, three of which
 * are copied in and then deleted. Each maker looks for its tools, has PrepareFiles fill FS_CARD
 * with dated local copies, formats the image, copies the files in and only then deletes the marked
 * ones. The list in FS_CARD drives both loops, and its strLocal keeps naming the bytes to compare
 * with. An empty string means success; otherwise it says which step failed.
 */
#include "tests/recover/FsCards.h"

#include "tests/recover/JpegFixtures.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestUtil.h"

#include <ctime>
#include <fstream>

namespace {

bool WriteFile(const std::string& strPath, const Bytes& data) {
    std::ofstream out(strPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return bool(out);
}

int64_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // With -1, mktime works out itself whether summer time holds on that date, so July and
    // December dates both keep their hour.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

// The files both cards get, in this order: a live photo, a deleted one with a long name, a
// deleted photo of many clusters, a deleted one with a plain 8.3 name and a live text file.
std::string PrepareFiles(const std::string& strDir, FS_CARD& card) {
    card = {};
    std::string strBig = strDir + "/big.jpg";
    std::string strNotes = strDir + "/notes.txt";
    if (!WriteFile(strBig, MakeSyntheticJpeg(300000, 5, 4000)) || !WriteFile(strNotes, Bytes(5000, 'n')))
        return "cannot write the files";
    // The seconds are all even: FAT stores modification times in steps of two, so an odd one would
    // not survive the copy.
    card.files = {
        {"/DCIM/100TEST/photo-400x300.jpg", FixturePath("photo-400x300.jpg"), LocalTime(2021, 3, 4, 5, 6, 8),
         false, true},
        {"/DCIM/100TEST/Long Holiday Photo.jpg", FixturePath("noise-160x120.jpg"),
         LocalTime(2019, 7, 8, 9, 10, 12), true, true},
        {"/DCIM/100TEST/big.jpg", strBig, LocalTime(2020, 1, 2, 3, 4, 6), true, true},
        {"/DCIM/100TEST/IMG_0042.JPG", FixturePath("progressive-120x90.jpg"),
         LocalTime(2018, 12, 24, 18, 0, 0), true, true},
        {"/notes.txt", strNotes, LocalTime(2022, 2, 2, 2, 2, 2), false, false},
    };
    // Each file carries its card date already, so copies that keep the date need no extra step.
    for (auto& f : card.files) {
        // big.jpg becomes src-big.jpg. Without the prefix its copy, or that of notes.txt, would be
        // the very file it is made from, which cp refuses.
        std::string strCopy = strDir + "/src-" + f.strCardPath.substr(f.strCardPath.rfind('/') + 1);
        if (RunCommand({"cp", f.strLocal, strCopy}) != 0 ||
            RunCommand({"touch", "-d", "@" + std::to_string(f.nModified), strCopy}) != 0)
            return "cannot prepare " + strCopy;
        f.strLocal = strCopy;
    }
    return {};
}

// Stops at the first tool the shell cannot find, so the message names one even when several are
// absent.
std::string Missing(std::initializer_list<const char*> tools, const char* szPackages) {
    for (const char* szTool : tools)
        if (RunCommand({"sh", "-c", std::string("command -v ") + szTool}) != 0)
            return std::string(szTool) + " is not installed (" + szPackages + ")";
    return {};
}

} // namespace

std::string MakeFat32PhotoCard(const std::string& strDir, FS_CARD& card) {
    std::string strWhyNot = Missing({"mkfs.fat", "mcopy", "mdel", "sfdisk"}, "dosfstools, mtools, fdisk");
    if (!strWhyNot.empty())
        return strWhyNot;
    if (!(strWhyNot = PrepareFiles(strDir, card)).empty())
        return strWhyNot;
    card.strImage = strDir + "/fat32.img";
    if (!MakeSparseFile(card.strImage, 64ull << 20))
        return "cannot create the image file";
    // One partition of type c, from sector 2048 to the end. 2048 * 512 is 1 MiB, so this start,
    // mkfs.fat's --offset and mtools' @@1M name the same place and must change together.
    if (RunCommand({"sh", "-c", "echo '2048,,c' | sfdisk -q '" + card.strImage + "'"}) != 0)
        return "sfdisk failed";
    if (RunCommand({"mkfs.fat", "--offset", "2048", "-F", "32", "-n", "CARD", card.strImage}) != 0)
        return "mkfs.fat failed";
    std::string strFs = card.strImage + "@@1M";
    if (RunCommand({"mmd", "-i", strFs, "::/DCIM", "::/DCIM/100TEST"}) != 0)
        return "mmd failed";
    for (const auto& f : card.files)
        if (RunCommand({"mcopy", "-m", "-i", strFs, f.strLocal, "::" + f.strCardPath}) != 0)
            return "mcopy failed";
    // Deleting waits until all files are on the card; otherwise a later copy could take a deleted
    // photo's clusters or directory entry.
    for (const auto& f : card.files)
        if (f.bDeleted && RunCommand({"mdel", "-i", strFs, "::" + f.strCardPath}) != 0)
            return "mdel failed";
    return {};
}

std::string MakeExfatPhotoCard(const std::string& strDir, FS_CARD& card) {
    std::string strWhyNot = FuseUnavailableReason();
    if (strWhyNot.empty())
        strWhyNot = Missing({"mkfs.exfat", "mount.exfat-fuse"}, "exfatprogs, exfat-fuse");
    if (!strWhyNot.empty())
        return strWhyNot;
    if (!(strWhyNot = PrepareFiles(strDir, card)).empty())
        return strWhyNot;
    card.strImage = strDir + "/exfat.img";
    if (!MakeSparseFile(card.strImage, 64ull << 20) ||
        RunCommand({"mkfs.exfat", "-L", "CARD", card.strImage}) != 0)
        return "mkfs.exfat failed";
    // exfat-fuse running as root wants a block device.
    CLoopDevice loop;
    if (!loop.Attach(card.strImage))
        return "losetup failed: " + loop.Error();
    std::string strMount = strDir + "/mnt";
    if (RunCommand({"mkdir", "-p", strMount}) != 0 ||
        RunCommand({"mount.exfat-fuse", loop.Node(), strMount}) != 0)
        return "mount.exfat-fuse failed";
    // The card is mounted from here on, so failures are kept in strError instead of returned, and
    // umount still runs. Once it is set the remaining copies and deletions are skipped, and the
    // first error is the one reported.
    std::string strError;
    if (RunCommand({"mkdir", "-p", strMount + "/DCIM/100TEST"}) != 0)
        strError = "mkdir on the card failed";
    for (const auto& f : card.files)
        if (strError.empty() &&
            RunCommand({"cp", "--preserve=timestamps", f.strLocal, strMount + f.strCardPath}) != 0)
            strError = "cp to the card failed";
    for (const auto& f : card.files)
        if (strError.empty() && f.bDeleted && RunCommand({"rm", strMount + f.strCardPath}) != 0)
            strError = "rm on the card failed";
    // Unmounting a FUSE block-device mount waits for the file system to write everything back.
    if (RunCommand({"umount", strMount}) != 0 && strError.empty())
        strError = "umount failed";
    return strError;
}
