#pragma once

#include "common/Ask.h"

#include <functional>
#include <string>
#include <vector>

// The offer every program start makes (the window, and the command-line commands that write to
// a disk): journals an interrupted run left in the cache folder hold the users' data, so each is
// offered back, one question per journal naming its disk. A journal whose disk is absent, or is
// now another disk, is not offered: the user is told why and the journal is kept for later.

// The journal files in a folder (by name, "journal*.vjournal"), sorted.
std::vector<std::string> FindLeftJournals(const std::string& strFolder);

struct JOURNAL_OFFER_RESULT {
    int nRestored = 0; // put back and deleted
    int nKept = 0;     // declined, disk absent or different, or unreadable
    int nFailed = 0;   // the put-back failed (the journal stays)
};

// Empty when the journal may go back on its disk now, otherwise why not (a sentence naming the
// disk and the journal).
std::string CheckJournalDisk(const std::string& strJournalPath);

// For each left journal: checks its disk (a refusal is told and the journal kept), asks, and on
// yes puts the data back with RestoreJournalFile, then tells the outcome. fnBeforeRestore runs
// before each put-back (a front end shows its progress there).
JOURNAL_OFFER_RESULT
OfferLeftJournals(CAsker& asker, const std::string& strFolder,
                  const std::function<void(const std::string& strDisk)>& fnBeforeRestore = {});
