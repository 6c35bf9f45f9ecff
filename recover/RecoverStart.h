#pragma once

#include "common/Ask.h"
#include "common/RunControl.h"
#include "device/BlockDevice.h"
#include "recover/CopyParams.h"
#include "recover/FoundImage.h"
#include "recover/ScanParams.h"

#include <functional>
#include <memory>
#include <string>

// The start of a scan and the saving of its finds, shared by the Recover page and
// `vornik-cli recover`, so that both apply the same checks and the same rules for the files
// they write. The card is only ever read.

// Why a scan did not start.
enum SCAN_REFUSAL {
    SCAN_READY,
    SCAN_NO_DRIVE,  // no drive id given
    SCAN_NO_ACCESS, // the drive's size and geometry cannot be read (gone, empty slot)
    SCAN_NO_HANDLE, // the drive cannot be opened for reading
};

// A scan ready to run, or why not. pDevice is open read-only and params name the drive.
struct PREPARED_SCAN {
    SCAN_REFUSAL eRefusal = SCAN_READY;
    int nErrno = 0; // with SCAN_NO_HANDLE: why the open failed
    ScanParams params;
    std::unique_ptr<BlockDevice> pDevice;

    bool Ready() const { return eRefusal == SCAN_READY; }
};

// Checks, in this order, that a drive is named, that its size can be read and that it opens for
// reading; the first check that fails is told through asker (the page's texts: "No selected
// drive!", "Unable to access drive" (caption "ERROR", error tone), "Unable to create device
// handle!") and returned. Asks nothing. A refused scan has opened nothing. The scan looks for
// nTypes, at every byte with bDeep (else at sector starts).
PREPARED_SCAN PrepareScan(const std::string& strDrive, CAsker& asker, FindTypeSet nTypes = kFindJpegOnly,
                          bool bDeep = false);

// How a front end settles the risks of writing photos: the page puts each risk to the user as a
// question; the command line, which may run unattended, never takes them.
enum SAVE_RULE {
    SAVE_ASK_USER,     // ask before using a folder on the card and before replacing a file
    SAVE_REFUSE_RISKS, // refuse a folder on the card; never replace a file, save under a new name
};

// Whether photos of strDisk may be saved into strFolder. A folder on that disk would receive
// the photos in the card's free space, where the photos not yet recovered lie: SAVE_ASK_USER
// asks (default No), SAVE_REFUSE_RISKS tells the refusal. True for a folder elsewhere.
bool AcceptRecoveryFolder(const std::string& strFolder, const std::string& strDisk, SAVE_RULE eRule,
                          CAsker& asker);

// Readies strFolder for the photos, before a scan, so that a long scan never ends in a folder
// that cannot take its finds: creates it when missing (its parent must exist), then checks that
// it is a folder and that files can be made in it. Empty when ready, else what is wrong,
// starting with the folder's path. Run it only once AcceptRecoveryFolder has passed, so that
// nothing is created on the disk being recovered.
std::string MakeRecoveryFolder(const std::string& strFolder);

// "<folder>/<name of the find>".
std::string RecoveredPhotoPath(const std::string& strFolder, const FoundImage& image);

enum SAVE_RESULT {
    SAVE_DONE,
    SAVE_KEPT_EXISTING, // the file was there and the user declined to replace it
    SAVE_NO_SOURCE,     // the card could not be opened (nErrno)
    SAVE_NO_FILE,       // the file could not be created or opened (nErrno)
    SAVE_COPY_FAILED,   // the photo could not be read whole or written whole
};

// Runs one copy and returns its code; the page runs it on a worker thread and keeps its window
// responsive meanwhile. Empty: CopyThreadProc on the calling thread.
using CopyRunner = std::function<int(const CopyParams&, BlockDevice&, CRunControl&)>;

// Copies the image's bytes, piece by piece in order, to fd from its current position; 0 or the
// first failing copy's code. Each piece is one copy run (fnRunCopy, or CopyThreadProc when empty).
int CopyFoundImage(const FoundImage& image, int fd, BlockDevice& source, CRunControl& copyControl,
                   const CopyRunner& fnRunCopy = {});

// Saves one find as RecoveredPhotoPath(strFolder, image). The file is created only if it does
// not exist, so a file that appears in the meantime is never replaced unasked; when it exists,
// SAVE_ASK_USER asks "<path> already exists, overwrite file?" and replaces it on yes, while
// SAVE_REFUSE_RISKS saves the find under the first free name with "_2", "_3", ... before its
// extension and tells "<path>: already exists, saved as <name>". pSource is the card, opened
// read-only from image.szDevice here when still null and kept for the next find. The copy
// reports its progress through copyControl. A find that carries a date gets it as the file's
// modification time. A copy that fails leaves no file behind (a replaced one is gone too).
// pstrSaved: with SAVE_DONE, the path written.
SAVE_RESULT SaveFoundImage(const FoundImage& image, const std::string& strFolder,
                           std::unique_ptr<BlockDevice>& pSource, SAVE_RULE eRule, CAsker& asker,
                           CRunControl& copyControl, int& nErrno, const CopyRunner& fnRunCopy = {},
                           std::string* pstrSaved = nullptr);
