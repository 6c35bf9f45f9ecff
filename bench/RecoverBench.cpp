// Photo recovery throughput and memory, as ratios to references measured in the same run:
// - the scan of a 1 GiB image file against reading the same file sequentially with O_DIRECT in
//   the same chunk size (the scan should be bound by the reads: ratio near 1), for JPEGs only and
//   for every kind with each find checked (PNG CRCs on worker threads; the image's JPEGs carry
//   no tables, so their decode stops at once);
// - the JPEG walk over in-memory scan data against memchr finding every FF of the same buffer;
// - the check of camera photos (12 and 3 megapixels, noise in every block, and a 12-megapixel
//   scene, smooth in places and textured in others) on one thread, in photos per second, against
//   libjpeg-turbo decoding them alone as the check did before its faster pass (also in
//   alternating rounds timed by the thread's processor time, which a loaded host disturbs less);
// - the peak memory of a JPEG scan of a 2 GiB image holding about 5,700 photos and of a 1 GiB
//   image of 24-megapixel photos, each in a process of its own, against PhotoRec recovering the
//   JPEGs of the same image (when photorec is installed; its files are written next to the
//   image and removed).
// VORNIK_BENCH_DIR chooses where the images are made (default /var/tmp: disk-backed; /dev/shm
// makes the scans CPU-bound).
#include "device/PosixBlockDevice.h"
#include "recover/JpegDecode.h"
#include "recover/JpegScan.h"
#include "recover/JpegWalk.h"

#include <benchmark/benchmark.h>
#include <jpeglib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

extern char** environ;

namespace {

constexpr uint64_t kImageBytes = 1ull << 30;
constexpr size_t kChunkBytes = 512 * 1024; // the scan's chunk on 512-byte sectors

std::string g_strImage;

std::string BenchDir() {
    const char* pszDir = std::getenv("VORNIK_BENCH_DIR");
    return pszDir && *pszDir ? pszDir : "/var/tmp";
}

// Scan data as encoders leave it: random bytes, every FF followed by a stuffed 00.
std::vector<uint8_t> EntropyBytes(size_t nBytes, uint32_t nSeed) {
    std::mt19937 rng(nSeed);
    std::vector<uint8_t> v;
    v.reserve(nBytes + 1);
    while (v.size() < nBytes) {
        uint8_t by = static_cast<uint8_t>(rng());
        v.push_back(by);
        if (by == 0xFF)
            v.push_back(0x00);
    }
    v.resize(nBytes);
    if (v.back() == 0xFF)
        v.back() = 0x01;
    return v;
}

// A JPEG-structured stream: SOI, APP0, a frame header (a scan starts a photo only after one),
// SOS, nEntropy bytes of scan data, EOI.
std::vector<uint8_t> MakeJpeg(size_t nEntropy, uint32_t nSeed) {
    std::vector<uint8_t> v = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J',  'F',  'I',  'F', 0, 1,  1, 0,  0,
                              1,    0,    1,    0,    0,    0xFF, 0xC0, 0x00, 0x0B, 8,   0, 16, 0, 16, 1,
                              1,    0x11, 0,    0xFF, 0xDA, 0x00, 0x08, 1,    1,    0,   0, 63, 0};
    auto e = EntropyBytes(nEntropy, nSeed);
    v.insert(v.end(), e.begin(), e.end());
    v.insert(v.end(), {0xFF, 0xD9});
    return v;
}

// A PNG of nIdat data chunks of 8 KiB each, every CRC right.
std::vector<uint8_t> MakePng(int nIdat) {
    std::vector<uint8_t> v = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    auto Chunk = [&](const char* pszType, const std::vector<uint8_t>& data) {
        uint32_t n = static_cast<uint32_t>(data.size());
        v.insert(v.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        std::vector<uint8_t> typed(pszType, pszType + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        v.insert(v.end(), typed.begin(), typed.end());
        uint32_t c = static_cast<uint32_t>(crc32(0, typed.data(), static_cast<uInt>(typed.size())));
        v.insert(v.end(), {uint8_t(c >> 24), uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
    };
    Chunk("IHDR", {0, 0, 1, 0, 0, 0, 1, 0, 8, 2, 0, 0, 0});
    for (int i = 0; i < nIdat; ++i)
        Chunk("IDAT", EntropyBytes(8192, uint32_t(i)));
    Chunk("IEND", {});
    return v;
}

constexpr size_t kPngAt = 901120; // the first sector start after the JPEG

// 1 GiB of photos back to back: every MiB starts a JPEG of about 900 KB followed by a PNG of
// about 100 KB, the rest is zeros, so the scan walks most of the bytes it reads.
bool MakeImage() {
    g_strImage = BenchDir() + "/vornik-bench-recover.img";
    int fd = ::open(g_strImage.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::vector<uint8_t> block(1 << 20, 0);
    auto jpeg = MakeJpeg(900000, 5);
    std::memcpy(block.data(), jpeg.data(), jpeg.size());
    auto png = MakePng(12);
    std::memcpy(block.data() + kPngAt, png.data(), png.size());
    bool bOk = true;
    for (uint64_t o = 0; o < kImageBytes && bOk; o += block.size())
        bOk = ::pwrite(fd, block.data(), block.size(), static_cast<off_t>(o)) ==
              static_cast<ssize_t>(block.size());
    bOk = bOk && ::fsync(fd) == 0;
    ::close(fd);
    return bOk;
}

class CCountingReceiver : public CScanReceiver {
  public:
    void OnImageFound(FoundImage) override { ++m_nFound; }
    void OnScanFinished() override {}
    void OnScanAborted() override { m_bAborted = true; }
    int m_nFound = 0;
    bool m_bAborted = false;
};

void BM_DirectRead(benchmark::State& state) {
    int fd = ::open(g_strImage.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("O_DIRECT open failed");
        return;
    }
    AlignedBuffer buf(kChunkBytes);
    for (auto _ : state)
        for (uint64_t o = 0; o < kImageBytes; o += kChunkBytes)
            if (::pread(fd, buf.data(), kChunkBytes, static_cast<off_t>(o)) !=
                static_cast<ssize_t>(kChunkBytes))
                state.SkipWithError("read failed");
    ::close(fd);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageBytes));
}

// range(0): 0 scans for JPEGs (the page's default), 1 for every kind.
void BM_Scan(benchmark::State& state) {
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(g_strImage, PosixBlockDevice::ReadOnly, nErr);
    if (!dev || dev->IsBuffered()) {
        state.SkipWithError("O_DIRECT open failed");
        return;
    }
    ScanParams params;
    // Its photos cannot decode (they carry no tables): looking for their continuations on the
    // disk is not what is measured here.
    params.bRejoinFragments = false;
    const bool bAll = state.range(0) != 0;
    if (bAll)
        params.nTypes = kFindAllTypes;
    for (auto _ : state) {
        CCountingReceiver rec;
        CRunControl control;
        ScanThreadProc(params, *dev, rec, control);
        if (rec.m_bAborted || rec.m_nFound != int(kImageBytes >> 20) * (bAll ? 2 : 1)) {
            const std::string strWhy =
                std::string(rec.m_bAborted ? "scan aborted" : "scan did not find every photo") + " (" +
                std::to_string(rec.m_nFound) + " found)";
            state.SkipWithError(strWhy.c_str());
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kImageBytes));
}

std::vector<uint8_t>& WalkBuffer() {
    static std::vector<uint8_t> v = MakeJpeg(64 << 20, 9);
    return v;
}

void BM_MemchrEveryFF(benchmark::State& state) {
    const auto& v = WalkBuffer();
    for (auto _ : state) {
        size_t nHits = 0;
        const uint8_t* p = v.data();
        const uint8_t* pEnd = v.data() + v.size();
        while (const void* q = std::memchr(p, 0xFF, size_t(pEnd - p))) {
            ++nHits;
            p = static_cast<const uint8_t*>(q) + 1;
        }
        benchmark::DoNotOptimize(nHits);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}

void BM_Walk(benchmark::State& state) {
    const auto& v = WalkBuffer();
    for (auto _ : state) {
        JpegWalkState walk;
        size_t nConsumed = 0;
        // In scan-sized pieces, as the scan hands them over.
        WalkResult e = WALK_MORE;
        for (size_t o = 0; o < v.size() && e == WALK_MORE; o += kChunkBytes)
            e = WalkJpeg(walk, v.data() + o, std::min(kChunkBytes, v.size() - o), nConsumed);
        if (e != WALK_END || walk.nImageLength != v.size())
            state.SkipWithError("walk did not reach the end marker");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(v.size()));
}

// nWidth x nHeight colour at quality 92, each row filled by fnRow(y, row): RGB, 3 bytes a pixel.
std::vector<uint8_t> Compress(int nWidth, int nHeight, const std::function<void(int, uint8_t*)>& fnRow) {
    jpeg_compress_struct info{};
    jpeg_error_mgr err{};
    info.err = jpeg_std_error(&err);
    jpeg_create_compress(&info);
    unsigned char* pOut = nullptr;
    unsigned long nOut = 0;
    jpeg_mem_dest(&info, &pOut, &nOut);
    info.image_width = JDIMENSION(nWidth);
    info.image_height = JDIMENSION(nHeight);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 92, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<uint8_t> row(size_t(nWidth) * 3);
    while (info.next_scanline < info.image_height) {
        fnRow(int(info.next_scanline), row.data());
        JSAMPROW pRow = row.data();
        jpeg_write_scanlines(&info, &pRow, 1);
    }
    jpeg_finish_compress(&info);
    std::vector<uint8_t> v(pOut, pOut + nOut);
    jpeg_destroy_compress(&info);
    std::free(pOut);
    return v;
}

// A photo as a camera leaves it: nWidth x nHeight colour, soft gradients under sensor-like
// noise, quality 92.
std::vector<uint8_t> EncodePhoto(int nWidth, int nHeight, uint32_t nSeed = 7) {
    std::mt19937 rng(nSeed);
    return Compress(nWidth, nHeight, [&](int y, uint8_t* row) {
        for (int x = 0; x < nWidth; ++x)
            for (int c = 0; c < 3; ++c)
                row[size_t(x) * 3 + size_t(c)] = uint8_t(
                    std::clamp(int((x * (c + 1) + y * (3 - c)) / 40 % 200) + int(rng() % 24), 0, 255));
    });
}

// A photo of a scene: a smooth sky over ground whose detail is strong in large shapes and weaker
// the finer it is (as in photos of the world, unlike the noise that fills every block of
// EncodePhoto's), its roughness varying from place to place, under faint sensor noise, quality
// 92. Many of its blocks hold few coefficients; the textured ones hold large ones, whose codes and
// magnitude bits together are long.
std::vector<uint8_t> EncodeScene(int nWidth, int nHeight, uint32_t nSeed = 7) {
    std::mt19937 rng(nSeed);
    std::uniform_real_distribution<float> uni(-1.f, 1.f);
    // Value noise in octaves of 512 down to 2 pixels a cell, bilinearly interpolated.
    struct OCTAVE {
        int nCell, nCols;
        float dAmp;
        std::vector<float> grid;
    };
    std::vector<OCTAVE> octaves;
    for (int nCell = 512; nCell >= 2; nCell /= 2) {
        OCTAVE o{nCell, nWidth / nCell + 2, 130.f * std::pow(float(nCell) / 512.f, 0.3f), {}};
        o.grid.resize(size_t(o.nCols) * size_t(nHeight / nCell + 2));
        for (float& g : o.grid)
            g = uni(rng);
        octaves.push_back(std::move(o));
    }
    auto Noise = [](const OCTAVE& o, int x, int y) {
        const float fx = float(x % o.nCell) / float(o.nCell), fy = float(y % o.nCell) / float(o.nCell);
        const float* r0 = &o.grid[size_t(y / o.nCell) * size_t(o.nCols) + size_t(x / o.nCell)];
        const float* r1 = r0 + o.nCols;
        return (r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy;
    };
    std::vector<float> horizon(static_cast<size_t>(nWidth));
    for (int x = 0; x < nWidth; ++x)
        horizon[size_t(x)] =
            float(nHeight) * (0.38f + 0.06f * Noise(octaves[0], x, 0) + 0.02f * Noise(octaves[2], x, 0));
    return Compress(nWidth, nHeight, [&](int y, uint8_t* row) {
        for (int x = 0; x < nWidth; ++x) {
            float r = 0, g = 0, b = 0;
            if (float(y) < horizon[size_t(x)]) {
                const float t = float(y) / float(nHeight), c = 8.f * Noise(octaves[1], x, y);
                r = 90 + 80 * t + c;
                g = 140 + 60 * t + c;
                b = 220 - 20 * t + c;
            } else {
                const float dRough = 0.8f + 0.7f * Noise(octaves[0], x + 11, y + 5);
                float d = 0;
                for (size_t i = 0; i < octaves.size(); ++i)
                    d += octaves[i].dAmp * Noise(octaves[i], x, y) * (i < 3 ? 1.f : dRough);
                const float m = Noise(octaves[1], x + 7, y + 3);
                r = 100 + 30 * m + d;
                g = 110 - 20 * m + d;
                b = 60 + 10 * m + d * 0.8f;
            }
            const int n = int(rng() % 5) - 2;
            row[size_t(x) * 3] = uint8_t(std::clamp(int(r) + n, 0, 255));
            row[size_t(x) * 3 + 1] = uint8_t(std::clamp(int(g) + n, 0, 255));
            row[size_t(x) * 3 + 2] = uint8_t(std::clamp(int(b) + n, 0, 255));
        }
    });
}

// The noise-filled photos of 12 and 3 megapixels, or (bScene) the scene of 12.
const std::vector<uint8_t>& Photo(int nMegapixels, bool bScene = false) {
    static const std::vector<uint8_t> photo12 = EncodePhoto(4000, 3000);
    static const std::vector<uint8_t> photo3 = EncodePhoto(2000, 1500);
    if (bScene) {
        static const std::vector<uint8_t> scene12 = EncodeScene(4000, 3000);
        return scene12;
    }
    return nMegapixels == 12 ? photo12 : photo3;
}

// range(0): the photo's megapixels; range(1): 1 for the check, 0 for libjpeg-turbo alone;
// range(2): 1 for the scene.
void BM_CheckPhoto(benchmark::State& state) {
    const std::vector<uint8_t>& photo = Photo(int(state.range(0)), state.range(2) != 0);
    const bool bCheck = state.range(1) != 0;
    for (auto _ : state)
        if (!(bCheck ? DecodeJpeg(photo.data(), photo.size())
                     : DecodeJpegWithLibjpeg(photo.data(), photo.size()))
                 .bWhole)
            state.SkipWithError("the photo does not decode");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(photo.size()));
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// The check against libjpeg-turbo alone on one photo, in photos per second of the thread's own
// processor time (what other programs on a shared host take from it is not counted): rounds of
// kDecodes decodes each, the two in turns, which one goes first alternating; the medians of each
// and of the rounds' ratios.
void CompareChecks(int nMegapixels, bool bScene) {
    constexpr int kRounds = 9, kDecodes = 8;
    const std::vector<uint8_t>& photo = Photo(nMegapixels, bScene);
    const char* pszKind = bScene ? " scene" : "";
    auto CpuSeconds = [] {
        timespec t{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    // Photos per second; 0 when one does not decode whole.
    auto Rate = [&](bool bCheck) {
        const double dStart = CpuSeconds();
        for (int i = 0; i < kDecodes; ++i)
            if (!(bCheck ? DecodeJpeg(photo.data(), photo.size())
                         : DecodeJpegWithLibjpeg(photo.data(), photo.size()))
                     .bWhole)
                return 0.0;
        return kDecodes / (CpuSeconds() - dStart);
    };
    std::vector<double> checks, alone, ratios;
    for (int r = 0; r < kRounds; ++r) {
        double dCheck = 0, dAlone = 0;
        if (r % 2 == 0) {
            dCheck = Rate(true);
            dAlone = Rate(false);
        } else {
            dAlone = Rate(false);
            dCheck = Rate(true);
        }
        if (dCheck <= 0 || dAlone <= 0) {
            std::printf("check of a %d-megapixel%s photo: it does not decode whole\n", nMegapixels, pszKind);
            return;
        }
        checks.push_back(dCheck);
        alone.push_back(dAlone);
        ratios.push_back(dCheck / dAlone);
    }
    auto Median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf(
        "check of a %d-megapixel%s photo on one thread (processor time, median of %d alternating rounds): "
        "%.1f photos/s, libjpeg-turbo alone %.1f: %.2fx  (rounds %.2f to %.2f; target >= 3; %.0f MB/s "
        "per check thread)\n",
        nMegapixels, pszKind, kRounds, Median(checks), Median(alone), Median(ratios),
        *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()),
        Median(checks) * double(photo.size()) / 1e6);
}

// An image of nBytes filled with photos back to back, each at a 4 KiB boundary: a few distinct
// ones of nWidth x nHeight in turn. The number of photos, or -1 when it could not be written.
int MakePhotoImage(const std::string& strPath, uint64_t nBytes, int nWidth, int nHeight) {
    std::vector<std::vector<uint8_t>> photos;
    for (uint32_t i = 0; i < 4; ++i)
        photos.push_back(EncodePhoto(nWidth, nHeight, 100 + i));
    int fd = ::open(strPath.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    int nPhotos = 0;
    bool bOk = ::ftruncate(fd, static_cast<off_t>(nBytes)) == 0;
    for (uint64_t o = 0; bOk; ++nPhotos) {
        const std::vector<uint8_t>& p = photos[size_t(nPhotos) % photos.size()];
        if (o + p.size() > nBytes)
            break;
        bOk = ::pwrite(fd, p.data(), p.size(), static_cast<off_t>(o)) == static_cast<ssize_t>(p.size());
        o = (o + p.size() + 4095) / 4096 * 4096;
    }
    bOk = bOk && ::fsync(fd) == 0;
    ::close(fd);
    return bOk ? nPhotos : -1;
}

// Runs argv to its end with its output to fd (-1: none); its peak resident memory in KiB, or -1
// when it could not run or failed.
long RunForPeak(char* const* argv, int fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int nErr = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (nErr != 0)
        return -1;
    int nStatus = 0;
    rusage usage{};
    if (::wait4(pid, &nStatus, 0, &usage) != pid || !WIFEXITED(nStatus) || WEXITSTATUS(nStatus) != 0)
        return -1;
    return usage.ru_maxrss;
}

// The peak resident memory of args in MiB, or -1. A spawned program's peak counts that of the
// process it was spawned from (it shares its memory until it starts), so it is measured from a
// small process of its own (this program with --peak-of), not from this large one.
double PeakMiB(std::vector<std::string> args) {
    args.insert(args.begin(), {"/proc/self/exe", "--peak-of"});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const long nOk = RunForPeak(argv.data(), fds[1]);
    ::close(fds[1]);
    char szOut[64] = {};
    const ssize_t n = ::read(fds[0], szOut, sizeof szOut - 1);
    ::close(fds[0]);
    const long nKiB = n > 0 ? std::atol(szOut) : -1;
    return nOk < 0 || nKiB <= 0 ? -1 : double(nKiB) / 1024.0;
}

// In the process of its own: a JPEG scan of the image with the page's defaults; fails unless it
// finds nExpected photos, all complete.
class CCheckCounter : public CScanReceiver {
  public:
    void OnImageFound(FoundImage) override { ++m_nFound; }
    void OnImageChecked(const FIND_CHECK& check) override { m_nComplete += check.eStatus == FIND_COMPLETE; }
    void OnScanFinished() override {}
    void OnScanAborted() override { m_bAborted = true; }
    int m_nFound = 0, m_nComplete = 0;
    bool m_bAborted = false;
};

int ScanForPeak(const char* pszImage, int nExpected) {
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(pszImage, PosixBlockDevice::ReadOnly, nErr);
    if (!dev)
        return 1;
    ScanParams params;
    CCheckCounter rec;
    CRunControl control;
    ScanThreadProc(params, *dev, rec, control);
    std::printf("%d found, %d complete\n", rec.m_nFound, rec.m_nComplete);
    return !rec.m_bAborted && rec.m_nFound == nExpected && rec.m_nComplete == nExpected ? 0 : 1;
}

// A device that counts the bytes read through it (by the scan and its checks together) and,
// with a rate, lets them through no faster than a card would: its readers share that rate.
class CCountingDevice : public BlockDevice {
  public:
    explicit CCountingDevice(BlockDevice& device, double dBytesPerSecond = 0)
        : m_device(device), m_dBytesPerSecond(dBytesPerSecond) {}
    uint64_t Size() const override { return m_device.Size(); }
    uint32_t SectorSize() const override { return m_device.SectorSize(); }
    IoResult Read(uint64_t nOffset, void* pBuffer, uint64_t nBytes) override {
        if (m_dBytesPerSecond > 0) {
            std::chrono::steady_clock::time_point tDone;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                const auto tNow = std::chrono::steady_clock::now();
                m_tFree = std::max(m_tFree, tNow) +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(double(nBytes) / m_dBytesPerSecond));
                tDone = m_tFree;
            }
            std::this_thread::sleep_until(tDone);
        }
        IoResult r = m_device.Read(nOffset, pBuffer, nBytes);
        m_nRead += r.nDone;
        return r;
    }
    IoResult Write(uint64_t nOffset, const void* pBuffer, uint64_t nBytes) override {
        return m_device.Write(nOffset, pBuffer, nBytes);
    }
    int Flush() override { return m_device.Flush(); }
    std::atomic<uint64_t> m_nRead{0};

  private:
    BlockDevice& m_device;
    const double m_dBytesPerSecond;
    std::mutex m_mutex;
    std::chrono::steady_clock::time_point m_tFree{}; // when the card is done with what it was given
};

// A JPEG scan of the image of photos with nMemoryBytes for its checks, in MB/s, on a card of
// dBytesPerSecond (0: as fast as the image's file); nRead: the bytes it read, its checks'
// included. 0 when it does not find and check every photo whole.
double ScanPhotosMBs(const std::string& strImage, int nExpected, size_t nMemoryBytes, uint64_t& nRead,
                     double dBytesPerSecond = 0) {
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(strImage, PosixBlockDevice::ReadOnly, nErr);
    if (!dev)
        return 0;
    CCountingDevice counting(*dev, dBytesPerSecond);
    ScanParams params;
    params.nCheckMemoryBytes = nMemoryBytes;
    CCheckCounter rec;
    CRunControl control;
    const auto tStart = std::chrono::steady_clock::now();
    ScanThreadProc(params, counting, rec, control);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    nRead = counting.m_nRead;
    if (rec.m_bAborted || rec.m_nFound != nExpected || rec.m_nComplete != nExpected)
        return 0;
    return double(dev->Size()) / dSeconds / 1e6;
}

// The image read whole with O_DIRECT in the scan's chunk size, in MB/s.
double DirectReadMBs(const std::string& strImage) {
    int fd = ::open(strImage.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    if (fd < 0)
        return 0;
    AlignedBuffer buf(kChunkBytes);
    uint64_t nBytes = 0;
    const auto tStart = std::chrono::steady_clock::now();
    for (ssize_t n; (n = ::pread(fd, buf.data(), kChunkBytes, static_cast<off_t>(nBytes))) > 0;)
        nBytes += uint64_t(n);
    const double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - tStart).count();
    ::close(fd);
    return double(nBytes) / dSeconds / 1e6;
}

// The scan of an image of photos that decode, each checked: its speed against an O_DIRECT read
// of the image and the bytes it read against the image's size, with the default memory for the
// checks and with too little to hold a chunk of the scan's (every photo then read from the disk
// by its check again).
void ComparePhotoScans(const std::string& strImage, int nPhotos, uint64_t nBytes) {
    const double dRead = DirectReadMBs(strImage);
    uint64_t nHeldRead = 0, nRereadRead = 0;
    const double dHeld = ScanPhotosMBs(strImage, nPhotos, ScanParams{}.nCheckMemoryBytes, nHeldRead);
    const double dReread = ScanPhotosMBs(strImage, nPhotos, 4u << 20, nRereadRead);
    if (dRead <= 0 || dHeld <= 0 || dReread <= 0) {
        std::printf("  photo scans failed (%.0f, %.0f, %.0f MB/s)\n", dRead, dHeld, dReread);
        return;
    }
    std::printf("  scan / O_DIRECT read: %.2f (%.0f vs %.0f MB/s), bytes read / image %.2f; with the checks "
                "reading every photo again: %.2f (%.0f MB/s), bytes read / image %.2f\n",
                dHeld / dRead, dHeld, dRead, double(nHeldRead) / double(nBytes), dReread / dRead, dReread,
                double(nRereadRead) / double(nBytes));
}

// The same on a card of 90 MB/s (a fast SD card) holding 256 MiB of photos, against reading the
// card whole at that rate: the checks keep up with such a card, and each photo read twice would
// nearly halve the scan's speed.
void ComparePhotoScansOnACard() {
    constexpr double kCardBytesPerSecond = 90e6;
    constexpr uint64_t kBytes = 256ull << 20;
    const std::string strImage = BenchDir() + "/vornik-bench-card.img";
    const int nPhotos = MakePhotoImage(strImage, kBytes, 1344, 1008);
    if (nPhotos < 0) {
        std::printf("card of photos: cannot write the image %s\n", strImage.c_str());
        return;
    }
    uint64_t nHeldRead = 0, nRereadRead = 0;
    const double dHeld =
        ScanPhotosMBs(strImage, nPhotos, ScanParams{}.nCheckMemoryBytes, nHeldRead, kCardBytesPerSecond);
    const double dReread = ScanPhotosMBs(strImage, nPhotos, 4u << 20, nRereadRead, kCardBytesPerSecond);
    ::unlink(strImage.c_str());
    const double dCard = kCardBytesPerSecond / 1e6;
    if (dHeld <= 0 || dReread <= 0) {
        std::printf("card of photos: scans failed (%.0f, %.0f MB/s)\n", dHeld, dReread);
        return;
    }
    std::printf(
        "JPEG scan of a 90 MB/s card of photos (%d photos of 1344 x 1008, 256 MiB): scan / card read "
        "%.2f (%.0f MB/s), bytes read / card %.2f (target near 1); with the checks reading every photo "
        "again: %.2f (%.0f MB/s), bytes read / card %.2f\n",
        nPhotos, dHeld / dCard, dHeld, double(nHeldRead) / double(kBytes), dReread / dCard, dReread,
        double(nRereadRead) / double(kBytes));
}

// The peak memory of the scan and of PhotoRec on an image of photos.
void ComparePeaks(const char* pszWhat, uint64_t nBytes, int nWidth, int nHeight, double dTargetMiB) {
    const std::string strImage = BenchDir() + "/vornik-bench-photos.img";
    const int nPhotos = MakePhotoImage(strImage, nBytes, nWidth, nHeight);
    if (nPhotos < 0) {
        std::printf("%s: cannot write the image %s\n", pszWhat, strImage.c_str());
        return;
    }
    const double dScan = PeakMiB({"/proc/self/exe", "--scan-for-peak", strImage, std::to_string(nPhotos)});
    const std::string strOut = BenchDir() + "/vornik-bench-photorec";
    double dPeer = -1;
    if (::access("/usr/bin/photorec", X_OK) == 0) {
        dPeer = PeakMiB({"/usr/bin/photorec", "/d", strOut, "/cmd", strImage,
                         "partition_none,fileopt,everything,disable,jpg,enable,search"});
        // It writes its files in folders of 500: strOut.1, strOut.2 and so on.
        for (int i = 1;; ++i) {
            std::error_code ec;
            if (std::filesystem::remove_all(strOut + "." + std::to_string(i), ec) == 0 || ec)
                break;
        }
    }
    std::printf("%s (%d photos of %d x %d, %.0f MiB):\n", pszWhat, nPhotos, nWidth, nHeight,
                double(nBytes) / 1048576.0);
    ComparePhotoScans(strImage, nPhotos, nBytes);
    ::unlink(strImage.c_str());
    std::printf("%s (%d photos of %d x %d, %.0f MiB): scan peak %.0f MiB (target <= %.0f)", pszWhat, nPhotos,
                nWidth, nHeight, double(nBytes) / 1048576.0, dScan, dTargetMiB);
    if (dPeer > 0)
        std::printf(", PhotoRec %.0f MiB, scan / PhotoRec %.2f (target <= 1)\n", dPeer, dScan / dPeer);
    else
        std::printf(", PhotoRec not run\n");
}

class CRatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
                double d =
                    r.counters.count("bytes_per_second") ? double(r.counters.at("bytes_per_second")) : 0.0;
                auto& best = m_best[r.benchmark_name()];
                best = std::max(best, d);
                double dItems =
                    r.counters.count("items_per_second") ? double(r.counters.at("items_per_second")) : 0.0;
                auto& bestItems = m_bestItems[r.benchmark_name()];
                bestItems = std::max(bestItems, dItems);
            }
        ConsoleReporter::ReportRuns(runs);
    }
    // The best items per second of the runs whose names start with strPrefix.
    double Items(const std::string& strPrefix) const {
        double d = 0;
        for (const auto& [k, v] : m_bestItems)
            if (k.rfind(strPrefix, 0) == 0)
                d = std::max(d, v);
        return d;
    }
    double Get(const std::string& strName) const {
        auto it = m_best.find(strName);
        return it == m_best.end() ? 0.0 : it->second;
    }
    double Best(const std::string& strPrefix) const {
        double d = 0;
        for (const auto& [k, v] : m_best)
            if (k.rfind(strPrefix, 0) == 0)
                d = std::max(d, v);
        return d;
    }

  private:
    std::map<std::string, double> m_best;
    std::map<std::string, double> m_bestItems;
};

} // namespace

BENCHMARK(BM_MemchrEveryFF)->Repetitions(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Walk)->Repetitions(3)->Unit(benchmark::kMillisecond);
// Check and libjpeg-turbo alone in turn, so that both see the same machine.
BENCHMARK(BM_CheckPhoto)
    ->ArgsProduct({{12, 3}, {0, 1}, {0}})
    ->Args({12, 0, 1})
    ->Args({12, 1, 1})
    ->Repetitions(3)
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--scan-for-peak") == 0)
        return ScanForPeak(argv[2], std::atoi(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "--peak-of") == 0) {
        const long nKiB = RunForPeak(argv + 2, -1);
        std::printf("%ld\n", nKiB);
        return nKiB < 0 ? 1 : 0;
    }
    // With a filter, the peaks are measured only when it names them ("Peak").
    bool bPeaks = true;
    for (int i = 1; i < argc; ++i)
        if (std::strncmp(argv[i], "--benchmark_filter=", 19) == 0)
            bPeaks = std::strstr(argv[i], "Peak") != nullptr;
    benchmark::Initialize(&argc, argv);
    if (!MakeImage()) {
        std::fprintf(stderr, "cannot write the 1 GiB image %s\n", g_strImage.c_str());
        return 1;
    }
    // Reference and scan alternate, so that both see the same disk conditions; the best of each
    // counts.
    constexpr int kPairs = 5;
    for (int i = 0; i < kPairs; ++i) {
        benchmark::RegisterBenchmark(("BM_DirectRead/" + std::to_string(i)).c_str(), BM_DirectRead)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_Scan/" + std::to_string(i)).c_str(), BM_Scan)
            ->Arg(0)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("BM_ScanAll/" + std::to_string(i)).c_str(), BM_Scan)
            ->Arg(1)
            ->Iterations(1)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    ::unlink(g_strImage.c_str());
    // Each scan against the read just before it; the median of those ratios.
    for (const char* pszScan : {"BM_Scan", "BM_ScanAll"}) {
        std::vector<double> ratios;
        for (int i = 0; i < kPairs; ++i) {
            double dR = reporter.Get("BM_DirectRead/" + std::to_string(i) + "/iterations:1/real_time");
            double dS =
                reporter.Get(std::string(pszScan) + "/" + std::to_string(i) + "/" +
                             (std::string(pszScan) == "BM_Scan" ? "0" : "1") + "/iterations:1/real_time");
            if (dR > 0 && dS > 0)
                ratios.push_back(dS / dR);
        }
        std::sort(ratios.begin(), ratios.end());
        if (!ratios.empty())
            std::printf("%s / O_DIRECT read, median of %zu alternating pairs: %.2f  (target >= 0.9)\n",
                        std::string(pszScan) == "BM_Scan" ? "JPEG scan" : "scan for every kind",
                        ratios.size(), ratios[ratios.size() / 2]);
    }
    double dRead = reporter.Best("BM_DirectRead"), dScan = reporter.Best("BM_Scan/");
    double dMemchr = reporter.Best("BM_MemchrEveryFF"), dWalk = reporter.Best("BM_Walk");
    if (dRead > 0 && dScan > 0)
        std::printf("scan / O_DIRECT read, best of each (1 GiB, 512 KiB chunks): %.2f  (%.0f vs %.0f MB/s)\n",
                    dScan / dRead, dScan / 1e6, dRead / 1e6);
    if (dMemchr > 0 && dWalk > 0)
        std::printf("walk / memchr every FF (64 MiB scan data): %.2f  (%.0f vs %.0f MB/s; target >= 0.5)\n",
                    dWalk / dMemchr, dWalk / 1e6, dMemchr / 1e6);
    for (const auto& [nMp, bScene] : {std::pair(12, false), std::pair(3, false), std::pair(12, true)}) {
        const std::string strName = "BM_CheckPhoto/" + std::to_string(nMp);
        const std::string strKind = bScene ? "/1/" : "/0/";
        const double dRef = reporter.Items(strName + "/0" + strKind),
                     dCheck = reporter.Items(strName + "/1" + strKind);
        if (dRef > 0 && dCheck > 0) {
            std::printf(
                "check of a %d-megapixel%s photo on one thread, best of each (wall time): %.1f photos/s, "
                "libjpeg-turbo alone %.1f: %.2fx\n",
                nMp, bScene ? " scene" : "", dCheck, dRef, dCheck / dRef);
            CompareChecks(nMp, bScene);
        }
    }
    if (double dCheck = reporter.Best("BM_CheckPhoto/12/1/0/"); dCheck > 0)
        std::printf(
            "with the scan's %u check threads the checks keep pace with disks up to about %.0f MB/s of "
            "12-megapixel photos\n",
            ScanCheckThreads(), ScanCheckThreads() * dCheck / 1e6);
    if (bPeaks) {
        ComparePeaks("JPEG scan of a card of photos", 2ull << 30, 1344, 1008, 128);
        ComparePeaks("JPEG scan of a card of 24-megapixel photos", 1ull << 30, 6000, 4000, 128);
        ComparePhotoScansOnACard();
    }
    benchmark::Shutdown();
    return 0;
}
