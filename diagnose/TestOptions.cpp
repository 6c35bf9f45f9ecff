#include "diagnose/TestOptions.h"

#include "device/DeviceQuery.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

bool operator==(const TEST_OPTIONS& a, const TEST_OPTIONS& b) {
    return a.bQuickTest == b.bQuickTest && a.bReadOnly == b.bReadOnly && a.bWriteOnly == b.bWriteOnly &&
           a.bVerify == b.bVerify && a.bStopAtError == b.bStopAtError &&
           a.bFormatAfterDone == b.bFormatAfterDone && a.nFormatType == b.nFormatType &&
           a.nErrLimit == b.nErrLimit;
}

std::string GetOptionsPath() {
    return GetConfigFolder() + "OPTIONS.INI";
}

namespace {

// Lines end with LF or CR LF; each is followed by ';' in the joined text the keys are looked
// up in. A last line without a line end still counts.
std::string JoinLines(const std::string& strText) {
    std::string strJoined;
    strJoined.reserve(strText.size() + 1);
    size_t nStart = 0;
    while (nStart < strText.size()) {
        size_t nEnd = strText.find('\n', nStart);
        size_t nNext = nEnd == std::string::npos ? strText.size() : nEnd + 1;
        if (nEnd == std::string::npos)
            nEnd = strText.size();
        size_t nLen = nEnd - nStart;
        if (nLen > 0 && nEnd < strText.size() && strText[nEnd - 1] == '\r')
            --nLen;
        strJoined.append(strText, nStart, nLen);
        strJoined += ';';
        nStart = nNext;
    }
    return strJoined;
}

// Character at a position relative to the end of the first occurrence of strKey; '\0' when the
// key is missing or the position lies beyond the text. bFound tells the two apart.
char CharAfterKey(const std::string& strJoined, const char* pszKey, size_t nPos, bool& bFound) {
    size_t n = strJoined.find(pszKey);
    bFound = n != std::string::npos;
    if (!bFound)
        return '\0';
    size_t nAt = n + std::char_traits<char>::length(pszKey) + nPos;
    return nAt < strJoined.size() ? strJoined[nAt] : '\0';
}

void ReadBool(const std::string& strJoined, const char* pszKey, int32_t& bField) {
    bool bFound = false;
    char c = CharAfterKey(strJoined, pszKey, 0, bFound);
    if (bFound)
        bField = c == 'T' ? 1 : 0;
}

// A signed decimal number right after the key, as "%d" reads it; values beyond the 32-bit
// range saturate instead of overflowing. False when no digit follows.
bool ReadDecimal(const std::string& strJoined, const char* pszKey, int32_t& nOut) {
    size_t n = strJoined.find(pszKey);
    if (n == std::string::npos)
        return false;
    size_t i = n + std::char_traits<char>::length(pszKey);
    while (i < strJoined.size() && (strJoined[i] == ' ' || strJoined[i] == '\t'))
        ++i;
    bool bNegative = false;
    if (i < strJoined.size() && (strJoined[i] == '+' || strJoined[i] == '-')) {
        bNegative = strJoined[i] == '-';
        ++i;
    }
    int64_t nValue = 0;
    bool bDigits = false;
    for (; i < strJoined.size() && strJoined[i] >= '0' && strJoined[i] <= '9'; ++i) {
        bDigits = true;
        if (nValue <= INT64_C(1) << 40)
            nValue = nValue * 10 + (strJoined[i] - '0');
    }
    if (!bDigits)
        return false;
    if (bNegative)
        nValue = -nValue;
    if (nValue > INT32_MAX)
        nValue = INT32_MAX;
    if (nValue < INT32_MIN)
        nValue = INT32_MIN;
    nOut = static_cast<int32_t>(nValue);
    return true;
}

} // namespace

TEST_OPTIONS ParseOptionsText(const std::string& strFileText) {
    const std::string strJoined = JoinLines(strFileText);
    TEST_OPTIONS o;
    ReadBool(strJoined, "FormatAfterDone=", o.bFormatAfterDone);
    ReadBool(strJoined, "QuickTest=", o.bQuickTest);
    ReadBool(strJoined, "ReadOnly=", o.bReadOnly);
    ReadBool(strJoined, "StopAtError=", o.bStopAtError);
    ReadBool(strJoined, "Verify=", o.bVerify);
    ReadBool(strJoined, "WriteOnly=", o.bWriteOnly);
    bool bFound = false;
    // The digit in "FAT16" / "FAT32".
    char c = CharAfterKey(strJoined, "FormatType=", 3, bFound);
    if (bFound)
        o.nFormatType = c == '1' ? 0 : 1;
    int32_t nLimit = 0;
    o.nErrLimit = ReadDecimal(strJoined, "ErrLimit=", nLimit) ? static_cast<uint32_t>(nLimit) : 50u;
    return o;
}

std::string FormatOptionsText(const TEST_OPTIONS& o) {
    auto b = [](int32_t v) { return v == 1 ? "TRUE" : "FALSE"; };
    char sz[512];
    std::snprintf(sz, sizeof sz,
                  "FormatAfterDone=%s\r\nQuickTest=%s\r\nReadOnly=%s\r\nStopAtError=%s\r\nVerify=%s\r\n"
                  "WriteOnly=%s\r\nFormatType=%s\r\nErrLimit=%d\r\n",
                  b(o.bFormatAfterDone), b(o.bQuickTest), b(o.bReadOnly), b(o.bStopAtError), b(o.bVerify),
                  b(o.bWriteOnly), o.nFormatType == 0 ? "FAT16" : "FAT32", static_cast<int32_t>(o.nErrLimit));
    return sz;
}

namespace {

bool WriteAll(int fd, const std::string& s) {
    size_t nDone = 0;
    while (nDone < s.size()) {
        ssize_t n = ::write(fd, s.data() + nDone, s.size() - nDone);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        nDone += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

void LoadOptionsFile(const std::string& strPath, TEST_OPTIONS& options) {
    int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        options = TEST_OPTIONS{};
        int fdNew = ::open(strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fdNew >= 0) {
            ::close(fdNew);
            SaveOptionsFile(strPath, options);
        }
        return;
    }
    std::string strText;
    // The file is a few hundred bytes; of a huge one only the first MiB is looked at.
    while (strText.size() < (1u << 20)) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        strText.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    options = ParseOptionsText(strText);
}

bool SaveOptionsFile(const std::string& strPath, const TEST_OPTIONS& options) {
    int fd = ::open(strPath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool bOk = WriteAll(fd, FormatOptionsText(options));
    return ::close(fd) == 0 && bOk;
}
