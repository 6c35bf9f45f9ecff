#include "recover/TargetDisk.h"
#include "tests/recover/FatCard.h"
#include "tests/recover/HostileCards.h"
#include "tests/recover/JpegFixtures.h"
#include "tests/support/DeviceTestEnv.h"
#include "tests/support/LoopDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

class CliRecover : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string strWhyNot = MakeFatCardWithDeletedPhotos(m_dir.Path(), m_card);
        if (!strWhyNot.empty()) {
            if (DevicesRequired())
                FAIL() << strWhyNot;
            GTEST_SKIP() << strWhyNot;
        }
    }
    CTempDir m_dir;
    FAT_CARD m_card;
};

TEST_F(CliRecover, WritesEveryPhotoByteIdenticalAndListsIt) {
    std::string strOut = m_dir.File("photos");
    std::string strText;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", m_card.strImage, "--out", strOut}, &strText), 0);
    for (size_t i = 0; i < m_card.originals.size(); ++i) {
        std::string strName = "IMG_" + std::to_string(i) + ".JPG";
        EXPECT_EQ(Sha256Of(strOut + "/" + strName), Sha256Of(m_card.originals[i])) << strName;
        std::string strRow = std::to_string(fs::file_size(m_card.originals[i])) + "  recovered\n";
        EXPECT_NE(strText.find(strName), std::string::npos) << strText;
        EXPECT_NE(strText.find(strRow), std::string::npos) << strText;
    }
    EXPECT_NE(strText.find(std::to_string(m_card.originals.size()) + " photos found\n"), std::string::npos);

    // A second run into the same folder replaces nothing: each find takes the next free name.
    fs::resize_file(strOut + "/IMG_1.JPG", 10);
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", m_card.strImage, "--out", strOut}, &strText), 0);
    EXPECT_EQ(fs::file_size(strOut + "/IMG_1.JPG"), 10u);
    EXPECT_EQ(Sha256Of(strOut + "/IMG_1_2.JPG"), Sha256Of(m_card.originals[1]));
    EXPECT_NE(strText.find("IMG_1_2.JPG "), std::string::npos) << strText;
}

TEST_F(CliRecover, ListAsJsonWritesNothing) {
    std::string strText;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", m_card.strImage, "--list", "--json"}, &strText), 0);
    EXPECT_EQ(
        strText.rfind("{\"device\": \"" + m_card.strImage +
                          "\", \"scan\": \"finished\", \"images\": [{\"name\": \"IMG_0.JPG\", \"start\": ",
                      0),
        0u)
        << strText;
    EXPECT_NE(strText.find("\"size\": " + std::to_string(fs::file_size(m_card.originals[4])) + "}]}\n"),
              std::string::npos)
        << strText;
    EXPECT_EQ(strText.find("recovered"), std::string::npos);
    size_t nFiles = std::distance(fs::directory_iterator(m_dir.Path()), fs::directory_iterator());
    EXPECT_EQ(nFiles, 3u) << "card.img and the two generated photos only";
}

// Every kind by default, or those --formats names; JSON tells each find's type and status.
TEST_F(CliRecover, FormatsChooseTheKindsAndJsonTellsTypeAndStatus) {
    std::string strText;
    ASSERT_EQ(
        RunCommand({VORNIK_CLI_PATH, "recover", m_card.strImage, "--list", "--json", "--deep"}, &strText), 0);
    auto Count = [&](const std::string& strWhat) {
        size_t nCount = 0;
        for (size_t n = 0; (n = strText.find(strWhat, n)) != std::string::npos; ++n)
            ++nCount;
        return nCount;
    };
    EXPECT_EQ(Count("\"type\": \"jpeg\", \"status\": "), m_card.originals.size()) << strText;
    // The real photos decode whole; the generated noise stream has no Huffman tables at all.
    EXPECT_EQ(Count("\"type\": \"jpeg\", \"status\": \"complete\", \"size\": "), m_card.originals.size() - 1)
        << strText;
    EXPECT_EQ(Count("\"status\": \"damaged\", \"damaged_from\": "), 1u) << strText;
    ASSERT_EQ(
        RunCommand({VORNIK_CLI_PATH, "recover", m_card.strImage, "--list", "--formats", "png,mp4"}, &strText),
        0);
    EXPECT_NE(strText.find("\n0 photos found\n"), std::string::npos) << strText;
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", m_card.strImage, "--list", "--formats", "jpeg,bmp"}),
              105);
}

TEST_F(CliRecover, BadArgumentsAndUnknownDrive) {
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", m_card.strImage}), 106) << "neither --out nor --list";
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", "/nonexistent/card.img", "--list"}), 3);
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", m_card.strImage, "--out", m_card.strImage}), 1)
        << "not a folder";
}

// The output folder is checked before the scan: one that cannot be made or written to ends the
// run at once with its path named, and no scan output.
TEST_F(CliRecover, UnusableFolderIsToldBeforeTheScan) {
    VORNIK_REQUIRE_LOOP();
    std::string strReadOnly = m_dir.File("ro");
    fs::create_directory(strReadOnly);
    ASSERT_EQ(::mount("tmpfs", strReadOnly.c_str(), "tmpfs", MS_RDONLY, "size=1m"), 0)
        << std::strerror(errno);
    struct CUnmount {
        std::string str;
        ~CUnmount() { ::umount2(str.c_str(), MNT_DETACH); }
    } unmount{strReadOnly};
    const std::pair<std::string, std::string> cases[] = {
        {strReadOnly, strReadOnly + ": cannot write there: Read-only file system"},
        {strReadOnly + "/new", strReadOnly + "/new: cannot create folder: Read-only file system"},
        {m_dir.File("gone/new"),
         m_dir.File("gone/new") + ": cannot create folder: No such file or directory"},
    };
    for (const auto& [strOut, strError] : cases) {
        std::string strText;
        EXPECT_EQ(RunCommand({"sh", "-c",
                              std::string(VORNIK_CLI_PATH) + " recover '" + m_card.strImage + "' --out '" +
                                  strOut + "' 2>&1"},
                             &strText),
                  1)
            << strOut;
        EXPECT_NE(strText.find(strError), std::string::npos) << strText;
        EXPECT_EQ(strText.find("scanned"), std::string::npos) << strText;
    }
}

// Runs `vornik-cli recover strImage --out strOut` in a child whose address space and file sizes
// are capped; its wait status. AddressSanitizer reserves terabytes of shadow address space at
// start, so a sanitized build caps only the file sizes (the release build caps both).
int RecoverUnderLimits(const std::string& strImage, const std::string& strOut, rlim_t nMemory, rlim_t nFile) {
#if defined(__SANITIZE_ADDRESS__)
    nMemory = RLIM_INFINITY;
#endif
    pid_t pid = ::fork();
    if (pid == 0) {
        rlimit memory{nMemory, nMemory}, file{nFile, nFile};
        int fdNull = ::open("/dev/null", O_RDWR);
        if (::setrlimit(RLIMIT_AS, &memory) != 0 || ::setrlimit(RLIMIT_FSIZE, &file) != 0 || fdNull < 0)
            ::_exit(120);
        ::dup2(fdNull, 0);
        ::dup2(fdNull, 1);
        ::dup2(fdNull, 2);
        ::execl(VORNIK_CLI_PATH, VORNIK_CLI_PATH, "recover", strImage.c_str(), "--out", strOut.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(121);
    }
    int nStatus = -1;
    ::waitpid(pid, &nStatus, 0);
    return nStatus;
}

struct HOSTILE_IMAGE {
    const char* szName;
    std::vector<uint8_t> (*fnMake)(uint64_t);
};

// Directories that loop their chains and claim files of gigabytes or terabytes: the recovery
// runs to its end in 512 MiB of address space and writes only what the 64 MiB card can hold.
TEST(CliRecoverHostile, LoopingChainsEndWithinBoundedMemoryAndDisk) {
    const HOSTILE_IMAGE images[] = {{"fat32", MakeLoopingFat32}, {"exfat", MakeLoopingExfat}};
    for (const auto& h : images) {
        CTempDir dir;
        const uint64_t nCard = 64ull << 20;
        std::vector<uint8_t> image = h.fnMake(nCard);
        const std::string strImage = dir.File("card.img");
        std::ofstream(strImage, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        ASSERT_EQ(fs::file_size(strImage), nCard);
        const std::string strOut = dir.File("out");
        int nStatus = RecoverUnderLimits(strImage, strOut, 512ull << 20, nCard);
        ASSERT_TRUE(WIFEXITED(nStatus)) << h.szName << ": ended by signal " << WTERMSIG(nStatus);
        EXPECT_EQ(WEXITSTATUS(nStatus), 0) << h.szName;
        uintmax_t nWritten = 0;
        for (const auto& e : fs::directory_iterator(strOut))
            nWritten += e.file_size();
        EXPECT_LT(nWritten, 1u << 20) << h.szName;
    }
}

// Photos saved onto the disk being recovered would overwrite the ones still lost there: a
// folder on that disk (a mounted file system of its own, or of an image file it is looped
// from) is refused and nothing is written.
TEST(CliRecoverSameDisk, FolderOnTheScannedDiskIsRefused) {
    VORNIK_REQUIRE_LOOP();
    CTempDir dir;
    std::string strImage = dir.File("disk.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 32 << 20));
    ASSERT_EQ(RunCommand({"mkfs.ext4", "-q", "-F", strImage}), 0);
    CLoopDevice loop;
    ASSERT_TRUE(loop.Attach(strImage)) << loop.Error();
    std::string strMount = dir.File("mnt");
    fs::create_directory(strMount);
    ASSERT_EQ(::mount(loop.Node().c_str(), strMount.c_str(), "ext4", 0, nullptr), 0) << std::strerror(errno);
    struct CUnmount {
        std::string str;
        ~CUnmount() { ::umount2(str.c_str(), MNT_DETACH); }
    } unmount{strMount};

    std::string strOut = strMount + "/photos";
    fs::create_directory(strOut);
    EXPECT_TRUE(IsFolderOnDisk(strOut, loop.Node()));
    EXPECT_TRUE(IsFolderOnDisk(strOut, strImage));
    EXPECT_FALSE(IsFolderOnDisk(dir.Path(), loop.Node()));
    for (const std::string& strId : {loop.Node(), strImage}) {
        EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", strId, "--out", strOut}), 1) << strId;
        EXPECT_TRUE(fs::is_empty(strOut));
        // A folder still to be made there is refused before it is made.
        EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", strId, "--out", strMount + "/new/"}), 1) << strId;
        EXPECT_FALSE(fs::exists(strMount + "/new"));
    }
}

bool WriteBytes(const std::string& strPath, const Bytes& data) {
    std::ofstream out(strPath, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    return bool(out);
}

// The SHA-256 of every file in a folder.
std::multiset<std::string> HashesIn(const std::string& strFolder) {
    std::multiset<std::string> hashes;
    for (const auto& e : fs::directory_iterator(strFolder))
        hashes.insert(Sha256Of(e.path().string()));
    return hashes;
}

// Photos whose header does not open with an APPn segment: a comment first, as image editors
// write, or the tables first, metadata stripped. On a card formatted again after they were
// taken, only their content tells them: each comes back byte for byte.
TEST(CliRecoverCarve, ReformattedCardGivesBackCommentFirstAndBarePhotos) {
    CTempDir dir;
    for (const char* szTool : {"mkfs.fat", "mcopy", "sha256sum"})
        if (RunCommand({"sh", "-c", std::string("command -v ") + szTool}) != 0) {
            if (DevicesRequired())
                FAIL() << szTool << " is not installed (dosfstools, mtools, coreutils)";
            GTEST_SKIP() << szTool << " is not installed (dosfstools, mtools, coreutils)";
        }
    std::vector<std::string> photos;
    std::multiset<std::string> originals;
    for (const auto& strName : FixtureNames()) {
        const Bytes jpeg = LoadFixture(strName);
        for (const auto& [strKind, bytes] :
             {std::pair<std::string, Bytes>{"commented", WithCommentFirst(jpeg, "Edited with an editor")},
              {"bare", WithoutApp0(jpeg)}}) {
            photos.push_back(dir.File(strKind + "-" + strName));
            ASSERT_TRUE(WriteBytes(photos.back(), bytes));
            originals.insert(Sha256Of(photos.back()));
        }
    }
    const std::string strImage = dir.File("card.img");
    ASSERT_TRUE(MakeSparseFile(strImage, 16 << 20));
    ASSERT_EQ(RunCommand({"mkfs.fat", "-F", "16", "-n", "CARD", strImage}), 0);
    std::vector<std::string> copy = {"mcopy", "-i", strImage};
    copy.insert(copy.end(), photos.begin(), photos.end());
    copy.push_back("::/");
    ASSERT_EQ(RunCommand(copy), 0);
    // Formatting writes new tables and an empty root; the photos' clusters keep their bytes.
    ASSERT_EQ(RunCommand({"mkfs.fat", "-F", "16", "-n", "CARD", strImage}), 0);

    const std::string strOut = dir.File("out");
    std::string strText;
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", strImage, "--out", strOut}, &strText), 0) << strText;
    EXPECT_EQ(HashesIn(strOut), originals) << strText;
}

// A deep scan writes what it finds at odd offsets byte for byte; on random data it finds nothing
// unless asked to keep finds that fail their check (PNGs cut short, planted at odd offsets).
TEST(CliRecoverCarve, DeepScanWritesOddOffsetsAndKeepsNoJunkOnRandomData) {
    CTempDir dir;
    Bytes disk(8 << 20);
    std::mt19937 rng(7);
    for (auto& by : disk)
        by = static_cast<uint8_t>(rng());
    const Bytes png = {0x89, 'P', 'N', 'G',  0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0,  0x0D, 'I',
                       'H',  'D', 'R', 0,    0,    0,    16,   0,    0, 0, 16, 8,    2,
                       0,    0,   0,   0x90, 0x91, 0x68, 0x36, 0,    0, 0, 0,  0,    0};
    const std::vector<uint64_t> cutPngs = {100003, 2000001, 5000007};
    for (uint64_t nAt : cutPngs)
        Place(disk, nAt, png);
    const std::string strRandom = dir.File("random.img");
    ASSERT_TRUE(WriteBytes(strRandom, disk));

    std::multiset<std::string> originals;
    for (const auto& [nAt, strName] :
         std::vector<std::pair<uint64_t, std::string>>{{1001, "noise-160x120.jpg"},
                                                       {300017, "photo-400x300.jpg"},
                                                       {700005, "progressive-120x90.jpg"}}) {
        const Bytes jpeg = nAt == 1001 ? WithCommentFirst(LoadFixture(strName), "x") : LoadFixture(strName);
        Place(disk, nAt, nAt == 300017 ? WithoutApp0(jpeg) : jpeg);
        const std::string strOriginal = dir.File("original-" + strName);
        ASSERT_TRUE(WriteBytes(strOriginal, nAt == 300017 ? WithoutApp0(jpeg) : jpeg));
        originals.insert(Sha256Of(strOriginal));
    }
    const std::string strPhotos = dir.File("photos.img");
    ASSERT_TRUE(WriteBytes(strPhotos, disk));

    std::string strText;
    const std::string strOut = dir.File("out"), strJunk = dir.File("junk");
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", strPhotos, "--deep", "--out", strOut}, &strText), 0)
        << strText;
    EXPECT_EQ(HashesIn(strOut), originals) << strText;
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "recover", strRandom, "--deep", "--out", strJunk}, &strText), 0)
        << strText;
    EXPECT_NE(strText.find("\n0 photos found\n"), std::string::npos) << strText;
    EXPECT_TRUE(fs::is_empty(strJunk));
    EXPECT_EQ(
        RunCommand({VORNIK_CLI_PATH, "recover", strRandom, "--deep", "--keep-damaged", "--list", "--json"},
                   &strText),
        0);
    size_t nFound = 0;
    for (uint64_t nAt : cutPngs)
        nFound += strText.find("\"start\": " + std::to_string(nAt) +
                               ", \"from\": \"numbered\", \"type\": \"png\", "
                               "\"status\": \"damaged\"") != std::string::npos;
    EXPECT_EQ(nFound, cutPngs.size()) << strText;
    EXPECT_EQ(strText.find("\"type\": \"jpeg\""), std::string::npos) << strText;
}

} // namespace
