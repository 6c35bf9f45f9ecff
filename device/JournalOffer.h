#pragma once

#include "common/Ask.h"
#include "device/Journal.h"

#include <functional>
#include <string>
#include <vector>

// Putting back what an interrupted run saved. A journal holds the users' data, so each left one is
// offered back at every program start (the window, and the command-line commands that write to a
// disk), one question per journal naming its disk, and before a new run writes to its disk. A
// journal whose disk is absent or is now another disk, one that is damaged, and one a live run
// holds, never goes back: the user is told why and the journal is kept for later.

// The journal files in a folder (by name, "journal*.vjournal"), sorted.
std::vector<std::string> FindLeftJournals(const std::string& strFolder);

// Empty when the journal may go back on its disk now, otherwise why not (a sentence naming the
// disk and the journal).
std::string CheckJournalDisk(const std::string& strJournalPath);

struct JOURNAL_FILE_RESTORE {
    bool bOk = false;
    bool bInUse = false; // a live run holds the journal: nothing to put back here
    std::string strDisk;
    JOURNAL_RESTORE restore;
    std::string strError; // why nothing or not everything was put back
};

// Puts back what a journal file holds on the disk named in it: the disk is prepared for writing
// (PrepareWrite.h), must be the one the journal was made for (JournalMismatch) and must prove it
// (CJournal::Restore with bProve). bPartial puts back what checks of a damaged journal.
// bGuardAnswered: the disk's fixed-disk question was answered yes in the start that offers this
// (PREPARE_WRITE_REQUEST::bGuardAnswered), so it is not asked twice.
JOURNAL_FILE_RESTORE RestoreJournalFile(const std::string& strJournalPath, CAsker& asker,
                                        bool bPartial = false, bool bGuardAnswered = false);

// The sentence that reports a put-back to the user, done or not.
std::string RestoreOutcomeText(const JOURNAL_FILE_RESTORE& r);

struct JOURNAL_OFFER_RESULT {
    int nRestored = 0; // put back and deleted
    int nKept = 0;     // declined, disk absent or different, unreadable, or in use
    int nFailed = 0;   // the put-back failed (the journal stays)
};

// For each left journal: checks its disk (a refusal is told and the journal kept), asks, and on
// yes puts the data back with RestoreJournalFile, then tells the outcome. fnBeforeRestore runs
// before each put-back (a front end shows its progress there). Journals a live run holds are
// passed over without a word.
JOURNAL_OFFER_RESULT
OfferLeftJournals(CAsker& asker, const std::string& strFolder,
                  const std::function<void(const std::string& strDisk)>& fnBeforeRestore = {});

struct LEFT_JOURNAL_CHECK {
    bool bOk = true;        // no journal, or it went back
    bool bDeclined = false; // the user kept it
    bool bInUse = false;    // a live run holds it
    std::string strError;   // why the disk may not be written now
};

// The journal of strDisk, before a run writes there: none is fine; one a live run holds refuses;
// a left one is offered back with one question, and put back on yes.
LEFT_JOURNAL_CHECK PutBackLeftJournal(const std::string& strDisk, CAsker& asker, bool bGuardAnswered = false);
