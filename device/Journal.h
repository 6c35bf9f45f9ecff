#pragma once

#include "device/BlockDevice.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The undo file of every run that overwrites user data for a while (capacity probe,
// non-destructive surface test, the speed test's random-I/O area). Before a block is overwritten
// its original bytes are appended here and the file is flushed to the computer's disk, so a power
// cut, a crash or kill -9 between the overwrite and the put-back loses nothing: the next start
// finds the file and offers to put the blocks back.
//
// File layout (little-endian): a header (magic, the disk's identity, a checksum), then entries,
// each a fixed header (magic, device offset, length, checksum of the data, checksum of the entry
// header) followed by the data. Entries are only appended. An entry cut short at the end of the
// file is one whose overwrite never began (the overwrite waits for the flush), so it is ignored.
// Restoring walks the entries newest first: when a block was saved twice, or two offsets of a
// fake card share one cell, the oldest save, the user's data, lands last.

// Which disk a journal belongs to. Strings are empty where the device does not tell.
struct JOURNAL_IDENTITY {
    std::string strNode; // the whole-disk node or image path at the time of the run
    uint64_t nSize = 0;
    uint32_t nSectorSize = 0;
    std::string strVendor;
    std::string strProduct;
    std::string strRevision;
    std::string strSerial;
};

// The identity of an open disk (sysfs strings, serial where the bus gives one).
JOURNAL_IDENTITY GetJournalIdentity(const std::string& strDisk, const BlockDevice& dev);
// Where the journal of a disk lives: the cache folder, one file per disk node.
std::string JournalPathFor(const std::string& strDisk);
// Empty when a journal of `journal` may be put back on `disk`, otherwise why not (a sentence).
std::string JournalMismatch(const JOURNAL_IDENTITY& journal, const JOURNAL_IDENTITY& disk);

struct JOURNAL_SAVE {
    int nErrno = 0;             // 0 when every byte asked for is saved and flushed
    bool bDeviceFailed = false; // the device read failed (else the journal file did)
    uint64_t nFailedOffset = 0; // where the device read failed
};

struct JOURNAL_RESTORE {
    bool bOk = false; // every block written back, read back equal, device flushed, file deleted
    uint64_t nEntries = 0;
    uint64_t nBytes = 0;
    std::string strError; // why not, naming the offset or the file
};

class CJournal {
  public:
    // A new journal file at strPath (refused when one exists: it may hold someone's data).
    static std::unique_ptr<CJournal> Create(const std::string& strPath, const JOURNAL_IDENTITY& identity,
                                            std::string& strError);
    // An existing journal, read and indexed for a restore.
    static std::unique_ptr<CJournal> Open(const std::string& strPath, std::string& strError);
    ~CJournal();
    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    const std::string& Path() const { return m_strPath; }
    const JOURNAL_IDENTITY& Identity() const { return m_identity; }
    uint64_t EntryCount() const { return m_entries.size(); }
    uint64_t SavedBytes() const { return m_nSavedBytes; }

    // Saves the device's bytes [nOffset, nOffset + nBytes) that are not saved yet and flushes the
    // file (fdatasync) before returning: the caller may overwrite them once this succeeds. Reads
    // in pieces of at most 4 MiB, so memory stays small whatever the length.
    // With bFlush false the caller must call Flush() before overwriting (to batch many small
    // saves into one flush).
    JOURNAL_SAVE Save(BlockDevice& dev, uint64_t nOffset, uint64_t nBytes, bool bFlush = true);
    // 0 or the errno of fdatasync.
    int Flush();
    // True when every byte of the range has been saved.
    bool IsSaved(uint64_t nOffset, uint64_t nBytes) const;

    // Writes every saved block back (newest first), reads each back and compares, flushes the
    // device, then deletes the file. On any failure the file stays for a later attempt.
    JOURNAL_RESTORE Restore(BlockDevice& dev);

  private:
    struct ENTRY {
        uint64_t nFileOffset; // of the data
        uint64_t nOffset;
        uint64_t nLength;
        uint64_t nChecksum;
    };
    CJournal() = default;
    bool AppendEntry(uint64_t nOffset, const uint8_t* pData, uint64_t nLength);
    void MarkSaved(uint64_t nOffset, uint64_t nLength);

    std::string m_strPath;
    JOURNAL_IDENTITY m_identity;
    int m_nFd = -1;
    uint64_t m_nFileSize = 0;
    uint64_t m_nSavedBytes = 0;
    std::vector<ENTRY> m_entries;
    std::map<uint64_t, uint64_t> m_saved; // start -> end of saved byte ranges, merged
};

// Checksum of journal data (64-bit, word-wise, fast enough to keep up with the device).
uint64_t JournalChecksum(const uint8_t* p, uint64_t nBytes);
