/*
 * Puts back disk data that an interrupted run saved in a journal file. OfferLeftJournals goes
 * through a folder, while PutBackLeftJournal looks at the one journal of a disk about to be
 * written. Both test JournalInUseBy before opening a journal, ask the user, drop their own handle
 * and leave the work to RestoreJournalFile, which opens the journal again, gets the disk from
 * PrepareDiskForWriting and compares identities before anything is restored. Calls also come the
 * other way, as ConfirmDiskForWriting uses PutBackLeftJournal, so RestoreJournalFile asks for
 * ELeftJournal::Ignore to end the circle.
 */
#include "device/JournalOffer.h"

#include "common/Text.h"
#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"
#include "device/PrepareWrite.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Only a count of exactly 1 stays singular: 1 gives "1 block", 0 gives "0 blocks" and 3 gives "3
// blocks".
std::string Plural(uint64_t n, const char* pszWord) {
    return std::to_string(n) + " " + pszWord + (n == 1 ? "" : "s");
}

std::string InUseText(const std::string& strDisk, int nPid) {
    std::string s = OtherRunText(nPid) + " is writing to " + strDisk + "; wait until it ends.";
    // Capitalises the sentence by overwriting its first character, which relies on OtherRunText
    // starting with the letter a.
    s[0] = 'A';
    return s;
}

// Empty when the journal's disk is there and is the journal's, otherwise why not.
std::string DiskMismatchText(const CJournal& journal) {
    const std::string& strDisk = journal.Identity().strNode;
    int nErrno = 0;
    // A read-only open takes neither O_EXCL nor the image lock, so this check also works while the
    // disk's file systems are mounted.
    auto pDevice = PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadOnly, nErrno);
    if (!pDevice)
        return "The journal " + journal.Path() + " holds data of " + strDisk + ", which cannot be opened (" +
               std::strerror(nErrno) + "): is the card in its reader? The journal is kept.";
    if (std::string s = JournalMismatch(journal.Identity(), GetJournalIdentity(strDisk, *pDevice));
        !s.empty())
        return s + " The journal " + journal.Path() + " is kept.";
    return {};
}

} // namespace

// Both ends of the name must match: "journal-x.vjournal" is taken, "old-journal.vjournal" is not.
// Errors go into ec instead of being thrown, so a folder that is absent or cannot be read gives an
// empty list.
std::vector<std::string> FindLeftJournals(const std::string& strFolder) {
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(strFolder, ec)) {
        const std::string strName = e.path().filename().string();
        if (e.is_regular_file(ec) && strName.rfind("journal", 0) == 0 && e.path().extension() == ".vjournal")
            paths.push_back(e.path().string());
    }
    // Directory order is unspecified; sorting makes the questions come in the same order at each
    // start.
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string CheckJournalDisk(const std::string& strJournalPath) {
    std::string strError;
    auto pJournal = CJournal::Open(strJournalPath, strError);
    if (!pJournal)
        return "The journal " + strJournalPath + " cannot be read: " + strError + ". It is kept.";
    return DiskMismatchText(*pJournal);
}

// Each early return leaves bOk false and puts the reason in strError. The prepared disk is a local
// that owns the open device, so the disk is released on return and a caller can then open it
// exclusively itself.
JOURNAL_FILE_RESTORE RestoreJournalFile(const std::string& strJournalPath, CAsker& asker, bool bPartial,
                                        bool bGuardAnswered) {
    JOURNAL_FILE_RESTORE r;
    if (int nPid = JournalInUseBy(strJournalPath)) {
        r.bInUse = true;
        r.strError = "The journal " + strJournalPath + " is in use: " + OtherRunText(nPid) +
                     " holds it and puts its data back itself when it ends.";
        return r;
    }
    std::string strError;
    auto pJournal = CJournal::Open(strJournalPath, strError);
    if (!pJournal) {
        r.strError = "The journal cannot be used: " + strError + ". Nothing was written.";
        return r;
    }
    // Set before the disk is prepared, so that a later failure still tells the caller which disk
    // was meant.
    r.strDisk = pJournal->Identity().strNode;
    PREPARE_WRITE_REQUEST request;
    request.strDriveId = r.strDisk;
    request.strPurpose = "putting the saved data back";
    // Without Ignore, ConfirmDiskForWriting would find this same journal, offer it again and come
    // back here without end.
    request.eLeftJournal = ELeftJournal::Ignore;
    request.bGuardAnswered = bGuardAnswered;
    PREPARED_DISK disk = PrepareDiskForWriting(request, asker);
    if (!disk.bOk) {
        r.strError = disk.strError;
        return r;
    }
    // Compares against the device that is now held open for writing. PutBackLeftJournal has not
    // compared identities at all, and on the way through OfferLeftJournals the card may have been
    // changed while the question was waiting.
    if (std::string s =
            JournalMismatch(pJournal->Identity(), GetJournalIdentity(disk.strDisk, *disk.pDevice));
        !s.empty()) {
        r.strError = s;
        return r;
    }
    JOURNAL_RESTORE_OPTIONS options;
    options.bProve = true;
    options.bPartial = bPartial;
    r.restore = pJournal->Restore(*disk.pDevice, options);
    if (!r.restore.bOk) {
        r.strError = "Putting back the saved data failed: " + r.restore.strError + ". The journal stays in " +
                     strJournalPath + ".";
        return r;
    }
    r.bOk = true;
    return r;
}

std::string RestoreOutcomeText(const JOURNAL_FILE_RESTORE& r) {
    if (r.bOk) {
        std::string s =
            "The saved data is back on " + r.strDisk + " (" + FormatCapacity(r.restore.nBytes) + ")";
        // Part of the data may not have needed writing; that amount is reported separately and
        // only when it is not zero.
        if (r.restore.nAlreadyBytes)
            s += "; " + FormatCapacity(r.restore.nAlreadyBytes) + " held its original data already";
        return s + ".";
    }
    std::string s = r.strError;
    // Details follow only when something was put back and something else was not. If nothing went
    // back, strError alone is the whole report.
    if (r.restore.nBytes && (!r.restore.missing.empty() || r.restore.nUnknownEntries)) {
        s += " Put back " + FormatCapacity(r.restore.nBytes) + " that checked.";
        // The ranges are half-open, so the last byte shown is nTo - 1: a pair of 4096 and 8192
        // reads "Bytes 4096-8191".
        for (auto [nFrom, nTo] : r.restore.missing)
            s +=
                " Bytes " + std::to_string(nFrom) + "-" + std::to_string(nTo - 1) + " could not be put back.";
        if (r.restore.nUnknownEntries)
            s += " " + Plural(r.restore.nUnknownEntries, "further saved block") +
                 " cannot be read from the journal; where they belong is unknown.";
    }
    return s;
}

JOURNAL_OFFER_RESULT
OfferLeftJournals(CAsker& asker, const std::string& strFolder,
                  const std::function<void(const std::string& strDisk)>& fnBeforeRestore) {
    JOURNAL_OFFER_RESULT result;
    for (const std::string& strPath : FindLeftJournals(strFolder)) {
        // Tested before the journal is opened or its disk looked at, so a live run's journal leads
        // to no message and no question.
        if (JournalInUseBy(strPath)) { // a live run's: it puts its data back itself
            ++result.nKept;
            continue;
        }
        std::string strError;
        auto pJournal = CJournal::Open(strPath, strError);
        std::string strWhyNot =
            pJournal ? DiskMismatchText(*pJournal)
                     : "The journal " + strPath + " cannot be read: " + strError + ". It is kept.";
        if (!strWhyNot.empty()) {
            asker.Tell({strWhyNot, "Vornik", ASK_MESSAGE::Warning});
            ++result.nKept;
            continue;
        }
        // A copy, because the journal that owns the identity is released before the name is last
        // used.
        const std::string strDisk = pJournal->Identity().strNode;
        ASK_MESSAGE q;
        q.strText = "An interrupted run left " + FormatCapacity(pJournal->SavedBytes()) + " of the data of " +
                    strDisk + " in " + strPath + ". Put it back on the disk now?";
        q.eTone = ASK_MESSAGE::Question;
        // RestoreJournalFile opens the journal for itself, so this handle is not kept across the
        // question.
        pJournal.reset();
        if (!asker.Ask(q)) {
            asker.Tell({"The journal " + strPath + " is kept; it is offered again at the next start.",
                        "Vornik", ASK_MESSAGE::Information});
            ++result.nKept;
            continue;
        }
        if (fnBeforeRestore)
            fnBeforeRestore(strDisk);
        JOURNAL_FILE_RESTORE r = RestoreJournalFile(strPath, asker);
        asker.Tell(
            {RestoreOutcomeText(r), "Vornik", r.bOk ? ASK_MESSAGE::Information : ASK_MESSAGE::Warning});
        ++(r.bOk ? result.nRestored : result.nFailed);
    }
    return result;
}

// Returns the default result, with bOk true, when the disk has no journal. Otherwise the disk
// stays barred until the data is back, and strError says why.
LEFT_JOURNAL_CHECK PutBackLeftJournal(const std::string& strDisk, CAsker& asker, bool bGuardAnswered) {
    LEFT_JOURNAL_CHECK r;
    const std::string strJournal = JournalPathFor(strDisk);
    if (::access(strJournal.c_str(), F_OK) != 0)
        return r;
    // From here each early return is a refusal; only the end of the function sets bOk again.
    r.bOk = false;
    if (int nPid = JournalInUseBy(strJournal)) {
        r.bInUse = true;
        r.strError = InUseText(strDisk, nPid);
        return r;
    }
    std::string strError;
    auto pOld = CJournal::Open(strJournal, strError);
    if (!pOld) {
        r.strError = "A journal of an earlier run was found but cannot be used: " + strError +
                     ". Move it away to write to the disk.";
        return r;
    }
    ASK_MESSAGE q;
    q.strText = "An earlier run on " + strDisk + " did not finish: " + Plural(pOld->EntryCount(), "block") +
                " (" + FormatCapacity(pOld->SavedBytes()) + ") of its data are saved in " + strJournal +
                ". Put them back on the disk now?";
    q.eTone = ASK_MESSAGE::Question;
    pOld.reset();
    if (!asker.Ask(q)) {
        r.bDeclined = true;
        r.strError = "Nothing was done: the saved data must go back before the disk is written again "
                     "(vornik-cli probe --restore " +
                     strJournal + ").";
        return r;
    }
    // bPartial is false: a journal that does not check in full must not count as put back just
    // before a new run writes over the disk.
    JOURNAL_FILE_RESTORE rr = RestoreJournalFile(strJournal, asker, false, bGuardAnswered);
    if (!rr.bOk) {
        r.strError = RestoreOutcomeText(rr);
        return r;
    }
    asker.Tell({RestoreOutcomeText(rr), "Vornik", ASK_MESSAGE::Information});
    r.bOk = true;
    return r;
}
