/*
 * Goes through the journals left in a folder and offers, one at a time, to put their data back on
 * the disk they name. Each path first passes a check that opens the disk read-only and compares
 * identities; only then is the user asked, and only a yes leads to a restore. Each journal adds to
 * exactly one count of the result, and a refused or failed one does not end the loop.
 */
#include "capacity/JournalOffer.h"

#include "capacity/ProbeStart.h"
#include "capacity/Verdict.h"
#include "device/Journal.h"
#include "device/PosixBlockDevice.h"

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

std::vector<std::string> FindLeftJournals(const std::string& strFolder) {
    std::vector<std::string> paths;
    std::error_code ec;
    // With ec, a folder that is absent or cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& e : fs::directory_iterator(strFolder, ec)) {
        const std::string strName = e.path().filename().string();
        // rfind from position 0 is a prefix test: "journal-1.vjournal" passes,
        // "old-journal.vjournal" does not.
        if (e.is_regular_file(ec) && strName.rfind("journal", 0) == 0 && e.path().extension() == ".vjournal")
            paths.push_back(e.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string CheckJournalDisk(const std::string& strJournalPath) {
    std::string strError;
    auto pJournal = CJournal::Open(strJournalPath, strError);
    if (!pJournal)
        return "The journal " + strJournalPath + " cannot be read: " + strError;
    const std::string& strDisk = pJournal->Identity().strNode;
    int nErrno = 0;
    auto pDevice = PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadOnly, nErrno);
    if (!pDevice)
        return "The journal " + strJournalPath + " holds data of " + strDisk + ", which cannot be opened (" +
               std::strerror(nErrno) + "): is the card in its reader? The journal is kept.";
    // The node alone proves nothing, as another card may now answer there, so the saved identity
    // is compared with one taken from the opened disk.
    if (std::string s = JournalMismatch(pJournal->Identity(), GetJournalIdentity(strDisk, *pDevice));
        !s.empty())
        return s + " The journal " + strJournalPath + " is kept.";
    return {};
}

JOURNAL_OFFER_RESULT
OfferLeftJournals(CAsker& asker, const std::string& strFolder,
                  const std::function<void(const std::string& strDisk)>& fnBeforeRestore) {
    JOURNAL_OFFER_RESULT result;
    for (const std::string& strPath : FindLeftJournals(strFolder)) {
        if (std::string s = CheckJournalDisk(strPath); !s.empty()) {
            asker.Tell({s, "Vornik", ASK_MESSAGE::Warning});
            ++result.nKept;
            continue;
        }
        std::string strError;
        auto pJournal = CJournal::Open(strPath, strError);
        // A copy, since the name is still needed after pJournal is reset.
        const std::string strDisk = pJournal->Identity().strNode;
        ASK_MESSAGE q;
        q.strText = "An interrupted run left " + FormatCapacity(pJournal->SavedBytes()) + " of the data of " +
                    strDisk + " in " + strPath + ". Put it back on the disk now?";
        q.eTone = ASK_MESSAGE::Question;
        // Closed before asking: the restore works from the path, so this object need not stay open
        // while the user decides.
        pJournal.reset();
        if (!asker.Ask(q)) {
            asker.Tell({"The journal " + strPath + " is kept; it is offered again at the next start.",
                        "Vornik", ASK_MESSAGE::Information});
            ++result.nKept;
            continue;
        }
        // Calling an empty std::function throws, and empty is the default argument.
        if (fnBeforeRestore)
            fnBeforeRestore(strDisk);
        JOURNAL_FILE_RESTORE r = RestoreJournalFile(strPath, asker);
        if (r.bOk) {
            asker.Tell(
                {"The saved data is back on " + strDisk + " (" + FormatCapacity(r.restore.nBytes) + ").",
                 "Vornik", ASK_MESSAGE::Information});
            ++result.nRestored;
        } else {
            asker.Tell({r.strError, "Vornik", ASK_MESSAGE::Warning});
            ++result.nFailed;
        }
    }
    return result;
}
