#include "tests/support/LoopDevice.h"
#include "tests/support/TestUtil.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kMiB = 1048576;

std::vector<uint8_t> ReadFileBytes(const std::string& strPath, uint64_t nOffset = 0,
                                   uint64_t nBytes = UINT64_MAX) {
    std::ifstream f(strPath, std::ios::binary);
    std::vector<uint8_t> v{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
    if (nOffset >= v.size())
        return {};
    auto itEnd = nBytes > v.size() - nOffset ? v.end() : v.begin() + static_cast<long>(nOffset + nBytes);
    return {v.begin() + static_cast<long>(nOffset), itEnd};
}

// A card image with text, binary and empty stretches in the window under test.
std::string MakeImage(const CTempDir& dir) {
    std::string strImage = dir.File("card.img");
    EXPECT_TRUE(MakeSparseFile(strImage, 8 * kMiB));
    std::vector<uint8_t> data(kMiB / 2);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>((i * 7 + i / 256) & 0xFF);
    const char szText[] = "Vornik card window, with text.";
    std::copy(szText, szText + sizeof szText - 1, data.begin() + 5);
    int fd = ::open(strImage.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, data.data(), data.size(), 3 * kMiB + 4096), static_cast<ssize_t>(data.size()));
    ::close(fd);
    return strImage;
}

// xxd's layout adjusted to the view's: "%08X", two blanks, 16 "%02X" separated by blanks, two
// blanks, the characters.
std::string ReferenceListing(const std::vector<uint8_t>& bytes, uint64_t nBase) {
    std::string strOut;
    char sz[16];
    for (size_t nRow = 0; nRow < bytes.size(); nRow += 16) {
        std::snprintf(sz, sizeof sz, "%08llX ", static_cast<unsigned long long>(nBase + nRow));
        strOut += sz;
        std::string strChars;
        for (size_t i = nRow; i < nRow + 16; ++i) {
            std::snprintf(sz, sizeof sz, " %02X", bytes[i]);
            strOut += sz;
            strChars += (bytes[i] >= 32 && bytes[i] <= 126) ? static_cast<char>(bytes[i]) : '.';
        }
        strOut += "  " + strChars + "\n";
    }
    return strOut;
}

TEST(CliDump, ListingMatchesTheReferenceAndOd) {
    CTempDir dir;
    const std::string strImage = MakeImage(dir);
    std::string strOut;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "dump", strImage, "--pos", "3"}, &strOut), 0);
    const auto bytes = ReadFileBytes(strImage, 3 * kMiB, kMiB);
    ASSERT_EQ(bytes.size(), kMiB);
    EXPECT_EQ(strOut, ReferenceListing(bytes, 3 * kMiB));

    // The hex column, read back, equals what od prints for the same window of the image.
    std::string strOd;
    ASSERT_EQ(RunCommand({"od", "-A", "n", "-t", "x1", "-v", "-j", std::to_string(3 * kMiB), "-N",
                          std::to_string(kMiB), strImage},
                         &strOd),
              0);
    std::istringstream od(strOd), listing(strOut);
    std::string strLine, strTok;
    size_t nBytes = 0;
    while (std::getline(listing, strLine)) {
        std::istringstream hex(strLine.substr(10, 47));
        while (hex >> strTok) {
            std::string strOdTok;
            ASSERT_TRUE(od >> strOdTok);
            ASSERT_EQ(strTok,
                      [&] {
                          for (auto& c : strOdTok)
                              c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                          return strOdTok;
                      }())
                << "byte " << nBytes;
            ++nBytes;
        }
    }
    EXPECT_EQ(nBytes, kMiB);
    EXPECT_NE(strOut.find("00301000  00 07 0E 15 1C 56 6F 72 6E 69 6B 20 63 61 72 64  .....Vornik card\n"),
              std::string::npos);
}

TEST(CliDump, OutWritesTheRawBytes) {
    CTempDir dir;
    const std::string strImage = MakeImage(dir);
    const std::string strFile = dir.File("window.bin");
    std::string strOut;
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "dump", strImage, "--pos", "2", "--size", "4", "--out", strFile},
                         &strOut),
              0);
    EXPECT_EQ(strOut, "");
    EXPECT_EQ(ReadFileBytes(strFile), ReadFileBytes(strImage, 2 * kMiB, 4 * kMiB));
}

TEST(CliDump, RefusesWhatItCannotDump) {
    CTempDir dir;
    const std::string strImage = MakeImage(dir);
    struct {
        std::vector<std::string> args;
        int nExit;
    } const cases[] = {
        {{"--pos", "4", "--size", "4"}, 0}, // the last window that fits
        {{"--pos", "5", "--size", "4"}, 1},
        {{"--pos", "8"}, 1},
        {{"--pos", "18014398509481984"}, 1}, // the byte offset would wrap in 64 bits
        {{"--pos", "1", "--size", "3"}, -2}, // CLI11 rejects the size (exit code of its own)
        {{"--pos", "0", "--out", dir.File("no/such/folder.bin")}, 1},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {VORNIK_CLI_PATH, "dump", strImage};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string strOut;
        int nExit = RunCommand(argv, &strOut);
        if (c.nExit == -2)
            EXPECT_GE(nExit, 100) << c.args[1];
        else
            EXPECT_EQ(nExit, c.nExit) << c.args[1];
    }
    std::string strOut;
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "dump", dir.File("none.img"), "--pos", "0"}, &strOut), 3);
    EXPECT_EQ(strOut, "");
}

// --out never lands anywhere but a plain file of its own: not on a device, a FIFO, a folder or a
// link, and never on the image being dumped, under any of its names. Each refusal leaves the
// image and the would-be target exactly as they were.
TEST(CliDump, OutRefusesAnythingButAPlainFileOfItsOwn) {
    CTempDir dir;
    const std::string strImage = MakeImage(dir);
    const auto imageBefore = ReadFileBytes(strImage);
    ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(dir.File("folder").c_str(), 0700), 0);
    std::ofstream(dir.File("other.bin")) << "someone else's file";
    ASSERT_EQ(::symlink(dir.File("other.bin").c_str(), dir.File("to-other").c_str()), 0);
    ASSERT_EQ(::symlink(strImage.c_str(), dir.File("to-image").c_str()), 0);
    ASSERT_EQ(::link(strImage.c_str(), dir.File("hard-link.img").c_str()), 0);
    const std::string cases[] = {
        "/dev/null",
        "/dev/zero",
        dir.File("fifo"),
        dir.File("folder"),
        dir.File("to-other"),
        dir.File("to-image"),
        strImage,
        dir.Path() + "/./folder/../card.img",
        dir.File("hard-link.img"),
    };
    for (const std::string& strTarget : cases) {
        std::string strOut;
        EXPECT_EQ(RunCommandBounded({VORNIK_CLI_PATH, "dump", strImage, "--pos", "3", "--out", strTarget},
                                    std::chrono::seconds(20), &strOut),
                  1)
            << strTarget;
        EXPECT_EQ(strOut, "") << strTarget;
    }
    EXPECT_TRUE(ReadFileBytes(strImage) == imageBefore);
    std::ifstream other(dir.File("other.bin"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(other), std::istreambuf_iterator<char>()),
              "someone else's file");
    struct stat st {};
    ASSERT_EQ(::stat(dir.File("folder").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));

    // A plain file that exists is replaced by the window, not appended to.
    ASSERT_EQ(RunCommand({VORNIK_CLI_PATH, "dump", strImage, "--pos", "3", "--out", dir.File("other.bin")}),
              0);
    EXPECT_EQ(ReadFileBytes(dir.File("other.bin")), ReadFileBytes(strImage, 3 * kMiB, kMiB));
}

// A disk node as --out is refused before anything is written to it: the loop device's image keeps
// every byte.
TEST(CliDump, OutRefusesABlockDevice) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "attaching a loop device needs root";
    CTempDir dir;
    const std::string strImage = MakeImage(dir);
    const std::string strOther = dir.File("other.img");
    std::ofstream(strOther, std::ios::binary) << std::string(4 * kMiB, '\x6B');
    const auto otherBefore = ReadFileBytes(strOther);
    CLoopDevice loop;
    if (!loop.Attach(strOther))
        GTEST_SKIP() << loop.Error();
    EXPECT_EQ(RunCommand({VORNIK_CLI_PATH, "dump", strImage, "--pos", "3", "--out", loop.Node()}), 1);
    loop.Detach();
    EXPECT_TRUE(ReadFileBytes(strOther) == otherBefore);
}

} // namespace
