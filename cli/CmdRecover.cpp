/*
 * Scans a drive for photos and videos, saves the finds to a folder unless only a list is wanted,
 * and prints them as a table or as JSON. RunRecover goes through these steps strictly in turn:
 * judge and create the folder, open the disk, scan to the end, write, print. RunScan lets the scan
 * work on a second thread and fills CCollectingReceiver; its finds are read only once that thread
 * is done. Printing comes last because WritePhoto can change a find's name.
 */
#include "cli/CTerminalAsker.h"
#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "common/Json.h"
#include "recover/JpegScan.h"
#include "recover/RecoverStart.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <future>
#include <iostream>
#include <unistd.h>
#include <vector>

namespace {

struct RECOVER_OPTIONS {
    std::string strId;
    std::string strOut;
    bool bList = false;
    bool bJson = false;
    bool bDeep = false;
    bool bKeepDamaged = false;
    std::string strFormats = FindTypeListText(kFindDefaultTypes);
    // Holds the default until the command's callback parses strFormats into it, before RunRecover
    // starts.
    FindTypeSet nTypes = kFindDefaultTypes; // from strFormats
};

// Has no lock: the scan fills it, and RunRecover looks at it only after RunScan has waited for the
// scan to end.
class CCollectingReceiver : public CScanReceiver {
  public:
    void OnImageFound(FoundImage image) override { m_found.push_back(std::move(image)); }
    // nFind is the position of the find in the order of arrival, so m_found must not be sorted or
    // thinned out during a scan. A number outside the list is ignored; the test for a negative one
    // comes before the cast, which would turn it into a huge index.
    void OnImageChecked(const FIND_CHECK& check) override {
        if (check.nFind >= 0 && size_t(check.nFind) < m_found.size())
            m_found[size_t(check.nFind)].ApplyCheck(check);
    }
    void OnScanFinished() override { m_bFinished = true; }
    void OnScanAborted() override { m_bFinished = false; }

    std::vector<FoundImage> m_found;
    bool m_bFinished = false;
};

// Scans with a progress line on stderr, which the scan's own percentage drives.
void RunScan(const ScanParams& params, BlockDevice& dev, CCollectingReceiver& receiver) {
    CRunControl scanRun;
    std::future<int> done =
        std::async(std::launch::async, [&] { return ScanThreadProc(params, dev, receiver, scanRun); });
    bool bTty = ::isatty(2);
    // No percentage equals -1, so the first turn already prints, even at 0.
    int nShown = -1;
    while (true) {
        // Wakes at once when the scan ends, else every 100 ms to move the progress line.
        bool bEnded = done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready;
        int nPercent = scanRun.Progress().nPercent;
        // Prints only on a change, so a slow scan does not rewrite the same line ten times a
        // second.
        if (bTty && nPercent != nShown) {
            std::fprintf(stderr, "\r%d%% scanned", nPercent);
            nShown = nPercent;
        }
        if (bEnded)
            break;
    }
    // Passes on an exception thrown in the scan, and makes sure the thread is done with the
    // receiver before it is read.
    done.get();
    // On a terminal \r writes over the last percentage; otherwise this is the only line the scan
    // leaves on stderr.
    std::fprintf(stderr, bTty ? "\r%s\n" : "%s\n", receiver.m_bFinished ? "100% scanned" : "Scan aborted.");
}

// Writes one find as <folder>/<name>, under a name of its own when that one is taken; never
// replaces an existing file. On success the find carries the name it was saved as.
bool WritePhoto(FoundImage& image, const std::string& strFolder, std::unique_ptr<BlockDevice>& pDev,
                CAsker& asker) {
    CRunControl copyRun;
    int nErr = 0;
    std::string strSaved;
    // SAVE_REFUSE_RISKS matches the folder check in RunRecover. The device is handed over as a
    // reference to its owner, so this call may not assume that the pointer inside stays the same.
    switch (SaveFoundImage(image, strFolder, pDev, SAVE_REFUSE_RISKS, asker, copyRun, nErr, {}, &strSaved)) {
    case SAVE_DONE:
        // Cuts the folder and one separator off the path: "out/IMG_1.jpeg" with the folder "out"
        // loses 4 characters and leaves "IMG_1.jpeg". This relies on the path beginning with
        // strFolder exactly as given.
        image.szName = strSaved.substr(strFolder.size() + 1);
        return true;
    // Returns false without a message of its own; the table then shows the find as failed.
    case SAVE_KEPT_EXISTING:
        break;
    case SAVE_NO_SOURCE:
    case SAVE_NO_FILE:
        PrintError(RecoveredPhotoPath(strFolder, image) + ": " + std::strerror(nErr));
        break;
    case SAVE_COPY_FAILED:
        PrintError(std::string("Failed to recover:  ") + image.szName);
        break;
    }
    return false;
}

// Returns kExitNoDevice when the drive cannot be resolved or opened, and kExitFailure for a
// refused folder, an aborted scan or a find that was not written.
int RunRecover(const RECOVER_OPTIONS& o) {
    std::string strDisk;
    if (!ResolveReadableDrive(o.strId, strDisk))
        return kExitNoDevice;
    // recover asks nothing: its notices go to stderr, and the risky cases are refused.
    CTerminalAsker asker(false);
    // The folder is judged before it is created: a refused folder on the card leaves no trace.
    if (!o.bList) {
        if (!AcceptRecoveryFolder(o.strOut, strDisk, SAVE_REFUSE_RISKS, asker))
            return kExitFailure;
        std::string strProblem = MakeRecoveryFolder(o.strOut);
        if (!strProblem.empty()) {
            PrintError(strProblem);
            return kExitFailure;
        }
    }
    // Nothing here writes to the card: it is opened for reading only.
    PREPARED_SCAN scan = PrepareScan(strDisk, asker, o.nTypes, o.bDeep);
    if (!scan.Ready()) {
        // Only a failed open has an errno to explain; for any other refusal nothing is printed at
        // this point.
        if (scan.eRefusal == SCAN_NO_HANDLE)
            PrintError(strDisk + ": cannot open: " + std::strerror(scan.nErrno));
        return kExitNoDevice;
    }
    scan.params.bKeepDamaged = o.bKeepDamaged;
    const ScanParams& params = scan.params;
    std::unique_ptr<BlockDevice>& pDev = scan.pDevice;
    CCollectingReceiver receiver;
    RunScan(params, *pDev, receiver);

    // Runs parallel to m_found, index by index, and is filled with 0 so that both outputs can read
    // it safely in a list-only run.
    std::vector<int> written(receiver.m_found.size(), 0);
    bool bAllWritten = true;
    if (!o.bList)
        for (size_t i = 0; i < receiver.m_found.size(); ++i) {
            // One failure does not stop the loop; it only turns the exit code. The finds of an
            // aborted scan are written as well.
            written[i] = WritePhoto(receiver.m_found[i], o.strOut, pDev, asker);
            bAllWritten = bAllWritten && written[i];
        }

    if (o.bJson) {
        std::cout << "{\"device\": " << JsonString(strDisk) << ", \"scan\": \""
                  << (receiver.m_bFinished ? "finished" : "aborted") << "\", \"images\": [";
        for (size_t i = 0; i < receiver.m_found.size(); ++i) {
            // Names and paths come from the card and may hold quotes or control characters, so
            // they pass through JsonString.
            const auto& f = receiver.m_found[i];
            std::cout << (i ? ", " : "") << "{\"name\": " << JsonString(f.szName)
                      << ", \"start\": " << f.nStart
                      << ", \"from\": " << JsonString(NameSourceText(f.eNameSource));
            if (!f.szOriginalPath.empty())
                std::cout << ", \"path\": " << JsonString(f.szOriginalPath);
            if (f.bRejoined)
                std::cout << ", \"rejoined\": true";
            std::cout << ", \"type\": \"" << FindTypeName(f.eType) << "\", \"status\": \""
                      << FindStatusName(f.eStatus) << "\"";
            if (f.eStatus == FIND_DAMAGED)
                std::cout << ", \"damaged_from\": " << f.nDamagedFrom;
            std::cout << ", \"size\": " << f.Size();
            // Left out with --list, where nothing was tried and "false" would read as a failure.
            if (!o.bList)
                std::cout << ", \"recovered\": " << (written[i] ? "true" : "false");
            std::cout << "}";
        }
        std::cout << "]}" << std::endl;
    } else {
        // The locations name the disk, whose path can be long: their column is as wide as they are.
        int nLocationWidth = int(std::strlen("Location"));
        // Starts from the width of the heading, so the column also fits when there are no finds or
        // only short locations.
        for (const auto& f : receiver.m_found)
            nLocationWidth = std::max(nLocationWidth, int(FindLocationText(f).size()));
        std::printf("%-14s %-20s %-4s %-30s %-*s %12s\n", "Filename", "Name from", "Type", "Status",
                    nLocationWidth, "Location", "Size");
        for (size_t i = 0; i < receiver.m_found.size(); ++i) {
            const auto& f = receiver.m_found[i];
            std::string strFrom = NameSourceText(f.eNameSource);
            if (f.bRejoined)
                strFrom += ", rejoined";
            std::printf("%-14s %-20s %-4s %-30s %-*s %12" PRIu64 "%s\n", f.szName.c_str(), strFrom.c_str(),
                        FindTypeExtension(f.eType), FindStatusText(f.eStatus, f.nDamagedFrom).c_str(),
                        nLocationWidth, FindLocationText(f).c_str(), f.Size(),
                        o.bList ? "" : (written[i] ? "  recovered" : "  failed"));
        }
        std::printf("%s\n", FoundCountText(receiver.m_found.size(), receiver.m_bFinished).c_str());
        std::fflush(stdout);
    }
    // With --list bAllWritten stays true, so only the end of the scan decides.
    return receiver.m_bFinished && bAllWritten ? kExitOk : kExitFailure;
}

} // namespace

void AddRecoverCommand(CLI::App& app, int& nExitCode) {
    auto* sub = app.add_subcommand(
        "recover",
        "Scan a drive for photos and videos: first those its FAT or exFAT directories still "
        "list, live or deleted, under their own names; then the rest by their content, starting at "
        "sector boundaries (at any byte with --deep), also inside finds that do not check whole, "
        "pieced together where they lie in pieces; JPEGs named from their Exif date and camera, "
        "other finds as IMG_n.<type>. Each find is "
        "checked and listed with its type and status (exit 0 when the whole drive was scanned and "
        "every find written)");
    // Shared with the callback, because the options are parsed into it after this function has
    // returned.
    auto o = std::make_shared<RECOVER_OPTIONS>();
    sub->add_option("ID", o->strId, "Disk, partition or disk image")->required();
    sub->add_option("--out", o->strOut, "Folder for the recovered photos (on another disk)");
    sub->add_flag("--list", o->bList, "Only list the photos found");
    sub->add_flag("--json", o->bJson, "Print the finds as JSON, with their type and status");
    sub->add_option(
           "--formats", o->strFormats,
           "Kinds to look for, comma-separated: jpeg, png, heic, avif, mp4, mov, 3gp, cr3, tiff, cr2, nef, "
           "arw, dng, orf, rw2, pef, raf, avi, or all")
        ->capture_default_str();
    sub->add_flag("--deep", o->bDeep,
                  "Look for signatures at every byte, not only at sector starts (slower); finds off a "
                  "sector start are kept only when they check whole");
    sub->add_flag("--keep-damaged", o->bKeepDamaged,
                  "With --deep, also keep finds off a sector start that fail their check");
    // Checks what a single option cannot: --out may be missing only with --list, and the kinds
    // have to be known. Both errors are thrown before RunRecover, so a wrong call creates no
    // folder and opens no disk.
    sub->callback([o, &nExitCode] {
        if (o->strOut.empty() && !o->bList)
            throw CLI::RequiredError("--out (or --list)");
        std::string strBad;
        // Also runs when --formats is not given; strFormats then holds the text of the default
        // kinds and is parsed like any other list.
        if (!ParseFindTypeList(o->strFormats, o->nTypes, strBad))
            throw CLI::ValidationError("--formats", "unknown kind \"" + strBad + "\"");
        nExitCode = RunRecover(*o);
    });
}
