#include "device/Journal.h"

#include "device/DeviceQuery.h"
#include "device/Sysfs.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/loop.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char kFileMagic[8] = {'V', 'O', 'R', 'N', 'J', 'R', 'N', '2'};
constexpr char kOldFileMagic[8] = {'V', 'O', 'R', 'N', 'J', 'R', 'N', '1'};
constexpr uint32_t kEntryMagic = 0x4E45524Au;  // "JREN"
constexpr uint32_t kZerosMagic = 0x4F52455Au;  // "ZERO": an entry of zero bytes, no data follows
constexpr uint32_t kCommitMagic = 0x54494D43u; // "CMIT"
constexpr uint64_t kPiece = 4ull << 20;
// A put-back pinpoints this much of blocks that do not read back as saved, sector by sector;
// past it, such a block is named whole.
constexpr uint64_t kPinpointBytes = 1ull << 20;
constexpr size_t kEntryHeaderBytes = 48;
constexpr size_t kCommitBytes = 32;
// A sector carries a run's salt when its second word differs from it in at most this many bits:
// worn cells flip a few, anything not written by the run differs in about half of 64.
constexpr int kSaltFlipsAllowed = 4;

void Put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s += char((v >> (8 * i)) & 0xFF);
}
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s += char((v >> (8 * i)) & 0xFF);
}
void PutStr(std::string& s, const std::string& v) {
    Put32(s, uint32_t(v.size()));
    s += v;
}
uint64_t Get64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}
uint32_t Get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

bool WriteAll(int fd, const void* p, uint64_t n, uint64_t nAt) {
    const auto* pb = static_cast<const uint8_t*>(p);
    while (n) {
        ssize_t r = ::pwrite(fd, pb, n, off_t(nAt));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        pb += r;
        n -= uint64_t(r);
        nAt += uint64_t(r);
    }
    return true;
}

// Bytes read; fewer than asked at the end of the file.
uint64_t ReadAll(int fd, void* p, uint64_t n, uint64_t nAt) {
    auto* pb = static_cast<uint8_t*>(p);
    uint64_t nDone = 0;
    while (nDone < n) {
        ssize_t r = ::pread(fd, pb + nDone, n - nDone, off_t(nAt + nDone));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        nDone += uint64_t(r);
    }
    return nDone;
}

// The new file's name must reach the disk too, or a crash could leave data with no file.
void SyncFolderOf(const std::string& strPath) {
    int fd = ::open(fs::path(strPath).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

std::string FindSerial(const std::string& strDisk) {
    std::error_code ec;
    fs::path dev = fs::canonical(fs::path("/sys/class/block") / fs::path(strDisk).filename() / "device", ec);
    // SD cards have it beside their name; USB sticks on the USB device a few levels up.
    for (int i = 0; !ec && i < 6 && dev.has_parent_path() && dev != "/sys"; ++i, dev = dev.parent_path()) {
        std::string s = ReadSysfsValue(dev / "serial");
        if (!s.empty())
            return s;
    }
    return {};
}

// The file behind a disk: an image file itself, or the backing file of a loop device.
void FindBackingFile(const std::string& strDisk, JOURNAL_IDENTITY& id) {
    struct stat st {};
    if (::stat(strDisk.c_str(), &st) != 0)
        return;
    if (S_ISREG(st.st_mode)) {
        id.strBackingFile = id.strNode;
        id.nFileDevice = uint64_t(st.st_dev);
        id.nFileInode = uint64_t(st.st_ino);
        return;
    }
    if (!S_ISBLK(st.st_mode))
        return;
    int fd = ::open(strDisk.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return;
    loop_info64 info{};
    if (::ioctl(fd, LOOP_GET_STATUS64, &info) == 0) {
        id.nFileDevice = info.lo_device;
        id.nFileInode = info.lo_inode;
        // The ioctl's name is cut at 64 bytes; sysfs has it whole.
        id.strBackingFile = ReadSysfsValue(fs::path("/sys/class/block") / fs::path(strDisk).filename() /
                                           "loop" / "backing_file");
        if (id.strBackingFile.empty())
            id.strBackingFile = reinterpret_cast<const char*>(info.lo_file_name);
    }
    ::close(fd);
}

std::string Hex(uint64_t n) {
    char sz[24];
    std::snprintf(sz, sizeof sz, "0x%llx", static_cast<unsigned long long>(n));
    return sz;
}

std::string FileName(const JOURNAL_IDENTITY& id) {
    return id.strBackingFile + " (inode " + std::to_string(id.nFileInode) + " on device " +
           std::to_string(id.nFileDevice) + ")";
}

std::string CommitRecord(uint64_t nCount, uint64_t nBytes) {
    std::string s;
    Put32(s, kCommitMagic);
    Put32(s, 0);
    Put64(s, nCount);
    Put64(s, nBytes);
    Put64(s, JournalChecksum(reinterpret_cast<const uint8_t*>(s.data()), 24));
    return s;
}

bool IsAllZero(const uint8_t* p, uint64_t nBytes) {
    uint64_t nOr = 0;
    uint64_t i = 0;
    for (; i + 8 <= nBytes; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        nOr |= w;
    }
    for (; i < nBytes; ++i)
        nOr |= p[i];
    return nOr == 0;
}

bool LockFile(int fd) {
    int r;
    do
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0;
}

// What a sector of a saved block holds now, for the proof before a put-back.
enum class ESectorNow { Original, Ours, Unreadable, Foreign };

} // namespace

uint64_t JournalChecksum(const uint8_t* p, uint64_t nBytes) {
    // Four independent lanes so the multiplies overlap; a final mix folds them together.
    uint64_t h[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                     0x082EFA98EC4E6C89ull};
    const uint64_t k = 0x9E3779B97F4A7C15ull;
    uint64_t i = 0;
    for (; i + 32 <= nBytes; i += 32)
        for (int l = 0; l < 4; ++l) {
            uint64_t w;
            std::memcpy(&w, p + i + 8 * l, 8);
            h[l] = (h[l] ^ w) * k;
            h[l] ^= h[l] >> 32;
        }
    uint64_t r = nBytes;
    for (int l = 0; l < 4; ++l)
        r = (r ^ h[l]) * 0xBF58476D1CE4E5B9ull;
    for (; i < nBytes; ++i)
        r = (r ^ p[i]) * 0x100000001B3ull;
    return r ^ (r >> 31);
}

bool IsStrongSalt(uint64_t nSalt) {
    const int nBits = std::popcount(nSalt);
    return nBits >= 16 && nBits <= 48;
}

void MarkJournalSectors(uint8_t* pBuffer, size_t nBytes, uint64_t nSalt) {
    for (size_t i = 0; i + 16 <= nBytes; i += 512)
        for (int b = 0; b < 8; ++b)
            pBuffer[i + 8 + b] = uint8_t(nSalt >> (8 * b));
}

std::string CanonicalDiskName(const std::string& strDisk) {
    struct stat st {};
    if (::stat(strDisk.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return strDisk;
    std::error_code ec;
    fs::path p = fs::canonical(strDisk, ec);
    return ec ? strDisk : p.string();
}

JOURNAL_IDENTITY GetJournalIdentity(const std::string& strDisk, const BlockDevice& dev) {
    JOURNAL_IDENTITY id;
    id.strNode = CanonicalDiskName(strDisk);
    id.nSize = dev.Size();
    id.nSectorSize = dev.SectorSize();
    DEVICE_ID_STRINGS ids;
    if (GetDeviceIdStrings(strDisk, ids)) {
        id.strVendor = ids.strVendor;
        id.strProduct = ids.strProduct;
        id.strRevision = ids.strRevision;
    }
    id.strSerial = FindSerial(strDisk);
    FindBackingFile(id.strNode, id);
    return id;
}

std::string JournalPathFor(const std::string& strDisk) {
    std::string strName;
    for (char c : CanonicalDiskName(strDisk))
        strName += (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') ? c : '_';
    return GetCacheFolder() + "journal" + strName + ".vjournal";
}

std::string JournalMismatch(const JOURNAL_IDENTITY& j, const JOURNAL_IDENTITY& d) {
    auto differs = [](const std::string& a, const std::string& b) {
        return !a.empty() && !b.empty() && a != b;
    };
    std::string strWhat;
    if (j.nSize != d.nSize)
        strWhat = "its size is " + std::to_string(d.nSize) + " bytes, the journal's disk had " +
                  std::to_string(j.nSize);
    else if (j.nSectorSize != d.nSectorSize)
        strWhat = "its sectors are " + std::to_string(d.nSectorSize) + " bytes, the journal's disk had " +
                  std::to_string(j.nSectorSize);
    else if (differs(j.strVendor, d.strVendor) || differs(j.strProduct, d.strProduct) ||
             differs(j.strRevision, d.strRevision))
        strWhat = "it is \"" + d.strVendor + " " + d.strProduct + "\", the journal's disk was \"" +
                  j.strVendor + " " + j.strProduct + "\"";
    else if (differs(j.strSerial, d.strSerial))
        strWhat = "its serial number is " + d.strSerial + ", the journal's disk had " + j.strSerial;
    else if (j.nFileInode && !d.nFileInode)
        strWhat = "the journal's disk kept its data in the file " + FileName(j) + ", this one does not";
    else if (!j.nFileInode && d.nFileInode)
        strWhat = "it keeps its data in the file " + FileName(d) + ", the journal's disk did not";
    else if (j.nFileInode && (j.nFileInode != d.nFileInode || j.nFileDevice != d.nFileDevice))
        strWhat = "its data is in the file " + FileName(d) + ", the journal's disk had " + FileName(j);
    if (strWhat.empty())
        return {};
    return "The journal belongs to another disk than " + d.strNode + ": " + strWhat +
           ". Nothing was written; the journal stays.";
}

int JournalInUseBy(const std::string& strPath) {
    int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    int nPid = 0;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        // The writer's process id sits at a fixed place of the header.
        uint8_t head[12 + 8 + 4 + 8 + 4];
        if (ReadAll(fd, head, sizeof head, 0) == sizeof head && std::memcmp(head, kFileMagic, 8) == 0)
            nPid = int(Get32(head + 12 + 8 + 4 + 8));
        // The header names the run that made the journal; a later run that puts it back holds the
        // lock after that one has gone, and is not named.
        if (nPid <= 0 || (::kill(nPid, 0) != 0 && errno == ESRCH))
            nPid = -1;
    }
    ::close(fd);
    return nPid;
}

std::string OtherRunText(int nPid) {
    return "another Vornik run" + (nPid > 0 ? " (process " + std::to_string(nPid) + ")" : std::string());
}

std::unique_ptr<CJournal> CJournal::Create(const std::string& strPath, const JOURNAL_IDENTITY& identity,
                                           uint64_t nSalt, std::string& strError) {
    std::unique_ptr<CJournal> p(new CJournal);
    p->m_strPath = strPath;
    p->m_identity = identity;
    for (uint64_t nTry = 1; !nSalt; ++nTry) {
        uint64_t a = 0;
        if (FILE* f = std::fopen("/dev/urandom", "rb")) {
            if (std::fread(&a, sizeof a, 1, f) != 1)
                a = 0;
            std::fclose(f);
        }
        a ^= (uint64_t(::getpid()) + nTry) * 0x9E3779B97F4A7C15ull + uint64_t(::time(nullptr));
        nSalt = IsStrongSalt(a) ? a : 0;
    }
    if (!IsStrongSalt(nSalt)) {
        strError = "cannot create the journal " + strPath + ": its salt could not prove the disk";
        return nullptr;
    }
    p->m_nSalt = nSalt;
    // The header is written under a side name and linked into place once flushed, so a journal
    // file never exists without its header (a kill at the wrong moment would leave an empty file
    // that no later start can read). The side file holds no data: a leftover one is truncated.
    const std::string strNew = strPath + ".new";
    p->m_nFd = ::open(strNew.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (p->m_nFd < 0) {
        strError = "cannot create the journal " + strPath + ": " + std::strerror(errno);
        return nullptr;
    }
    // Locked before it has a name, so no other process can ever take it for a left one.
    if (!LockFile(p->m_nFd)) {
        strError = "cannot lock the journal " + strPath + ": " + std::strerror(errno);
        ::unlink(strNew.c_str());
        return nullptr;
    }
    std::string strBody;
    Put64(strBody, identity.nSize);
    Put32(strBody, identity.nSectorSize);
    Put64(strBody, nSalt);
    Put32(strBody, uint32_t(::getpid()));
    Put64(strBody, identity.nFileDevice);
    Put64(strBody, identity.nFileInode);
    for (const std::string* s : {&identity.strNode, &identity.strVendor, &identity.strProduct,
                                 &identity.strRevision, &identity.strSerial, &identity.strBackingFile})
        PutStr(strBody, *s);
    std::string strFile(kFileMagic, sizeof kFileMagic);
    Put32(strFile, uint32_t(strBody.size()));
    strFile += strBody;
    Put64(strFile, JournalChecksum(reinterpret_cast<const uint8_t*>(strBody.data()), strBody.size()));
    p->m_nCommitAt = strFile.size();
    strFile += CommitRecord(0, 0);
    if (!WriteAll(p->m_nFd, strFile.data(), strFile.size(), 0) || p->Sync() != 0) {
        strError = "cannot write the journal " + strPath + ": " + std::strerror(errno);
        ::unlink(strNew.c_str());
        return nullptr;
    }
    if (::link(strNew.c_str(), strPath.c_str()) != 0) { // refused when one exists: it may hold data
        strError = "cannot create the journal " + strPath + ": " + std::strerror(errno);
        ::unlink(strNew.c_str());
        return nullptr;
    }
    ::unlink(strNew.c_str());
    SyncFolderOf(strPath);
    p->m_nFileSize = strFile.size();
    return p;
}

std::unique_ptr<CJournal> CJournal::Open(const std::string& strPath, std::string& strError) {
    std::unique_ptr<CJournal> p(new CJournal);
    p->m_strPath = strPath;
    p->m_nFd = ::open(strPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (p->m_nFd < 0) {
        strError = "cannot open the journal " + strPath + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat st {};
    if (::fstat(p->m_nFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        strError = strPath + " is not a Vornik journal";
        return nullptr;
    }
    const uint64_t nFileSize = uint64_t(st.st_size);
    uint8_t head[12];
    if (ReadAll(p->m_nFd, head, 12, 0) != 12) {
        strError = strPath + " is not a Vornik journal";
        return nullptr;
    }
    if (std::memcmp(head, kOldFileMagic, 8) == 0) {
        strError = strPath +
                   " was written by an earlier version of Vornik, which did not record how to tell its disk "
                   "from another one";
        return nullptr;
    }
    if (std::memcmp(head, kFileMagic, 8) != 0) {
        strError = strPath + " is not a Vornik journal";
        return nullptr;
    }
    uint32_t nLen = Get32(head + 8);
    if (nLen > (1u << 20)) {
        strError = strPath + " has a damaged header";
        return nullptr;
    }
    std::vector<uint8_t> body(nLen + 8);
    if (ReadAll(p->m_nFd, body.data(), body.size(), 12) != body.size() ||
        JournalChecksum(body.data(), nLen) != Get64(body.data() + nLen)) {
        strError = strPath + " has a damaged header";
        return nullptr;
    }
    size_t nAt = 0;
    auto take64 = [&](uint64_t& v) {
        if (nAt + 8 > nLen)
            return false;
        v = Get64(body.data() + nAt);
        nAt += 8;
        return true;
    };
    auto take32 = [&](uint32_t& v) {
        if (nAt + 4 > nLen)
            return false;
        v = Get32(body.data() + nAt);
        nAt += 4;
        return true;
    };
    auto takeStr = [&](std::string& s) {
        uint32_t n = 0;
        if (!take32(n) || n > nLen - nAt)
            return false;
        s.assign(reinterpret_cast<const char*>(body.data() + nAt), n);
        nAt += n;
        return true;
    };
    JOURNAL_IDENTITY& id = p->m_identity;
    uint32_t nPid = 0; // the maker's; JournalInUseBy reads it where it matters
    bool bOk = take64(id.nSize) && take32(id.nSectorSize) && take64(p->m_nSalt) && take32(nPid) &&
               take64(id.nFileDevice) && take64(id.nFileInode) && takeStr(id.strNode) &&
               takeStr(id.strVendor) && takeStr(id.strProduct) && takeStr(id.strRevision) &&
               takeStr(id.strSerial) && takeStr(id.strBackingFile);
    if (!bOk || !IsStrongSalt(p->m_nSalt)) {
        strError = strPath + " has a damaged header";
        return nullptr;
    }
    if (!LockFile(p->m_nFd)) {
        strError = "the journal " + strPath + " is in use by " + OtherRunText(JournalInUseBy(strPath));
        return nullptr;
    }

    // The commit record: how many entries were durable before their overwrites began.
    p->m_nCommitAt = 12 + uint64_t(nLen) + 8;
    uint8_t c[kCommitBytes];
    uint64_t nCommitted = UINT64_MAX; // unknown: every entry that checks is a candidate
    if (ReadAll(p->m_nFd, c, sizeof c, p->m_nCommitAt) != sizeof c || Get32(c) != kCommitMagic ||
        JournalChecksum(c, 24) != Get64(c + 24))
        p->m_strDamage = "its commit record is damaged";
    else
        nCommitted = Get64(c + 8);

    const uint64_t nSector = std::max<uint32_t>(id.nSectorSize, 512);
    uint64_t nPos = p->m_nCommitAt + kCommitBytes;
    while (p->m_entries.size() < nCommitted) {
        uint8_t e[kEntryHeaderBytes];
        if (ReadAll(p->m_nFd, e, sizeof e, nPos) != sizeof e)
            break;
        ENTRY entry{nPos + kEntryHeaderBytes, Get64(e + 8), Get64(e + 16), Get64(e + 24),
                    Get32(e) == kZerosMagic};
        const uint64_t nData = entry.bZeros ? 0 : entry.nLength;
        // A header that checks but names a block no run of ours writes is damage all the same.
        if ((Get32(e) != kEntryMagic && !entry.bZeros) || Get32(e + 4) != uint32_t(p->m_entries.size()) ||
            JournalChecksum(e, 40) != Get64(e + 40) || entry.nLength == 0 || entry.nLength > kPiece ||
            entry.nOffset % nSector || entry.nLength % nSector || entry.nOffset > id.nSize ||
            entry.nLength > id.nSize - entry.nOffset || nFileSize < entry.nFileOffset + nData)
            break;
        p->m_entries.push_back(entry);
        p->m_nSavedBytes += entry.nLength;
        p->MarkSaved(entry.nOffset, entry.nLength);
        nPos = entry.nFileOffset + nData;
    }
    if (nCommitted != UINT64_MAX) {
        p->m_nCommitted = nCommitted;
        if (p->m_entries.size() < nCommitted) {
            p->m_nUnreadable = nCommitted - p->m_entries.size();
            p->m_strDamage = "it is cut short or damaged after entry " + std::to_string(p->m_entries.size()) +
                             " of " + std::to_string(nCommitted);
        }
    } else {
        p->m_nCommitted = p->m_entries.size();
    }
    p->m_nFileSize = nPos;
    return p;
}

CJournal::~CJournal() {
    if (m_nFd >= 0)
        ::close(m_nFd);
}

bool CJournal::IsSaved(uint64_t nOffset, uint64_t nBytes) const {
    if (nBytes == 0)
        return true;
    auto it = m_saved.upper_bound(nOffset);
    if (it == m_saved.begin())
        return false;
    --it;
    return it->first <= nOffset && it->second >= nOffset + nBytes;
}

void CJournal::MarkSaved(uint64_t nOffset, uint64_t nLength) {
    uint64_t nStart = nOffset, nEnd = nOffset + nLength;
    auto it = m_saved.upper_bound(nStart);
    if (it != m_saved.begin() && std::prev(it)->second >= nStart)
        --it;
    while (it != m_saved.end() && it->first <= nEnd) {
        nStart = std::min(nStart, it->first);
        nEnd = std::max(nEnd, it->second);
        it = m_saved.erase(it);
    }
    m_saved[nStart] = nEnd;
}

bool CJournal::AppendEntry(uint64_t nOffset, const uint8_t* pData, uint64_t nLength) {
    const bool bZeros = IsAllZero(pData, nLength);
    const uint64_t nData = bZeros ? 0 : nLength;
    std::string h;
    Put32(h, bZeros ? kZerosMagic : kEntryMagic);
    Put32(h, uint32_t(m_entries.size()));
    Put64(h, nOffset);
    Put64(h, nLength);
    uint64_t nSum = JournalChecksum(pData, nLength);
    Put64(h, nSum);
    Put64(h, 0);
    Put64(h, JournalChecksum(reinterpret_cast<const uint8_t*>(h.data()), 40));
    if (!WriteAll(m_nFd, h.data(), h.size(), m_nFileSize) ||
        !WriteAll(m_nFd, pData, nData, m_nFileSize + kEntryHeaderBytes))
        return false;
    m_entries.push_back({m_nFileSize + kEntryHeaderBytes, nOffset, nLength, nSum, bZeros});
    m_nFileSize += kEntryHeaderBytes + nData;
    m_nSavedBytes += nLength;
    return true;
}

int CJournal::Sync() {
    ++m_nSyncs;
    return ::fdatasync(m_nFd) == 0 ? 0 : errno;
}

int CJournal::Flush() {
    if (int nErr = Sync())
        return nErr;
    if (m_nCommitted == m_entries.size())
        return 0;
    // The entries are on the disk; only now may the record count them (a second sync, so the
    // count can never reach the disk before the entries it counts).
    const std::string c = CommitRecord(m_entries.size(), m_nSavedBytes);
    if (!WriteAll(m_nFd, c.data(), c.size(), m_nCommitAt))
        return errno ? errno : EIO;
    if (int nErr = Sync())
        return nErr;
    m_nCommitted = m_entries.size();
    return 0;
}

JOURNAL_SAVE CJournal::Save(BlockDevice& dev, uint64_t nOffset, uint64_t nBytes, bool bFlush) {
    JOURNAL_SAVE r;
    // The parts of the range not saved yet.
    std::vector<std::pair<uint64_t, uint64_t>> todo;
    uint64_t nAt = nOffset, nEnd = nOffset + nBytes;
    while (nAt < nEnd) {
        auto it = m_saved.upper_bound(nAt);
        if (it != m_saved.begin() && std::prev(it)->second > nAt) {
            nAt = std::min(nEnd, std::prev(it)->second);
            continue;
        }
        uint64_t nStop = it == m_saved.end() ? nEnd : std::min(nEnd, it->first);
        todo.emplace_back(nAt, nStop);
        nAt = nStop;
    }
    if (todo.empty())
        return r;
    // One buffer for the journal's life: a fresh one per call costs a clearing of it per block.
    if (m_saveBuffer.size() < std::min<uint64_t>(kPiece, nBytes))
        m_saveBuffer = AlignedBuffer(size_t(kPiece));
    AlignedBuffer& buf = m_saveBuffer;
    bool bWrote = false;
    for (auto [nFrom, nTo] : todo) {
        for (uint64_t n = nFrom; n < nTo;) {
            uint64_t nLen = std::min<uint64_t>(kPiece, nTo - n);
            IoResult io = dev.Read(n, buf.data(), nLen);
            if (!io.Complete(nLen)) {
                r.nErrno = io.nErrno ? io.nErrno : EIO;
                r.bDeviceFailed = true;
                r.nFailedOffset = n;
                break;
            }
            if (!AppendEntry(n, buf.data(), nLen)) {
                r.nErrno = errno ? errno : EIO;
                return r;
            }
            bWrote = true;
            MarkSaved(n, nLen);
            n += nLen;
        }
        if (r.nErrno)
            break;
    }
    // What was saved is committed even when a read failed part way, so the caller may write it.
    if (bWrote && bFlush) {
        if (int nErr = Flush()) {
            r.nErrno = nErr;
            r.bDeviceFailed = false;
        }
    }
    return r;
}

JOURNAL_RESTORE CJournal::Restore(BlockDevice& dev, const JOURNAL_RESTORE_OPTIONS& options) {
    JOURNAL_RESTORE r;
    const uint64_t nSector = std::max<uint32_t>(dev.SectorSize(), 512);
    uint64_t nLargest = nSector;
    for (const ENTRY& e : m_entries)
        nLargest = std::max(nLargest, std::min(e.nLength, kPiece));
    AlignedBuffer data{size_t(nLargest)};
    AlignedBuffer check(data.size());
    auto ReadEntry = [&](const ENTRY& e) {
        if (e.bZeros)
            std::memset(data.data(), 0, size_t(e.nLength));
        return (e.bZeros || ReadAll(m_nFd, data.data(), e.nLength, e.nFileOffset) == e.nLength) &&
               JournalChecksum(data.data(), e.nLength) == e.nChecksum;
    };

    // 1. The whole journal checks, or nothing is written (a partial restore leaves out what
    // does not).
    std::vector<bool> usable(m_entries.size(), true);
    std::string strDamage = m_strDamage;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        const ENTRY& e = m_entries[i];
        if (e.nLength > kPiece || !ReadEntry(e)) {
            usable[i] = false;
            r.missing.emplace_back(e.nOffset, e.nOffset + e.nLength);
            if (strDamage.empty())
                strDamage = "its copy of offset " + Hex(e.nOffset) + " is damaged";
        }
    }
    r.nUnknownEntries = m_nUnreadable;
    if (!strDamage.empty() && !options.bPartial) {
        r.strError = "the journal " + m_strPath + " is damaged (" + strDamage + "); nothing was written";
        return r;
    }

    // 2. The disk proves it is the one the data came from: every sector of every saved block
    // holds its original or this run's salt.
    std::vector<bool> write(m_entries.size(), true);
    if (options.bProve) {
        uint64_t nOurs = 0, nUnreadable = 0;
        for (size_t i = 0; i < m_entries.size(); ++i) {
            if (!usable[i])
                continue;
            const ENTRY& e = m_entries[i];
            if (!ReadEntry(e)) {
                r.strError =
                    "the journal's copy of offset " + Hex(e.nOffset) + " changed while it was checked";
                return r;
            }
            bool bWhole = dev.Read(e.nOffset, check.data(), e.nLength).Complete(e.nLength);
            bool bAllOriginal = true;
            for (uint64_t n = 0; n < e.nLength; n += nSector) {
                ESectorNow eNow;
                if (!bWhole && !dev.Read(e.nOffset + n, check.data() + n, nSector).Complete(nSector))
                    eNow = ESectorNow::Unreadable;
                else if (std::memcmp(check.data() + n, data.data() + n, nSector) == 0)
                    eNow = ESectorNow::Original;
                else if (std::popcount(Get64(check.data() + n + 8) ^ m_nSalt) <= kSaltFlipsAllowed)
                    eNow = ESectorNow::Ours;
                else
                    eNow = ESectorNow::Foreign;
                if (eNow == ESectorNow::Foreign) {
                    r.strError =
                        "the sector at byte " + Hex(e.nOffset + n) +
                        " holds neither the data saved from it nor what the run wrote there: this is "
                        "another disk, or it was written since. Nothing was written; the journal "
                        "stays";
                    return r;
                }
                nOurs += eNow == ESectorNow::Ours;
                nUnreadable += eNow == ESectorNow::Unreadable;
                bAllOriginal = bAllOriginal && eNow == ESectorNow::Original;
            }
            if (bAllOriginal) {
                write[i] = false;
                r.nAlreadyBytes += e.nLength;
            }
        }
        if (nUnreadable && !nOurs) {
            r.strError = std::to_string(nUnreadable) +
                         " saved sectors cannot be read and no other sector shows this run's writes, so the "
                         "disk cannot be "
                         "proved to be the journal's. Nothing was written; the journal stays";
            return r;
        }
    }

    // 3. Back, newest first. A sector that does not read back as saved is named and the rest still
    // goes back, unless the card no longer answers at all: then a sector that read back before
    // (sector 0 before any did) fails too.
    uint64_t nPinpointLeft = kPinpointBytes;
    uint64_t nAnswered = 0;
    auto Answers = [&]() { return dev.Read(nAnswered, check.data(), nSector).Complete(nSector); };
    uint64_t nWritten = 0, nBeforeEntry = 0; // bytes written back, all and before this entry
    auto AddGap = [&](uint64_t nOffset, uint64_t nBytes, JOURNAL_RESTORE::GAP::Kind eKind) {
        if (r.gaps.empty())
            r.nWrittenBeforeGap = nBeforeEntry;
        if (!r.gaps.empty() && r.gaps.back().eKind == eKind &&
            r.gaps.back().nOffset + r.gaps.back().nBytes == nOffset)
            r.gaps.back().nBytes += nBytes;
        else
            r.gaps.push_back({nOffset, nBytes, eKind});
    };
    for (size_t i = m_entries.size(); i-- > 0;) {
        const ENTRY& e = m_entries[i];
        if (!usable[i] || !write[i])
            continue;
        if (!ReadEntry(e)) {
            r.strError = "the journal's copy of offset " + Hex(e.nOffset) + " changed while it was put back";
            return r;
        }
        const bool bUnkept = std::any_of(options.unkept.begin(), options.unkept.end(), [&](const auto& u) {
            return u.first <= e.nOffset && e.nOffset + e.nLength <= u.second;
        });
        if (bUnkept && dev.Read(e.nOffset, check.data(), e.nLength).Complete(e.nLength) &&
            std::memcmp(check.data(), data.data(), e.nLength) == 0) {
            // Not a sector to ask whether the card keeps writes (nReadBackOffset): it does not.
            nAnswered = e.nOffset;
            r.nAlreadyBytes += e.nLength;
            continue;
        }
        IoResult w = dev.Write(e.nOffset, data.data(), e.nLength);
        nBeforeEntry = nWritten;
        nWritten += e.nLength;
        // Read back at once: a later entry may be written over the same cell (fake cards), so
        // this is the moment the block must hold its saved bytes.
        IoResult rd{};
        bool bOk = w.Complete(e.nLength) &&
                   (rd = dev.Read(e.nOffset, check.data(), e.nLength)).Complete(e.nLength) &&
                   JournalChecksum(check.data(), e.nLength) == e.nChecksum;
        if (!bOk && nPinpointLeft == 0 && rd.Complete(e.nLength)) {
            // Past the budget a block that reads but differs is named whole: a card that dropped
            // every write since some point would otherwise cost two requests per sector.
            AddGap(e.nOffset, e.nLength,
                   w.Complete(e.nLength) ? JOURNAL_RESTORE::GAP::Differs : JOURNAL_RESTORE::GAP::WriteFails);
            continue;
        }
        if (!bOk) {
            // Sector by sector: a sector that refuses the write but still holds the saved bytes
            // (its overwrite failed too) is as it was; a read that fails is tried once more.
            bool bWhole = true;
            for (uint64_t n = 0; n < e.nLength; n += nSector) {
                const uint64_t nLen = std::min(nSector, e.nLength - n);
                IoResult wOne = dev.Write(e.nOffset + n, data.data() + n, nLen);
                IoResult one = dev.Read(e.nOffset + n, check.data(), nLen);
                if (!one.Complete(nLen))
                    one = dev.Read(e.nOffset + n, check.data(), nLen);
                if (one.Complete(nLen) && std::memcmp(check.data(), data.data() + n, nLen) == 0) {
                    nAnswered = e.nOffset + n;
                    continue;
                }
                bWhole = false;
                nPinpointLeft -= std::min(nPinpointLeft, nLen);
                if (!one.Complete(nLen)) {
                    if (!Answers()) {
                        const int nErr = one.nErrno ? one.nErrno : w.nErrno;
                        r.nFailedOffset = e.nOffset + n;
                        r.strError = "offset " + Hex(e.nOffset + n) +
                                     " does not read back what was written back" +
                                     (nErr ? std::string(": ") + std::strerror(nErr) : std::string());
                        return r;
                    }
                    AddGap(e.nOffset + n, nLen, JOURNAL_RESTORE::GAP::Unreadable);
                } else {
                    AddGap(e.nOffset + n, nLen,
                           wOne.Complete(nLen) ? JOURNAL_RESTORE::GAP::Differs
                                               : JOURNAL_RESTORE::GAP::WriteFails);
                }
            }
            if (!bWhole)
                continue;
        }
        ++r.nEntries;
        r.nBytes += e.nLength;
        nAnswered = r.nReadBackOffset = e.nOffset;
    }
    if (int nErr = dev.Flush()) {
        r.strError = std::string("flushing the disk failed: ") + std::strerror(nErr);
        return r;
    }
    if (!strDamage.empty()) {
        r.strError = "the journal " + m_strPath + " is damaged (" + strDamage +
                     "); what checked is back, the rest could not be put back and the journal stays";
        return r;
    }
    if (!r.gaps.empty()) {
        std::sort(r.gaps.begin(), r.gaps.end(),
                  [](const JOURNAL_RESTORE::GAP& a, const JOURNAL_RESTORE::GAP& b) {
                      return a.nOffset < b.nOffset;
                  });
        uint64_t nBytes = 0;
        for (const JOURNAL_RESTORE::GAP& g : r.gaps)
            nBytes += g.nBytes;
        // Gaps lie scattered: the first is named, not a stretch from it on.
        r.strError = std::to_string(nBytes / nSector) + (nBytes / nSector == 1 ? " sector" : " sectors") +
                     ", the first at offset " + Hex(r.gaps.front().nOffset) +
                     ", did not read back what was written back; everything else is back";
        return r;
    }
    // Unlinked while still locked, so no other process can open it in between.
    if (::unlink(m_strPath.c_str()) != 0) {
        r.strError = "the data is back, but the journal " + m_strPath +
                     " could not be deleted: " + std::strerror(errno);
        return r;
    }
    ::close(m_nFd);
    m_nFd = -1;
    SyncFolderOf(m_strPath);
    m_entries.clear();
    m_saved.clear();
    r.bOk = true;
    return r;
}
