// Fragmented photos: files complete and seconds for Vornik's scan against PhotoRec (Debian
// testdisk, its /cmd mode) on the same card in the same run, PhotoRec in its default paranoid
// mode and with brute force. The card is a 1 GiB FAT32 card with 4 KiB clusters made with
// mkfs.fat, mtools and ffmpeg (tests/recover/FragmentedCard.h): ten 12-megapixel photos in 2 to 7
// pieces between smaller photos and other files, then formatted. A find is complete when its
// SHA-256 is that of an original. Both look for JPEGs only. VORNIK_BENCH_DIR chooses where the
// card is made (default /var/tmp: disk-backed).
#include "device/PosixBlockDevice.h"
#include "recover/JpegScan.h"
#include "recover/RecoverStart.h"
#include "tests/recover/FatCard.h"
#include "tests/recover/FragmentedCard.h"
#include "tests/support/TestUtil.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <csignal>
#include <sys/wait.h>

namespace {

namespace fs = std::filesystem;

class CFinds : public CScanReceiver {
  public:
    void OnImageFound(FoundImage image) override { m_found.push_back(std::move(image)); }
    void OnImageChecked(const FIND_CHECK& check) override {
        if (check.nFind >= 0 && size_t(check.nFind) < m_found.size())
            m_found[size_t(check.nFind)].ApplyCheck(check);
    }
    void OnScanFinished() override {}
    void OnScanAborted() override {}
    std::vector<FoundImage> m_found;
};

class CSilentAsker : public CAsker {
  public:
    bool Ask(const ASK_MESSAGE&) override { return false; }
    void Tell(const ASK_MESSAGE&) override {}
};

struct SCORE {
    double dSeconds = 0;
    size_t nFiles = 0;
    size_t nComplete = 0;   // files equal to an original
    size_t nFragmented = 0; // of them, photos that lay in pieces
};

std::set<std::string> HashesUnder(const std::string& strDir) {
    std::set<std::string> hashes;
    for (const auto& e : fs::recursive_directory_iterator(strDir))
        if (e.is_regular_file() && e.path().filename() != "report.xml")
            hashes.insert(Sha256Of(e.path().string()));
    return hashes;
}

SCORE Score(const std::string& strDir, size_t nFiles, const FRAGMENTED_CARD& card) {
    SCORE s;
    s.nFiles = nFiles;
    std::set<std::string> hashes = HashesUnder(strDir);
    for (const auto& strPhoto : card.fragmented)
        if (hashes.count(Sha256Of(strPhoto)))
            ++s.nComplete, ++s.nFragmented;
    for (const auto& strPhoto : card.whole)
        s.nComplete += hashes.count(Sha256Of(strPhoto));
    return s;
}

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

SCORE RunVornik(const FRAGMENTED_CARD& card, const std::string& strOut) {
    int nErr = 0;
    auto dev = PosixBlockDevice::Open(card.strImage, PosixBlockDevice::ReadOnly, nErr);
    if (!dev)
        return {};
    ScanParams params;
    params.szDevice = card.strImage;
    CFinds finds;
    CRunControl control;
    auto t0 = std::chrono::steady_clock::now();
    ScanThreadProc(params, *dev, finds, control);
    double dScan = Seconds(t0);
    fs::create_directories(strOut);
    std::unique_ptr<BlockDevice> pSource;
    CSilentAsker asker;
    for (const FoundImage& f : finds.m_found) {
        CRunControl copyRun;
        SaveFoundImage(f, strOut, pSource, SAVE_REFUSE_RISKS, asker, copyRun, nErr);
    }
    // As PhotoRec's time includes writing its files, so does this one.
    const double dWithCopies = Seconds(t0);
    std::printf("(Vornik: scan %.2f s, with the copies written %.2f s)\n", dScan, dWithCopies);
    SCORE s = Score(strOut, finds.m_found.size(), card);
    s.dSeconds = dWithCopies;
    return s;
}

SCORE RunPhotoRec(const FRAGMENTED_CARD& card, const std::string& strOut, const char* szParanoid,
                  std::chrono::milliseconds tBound) {
    fs::create_directories(strOut);
    auto t0 = std::chrono::steady_clock::now();
    std::string strCmd = std::string("partition_none,options,") + szParanoid +
                         ",fileopt,everything,disable,jpg,enable,wholespace,search";
    std::string strLog;
    pid_t nChild = 0;
    // Run in its output folder: PhotoRec leaves its session file in the folder it runs in.
    int nRc = RunCommandBounded(
        {"sh", "-c", "cd \"$0\" && exec photorec /d recup /cmd \"$1\" \"$2\"", strOut, card.strImage, strCmd},
        tBound, &strLog, &nChild);
    double d = Seconds(t0);
    if (nRc == -2 && nChild > 0) {
        // Ours, started above: ended by its id.
        ::kill(nChild, SIGKILL);
        ::waitpid(nChild, nullptr, 0);
        std::printf("(PhotoRec %s stopped after %.0f s; its files so far are counted)\n", szParanoid, d);
    }
    size_t nFiles = 0;
    for (const auto& e : fs::recursive_directory_iterator(strOut))
        nFiles += e.is_regular_file() && e.path().extension() == ".jpg";
    SCORE s = Score(strOut, nFiles, card);
    s.dSeconds = d;
    return s;
}

void Print(const char* szWho, const SCORE& s, const FRAGMENTED_CARD& card) {
    std::printf("%-26s %6zu files %4zu of %zu complete %4zu of %zu in pieces whole %8.2f s\n", szWho,
                s.nFiles, s.nComplete, card.fragmented.size() + card.whole.size(), s.nFragmented,
                card.fragmented.size(), s.dSeconds);
}

} // namespace

int main() {
    const char* szDir = std::getenv("VORNIK_BENCH_DIR");
    setenv("TMPDIR", szDir ? szDir : "/var/tmp", 1);
    CTempDir dir;
    FRAGMENTED_CARD card;
    FRAGMENTED_CARD_SHAPE shape;
    shape.nImageBytes = 1ull << 30;
    shape.nClusterBytes = 4096;
    shape.strLargeSize = "4000x3000";
    shape.strSmallSize = "2000x1500";
    std::string strWhyNot = MakeFragmentedCard(dir.Path(), card, shape);
    if (!strWhyNot.empty()) {
        std::printf("cannot make the card: %s\n", strWhyNot.c_str());
        return 1;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("1 GiB FAT32 card, 4 KiB clusters, formatted: %zu photos in 2-7 pieces, %zu whole\n",
                card.fragmented.size(), card.whole.size());
    SCORE vornik = RunVornik(card, dir.File("vornik"));
    Print("Vornik", vornik, card);
    if (RunCommand({"sh", "-c", "command -v photorec"}) != 0) {
        std::printf("photorec is not installed (testdisk): no reference\n");
        return 0;
    }
    // VORNIK_BENCH_PHOTOREC_SECONDS bounds each PhotoRec run (default 3600).
    const char* szBound = std::getenv("VORNIK_BENCH_PHOTOREC_SECONDS");
    const std::chrono::milliseconds tBound(1000LL * (szBound ? std::atoll(szBound) : 3600));
    SCORE paranoid = RunPhotoRec(card, dir.File("photorec"), "paranoid", tBound);
    Print("PhotoRec (paranoid)", paranoid, card);
    SCORE brute = RunPhotoRec(card, dir.File("photorec-bf"), "paranoid_bf", tBound);
    Print("PhotoRec (brute force)", brute, card);
    if (vornik.dSeconds > 0)
        std::printf("PhotoRec brute force / Vornik time: %.1fx; PhotoRec paranoid / Vornik time: %.1fx\n",
                    brute.dSeconds / vornik.dSeconds, paranoid.dSeconds / vornik.dSeconds);
    return 0;
}
