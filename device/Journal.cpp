#include "device/Journal.h"

#include "device/DeviceQuery.h"
#include "device/Sysfs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr char kFileMagic[8] = {'V', 'O', 'R', 'N', 'J', 'R', 'N', '1'};
constexpr uint32_t kEntryMagic = 0x4E45524Au; // "JREN"
constexpr uint64_t kPiece = 4ull << 20;
constexpr size_t kEntryHeaderBytes = 48;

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

std::string Hex(uint64_t n) {
    char sz[24];
    std::snprintf(sz, sizeof sz, "0x%llx", static_cast<unsigned long long>(n));
    return sz;
}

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

JOURNAL_IDENTITY GetJournalIdentity(const std::string& strDisk, const BlockDevice& dev) {
    JOURNAL_IDENTITY id;
    id.strNode = strDisk;
    id.nSize = dev.Size();
    id.nSectorSize = dev.SectorSize();
    DEVICE_ID_STRINGS ids;
    if (GetDeviceIdStrings(strDisk, ids)) {
        id.strVendor = ids.strVendor;
        id.strProduct = ids.strProduct;
        id.strRevision = ids.strRevision;
    }
    id.strSerial = FindSerial(strDisk);
    return id;
}

std::string JournalPathFor(const std::string& strDisk) {
    std::string strName;
    for (char c : strDisk)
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
    if (strWhat.empty())
        return {};
    return "The journal belongs to another disk than " + d.strNode + ": " + strWhat +
           ". Nothing was written; the journal stays.";
}

std::unique_ptr<CJournal> CJournal::Create(const std::string& strPath, const JOURNAL_IDENTITY& identity,
                                           std::string& strError) {
    std::unique_ptr<CJournal> p(new CJournal);
    p->m_strPath = strPath;
    p->m_identity = identity;
    // The header is written under a side name and linked into place once flushed, so a journal
    // file never exists without its header (a kill at the wrong moment would leave an empty file
    // that no later start can read). The side file holds no data: a leftover one is truncated.
    const std::string strNew = strPath + ".new";
    p->m_nFd = ::open(strNew.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (p->m_nFd < 0) {
        strError = "cannot create the journal " + strPath + ": " + std::strerror(errno);
        return nullptr;
    }
    std::string h(kFileMagic, sizeof kFileMagic);
    Put64(h, identity.nSize);
    Put32(h, identity.nSectorSize);
    for (const std::string* s : {&identity.strNode, &identity.strVendor, &identity.strProduct,
                                 &identity.strRevision, &identity.strSerial})
        PutStr(h, *s);
    std::string strBody = h.substr(8);
    uint32_t nLen = uint32_t(strBody.size());
    std::string strFile(kFileMagic, sizeof kFileMagic);
    Put32(strFile, nLen);
    strFile += strBody;
    Put64(strFile, JournalChecksum(reinterpret_cast<const uint8_t*>(strBody.data()), strBody.size()));
    if (!WriteAll(p->m_nFd, strFile.data(), strFile.size(), 0) || ::fdatasync(p->m_nFd) != 0) {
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
    p->m_nFd = ::open(strPath.c_str(), O_RDWR | O_CLOEXEC);
    if (p->m_nFd < 0) {
        strError = "cannot open the journal " + strPath + ": " + std::strerror(errno);
        return nullptr;
    }
    uint8_t head[12];
    if (ReadAll(p->m_nFd, head, 12, 0) != 12 || std::memcmp(head, kFileMagic, 8) != 0) {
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
    auto takeStr = [&](std::string& s) {
        if (nAt + 4 > nLen)
            return false;
        uint32_t n = Get32(body.data() + nAt);
        nAt += 4;
        if (nAt + n > nLen)
            return false;
        s.assign(reinterpret_cast<const char*>(body.data() + nAt), n);
        nAt += n;
        return true;
    };
    JOURNAL_IDENTITY& id = p->m_identity;
    bool bOk = take64(id.nSize) && nAt + 4 <= nLen;
    if (bOk) {
        id.nSectorSize = Get32(body.data() + nAt);
        nAt += 4;
        bOk = takeStr(id.strNode) && takeStr(id.strVendor) && takeStr(id.strProduct) &&
              takeStr(id.strRevision) && takeStr(id.strSerial);
    }
    if (!bOk) {
        strError = strPath + " has a damaged header";
        return nullptr;
    }
    uint64_t nPos = 12 + uint64_t(nLen) + 8;
    for (;;) {
        uint8_t e[kEntryHeaderBytes];
        if (ReadAll(p->m_nFd, e, sizeof e, nPos) != sizeof e)
            break;
        if (Get32(e) != kEntryMagic || JournalChecksum(e, 40) != Get64(e + 40))
            break; // a torn tail: its overwrite never started
        ENTRY entry{nPos + kEntryHeaderBytes, Get64(e + 8), Get64(e + 16), Get64(e + 24)};
        struct stat st {};
        if (::fstat(p->m_nFd, &st) != 0 || uint64_t(st.st_size) < entry.nFileOffset + entry.nLength)
            break;
        p->m_entries.push_back(entry);
        p->m_nSavedBytes += entry.nLength;
        nPos = entry.nFileOffset + entry.nLength;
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
    std::string h;
    Put32(h, kEntryMagic);
    Put32(h, 0);
    Put64(h, nOffset);
    Put64(h, nLength);
    uint64_t nSum = JournalChecksum(pData, nLength);
    Put64(h, nSum);
    Put64(h, 0);
    Put64(h, JournalChecksum(reinterpret_cast<const uint8_t*>(h.data()), 40));
    if (!WriteAll(m_nFd, h.data(), h.size(), m_nFileSize) ||
        !WriteAll(m_nFd, pData, nLength, m_nFileSize + kEntryHeaderBytes))
        return false;
    m_entries.push_back({m_nFileSize + kEntryHeaderBytes, nOffset, nLength, nSum});
    m_nFileSize += kEntryHeaderBytes + nLength;
    m_nSavedBytes += nLength;
    return true;
}

int CJournal::Flush() {
    return ::fdatasync(m_nFd) == 0 ? 0 : errno;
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
    AlignedBuffer buf(size_t(std::min<uint64_t>(kPiece, nBytes)));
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
    // What was saved is flushed even when a read failed part way, so the caller may write it.
    if (bWrote && bFlush && Flush() != 0) {
        r.nErrno = errno;
        r.bDeviceFailed = false;
    }
    return r;
}

JOURNAL_RESTORE CJournal::Restore(BlockDevice& dev) {
    JOURNAL_RESTORE r;
    uint64_t nLargest = 0;
    for (const ENTRY& e : m_entries)
        nLargest = std::max(nLargest, e.nLength);
    AlignedBuffer data(size_t(std::max<uint64_t>(nLargest, 4096)));
    AlignedBuffer check(data.size());
    for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
        const ENTRY& e = *it;
        if (ReadAll(m_nFd, data.data(), e.nLength, e.nFileOffset) != e.nLength ||
            JournalChecksum(data.data(), e.nLength) != e.nChecksum) {
            r.strError = "the journal's copy of offset " + Hex(e.nOffset) + " is damaged";
            return r;
        }
        IoResult w = dev.Write(e.nOffset, data.data(), e.nLength);
        // Read back at once: a later entry may be written over the same cell (fake cards), so
        // this is the moment the block must hold its saved bytes.
        IoResult rd{};
        bool bOk = w.Complete(e.nLength) &&
                   (rd = dev.Read(e.nOffset, check.data(), e.nLength)).Complete(e.nLength) &&
                   JournalChecksum(check.data(), e.nLength) == e.nChecksum;
        if (!bOk) {
            // Sector by sector: a sector that refuses the write but still holds the saved bytes
            // (its overwrite failed too) is as it was.
            const uint64_t nSector = std::max<uint32_t>(dev.SectorSize(), 512);
            for (uint64_t n = 0; n < e.nLength; n += nSector) {
                uint64_t nLen = std::min(nSector, e.nLength - n);
                dev.Write(e.nOffset + n, data.data() + n, nLen);
                IoResult one = dev.Read(e.nOffset + n, check.data(), nLen);
                if (!one.Complete(nLen) || std::memcmp(check.data(), data.data() + n, nLen) != 0) {
                    int nErr = one.nErrno ? one.nErrno : w.nErrno;
                    r.strError = "offset " + Hex(e.nOffset + n) +
                                 " does not read back what was written back" +
                                 (nErr ? std::string(": ") + std::strerror(nErr) : std::string());
                    return r;
                }
            }
        }
        ++r.nEntries;
        r.nBytes += e.nLength;
    }
    if (int nErr = dev.Flush()) {
        r.strError = std::string("flushing the disk failed: ") + std::strerror(nErr);
        return r;
    }
    ::close(m_nFd);
    m_nFd = -1;
    if (::unlink(m_strPath.c_str()) != 0) {
        r.strError = "the data is back, but the journal " + m_strPath +
                     " could not be deleted: " + std::strerror(errno);
        return r;
    }
    SyncFolderOf(m_strPath);
    m_entries.clear();
    m_saved.clear();
    r.bOk = true;
    return r;
}
