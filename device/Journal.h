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
// Putting data back is itself a raw write, so a journal only ever goes back to the disk it came
// from, and only when it is whole:
//  - Identity: size, sector size, the strings the disk tells, and for an image file or a loop
//    device the file that holds the data (path, device and inode), so another card, another image
//    of the same size or a loop device attached to another file does not match.
//  - Proof: every run that writes under a journal puts the journal's salt in the second 64-bit
//    word of every sector it writes (the stamps do so by design; other writers mark their
//    buffers with MarkJournalSectors). Before a left journal is put back, every saved block is
//    read: each sector must hold either its saved original or this run's salt. Anything else
//    means another disk or later writes, and the whole restore is refused before anything is
//    written.
//  - Integrity: every entry header and every data block has a checksum, and a commit record in
//    the file header counts the entries that were flushed before their overwrite began. The whole
//    journal is checked before the first write; a damaged or cut-short journal refuses the
//    restore unless the caller asks for a partial one, which names what it could not put back.
//  - Lock: the file is held with an exclusive flock while a run writes under it or a restore
//    reads it, so a live journal is never offered or restored by another process.
//
// File layout (little-endian): magic, the header (identity, salt, the writer's process id) with
// its checksum, the commit record (entry count and bytes, checksum), then entries, each a fixed
// header (magic, index, device offset, length, checksum of the data, checksum of the header)
// followed by the data; a block of zero bytes only (blank space, the space past a fake card's
// end) is a header of its own magic with no data, so saving it costs the computer's disk
// nothing. Entries are only appended. Entries past the committed count are ones whose overwrite
// never began (the overwrite waits for the commit), so they are ignored. Restoring walks the
// entries newest first: when a block was saved twice, or two offsets of a fake card share one
// cell, the oldest save, the user's data, lands last.

// Which disk a journal belongs to. Strings are empty and numbers 0 where the device does not
// tell.
struct JOURNAL_IDENTITY {
    std::string strNode; // the whole-disk node, or the image file's canonical path
    uint64_t nSize = 0;
    uint32_t nSectorSize = 0;
    std::string strVendor;
    std::string strProduct;
    std::string strRevision;
    std::string strSerial;
    // The file that holds the data: the image itself, or a loop device's backing file.
    std::string strBackingFile;
    uint64_t nFileDevice = 0;
    uint64_t nFileInode = 0;
};

// The identity of an open disk (sysfs strings, serial where the bus gives one, the file behind
// an image or a loop device).
JOURNAL_IDENTITY GetJournalIdentity(const std::string& strDisk, const BlockDevice& dev);
// The name a disk goes by in journals and saved state: an image file's canonical path (so a
// relative "card.img" in two folders names two disks), a device node as it is.
std::string CanonicalDiskName(const std::string& strDisk);
// Where the journal of a disk lives: the cache folder, one file per disk.
std::string JournalPathFor(const std::string& strDisk);
// Empty when a journal of `journal` may be put back on `disk`, otherwise why not (a sentence).
std::string JournalMismatch(const JOURNAL_IDENTITY& journal, const JOURNAL_IDENTITY& disk);
// Whether a live run holds the journal at strPath: 0 when none does (or there is no such
// journal), the process id of the run that made it when that process is still alive, -1 when
// another process holds it (a restore by a later run).
int JournalInUseBy(const std::string& strPath);
// "another Vornik run (process N)", or without the number when nPid is not one (JournalInUseBy).
std::string OtherRunText(int nPid);

// Writes nSalt into the second 64-bit word of every 512 bytes of a buffer, so blocks written
// from it can be told apart from anything else on the disk when a journal is put back.
void MarkJournalSectors(uint8_t* pBuffer, size_t nBytes, uint64_t nSalt);

// True for a salt that can prove anything: some 32 of its 64 bits set, as a random one has. A
// salt of few set bits would pass a sector of zeros, a few flipped bits apart, for the run's own.
bool IsStrongSalt(uint64_t nSalt);

struct JOURNAL_SAVE {
    int nErrno = 0;             // 0 when every byte asked for is saved and flushed
    bool bDeviceFailed = false; // the device read failed (else the journal file did)
    uint64_t nFailedOffset = 0; // where the device read failed
};

struct JOURNAL_RESTORE_OPTIONS {
    // Prove the disk first (a journal left by another process: the disk may have changed hands
    // since). A run that held the disk open since it saved the data may skip this.
    bool bProve = false;
    // Put back the entries that check even when others are damaged or missing; what could not
    // go back is named and the journal stays.
    bool bPartial = false;
    // Device byte ranges where the run's writes were not kept (past the real end of a fake card
    // that drops them): a saved block wholly inside one is read first, and when it already holds
    // its saved bytes it is left as it is (counted in nAlreadyBytes). The read is the check a
    // write-back makes after its write, done at the same point of the put-back, so what the disk
    // holds afterwards is the same either way, also where two offsets share a cell.
    std::vector<std::pair<uint64_t, uint64_t>> unkept;
};

struct JOURNAL_RESTORE {
    bool bOk = false; // every block written back, read back equal, device flushed, file deleted
    uint64_t nEntries = 0;
    uint64_t nBytes = 0;                 // written back
    uint64_t nAlreadyBytes = 0;          // held the original already (nothing to write)
    std::string strError;                // why not, naming the offset or the file
    uint64_t nFailedOffset = UINT64_MAX; // the device offset a block did not go back to
    // A partial restore: what could not go back (device byte ranges, and how many entries
    // whose ranges the damage hides).
    std::vector<std::pair<uint64_t, uint64_t>> missing;
    uint64_t nUnknownEntries = 0;
    // Sectors that were written back but do not read back as saved, while the rest of the
    // journal went back: a bad sector must not keep the rest of the user's data from going back.
    struct GAP {
        enum Kind {
            Differs,
            WriteFails,
            Unreadable
        }; // read back other bytes; the write failed too; the read failed
        uint64_t nOffset = 0;
        uint64_t nBytes = 0;
        Kind eKind = Differs;
    };
    std::vector<GAP> gaps;
    uint64_t nWrittenBeforeGap = 0;        // bytes written back before the first gap was met
    uint64_t nReadBackOffset = UINT64_MAX; // a sector that went back and read back as saved
};

class CJournal {
  public:
    // A new journal file at strPath (refused when one exists: it may hold someone's data). nSalt
    // is what the run's writes carry (see MarkJournalSectors); 0 picks a fresh one (Salt()).
    static std::unique_ptr<CJournal> Create(const std::string& strPath, const JOURNAL_IDENTITY& identity,
                                            uint64_t nSalt, std::string& strError);
    // An existing journal, read, checked and locked for a restore. Refused (null, with the
    // reason) when it is not a journal, its header is damaged or another process holds it.
    static std::unique_ptr<CJournal> Open(const std::string& strPath, std::string& strError);
    ~CJournal();
    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    const std::string& Path() const { return m_strPath; }
    const JOURNAL_IDENTITY& Identity() const { return m_identity; }
    uint64_t Salt() const { return m_nSalt; }
    uint64_t EntryCount() const { return m_entries.size(); }
    uint64_t SavedBytes() const { return m_nSavedBytes; }
    // fdatasync calls made on the journal file so far (a run's cost on the computer's disk).
    uint64_t SyncCount() const { return m_nSyncs; }

    // Saves the device's bytes [nOffset, nOffset + nBytes) that are not saved yet and commits
    // them (Flush) before returning: the caller may overwrite them once this succeeds. Reads in
    // pieces of at most 4 MiB, so memory stays small whatever the length.
    // With bFlush false the caller must call Flush() before overwriting (to batch many small
    // saves into one commit).
    JOURNAL_SAVE Save(BlockDevice& dev, uint64_t nOffset, uint64_t nBytes, bool bFlush = true);
    // Makes every saved entry durable and counts it in the commit record: 0 or the errno.
    int Flush();
    // True when every byte of the range has been saved.
    bool IsSaved(uint64_t nOffset, uint64_t nBytes) const;

    // Checks the whole journal, then (bProve) the disk, then writes every saved block back
    // (newest first), reads each back and compares, flushes the device, and deletes the file.
    // Nothing is written when a check fails; on any failure the file stays for a later attempt.
    JOURNAL_RESTORE Restore(BlockDevice& dev, const JOURNAL_RESTORE_OPTIONS& options = {});

  private:
    struct ENTRY {
        uint64_t nFileOffset; // of the data
        uint64_t nOffset;
        uint64_t nLength;
        uint64_t nChecksum;
        bool bZeros = false; // the block held only zero bytes: the entry is its header alone
    };
    CJournal() = default;
    bool AppendEntry(uint64_t nOffset, const uint8_t* pData, uint64_t nLength);
    void MarkSaved(uint64_t nOffset, uint64_t nLength);
    int Sync();

    std::string m_strPath;
    JOURNAL_IDENTITY m_identity;
    uint64_t m_nSalt = 0;
    int m_nFd = -1;
    uint64_t m_nCommitAt = 0;   // file offset of the commit record
    uint64_t m_nCommitted = 0;  // entries the commit record counts
    uint64_t m_nUnreadable = 0; // committed entries that could not be read back (Open)
    std::string m_strDamage;    // why the journal is not whole (Open), empty when it is
    uint64_t m_nFileSize = 0;
    uint64_t m_nSavedBytes = 0;
    std::vector<ENTRY> m_entries;
    std::map<uint64_t, uint64_t> m_saved; // start -> end of saved byte ranges, merged
    uint64_t m_nSyncs = 0;
    AlignedBuffer m_saveBuffer; // what Save reads into, kept from call to call
};

// Checksum of journal data (64-bit, word-wise, fast enough to keep up with the device).
uint64_t JournalChecksum(const uint8_t* p, uint64_t nBytes);
