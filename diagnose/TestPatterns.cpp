/*
 * Turns the text of a pattern file into bytes for a surface test and maps a list index to a
 * random, fixed or address pattern. LoadPatternsFile reads the text through ReadSmallFile and
 * hands it to ParsePatternsText, which passes the lines after the heading to ParsePatternLine.
 * ChoosePattern then indexes the same array, so the order of the lines in the file is the order of
 * the choices. CopyDefaultPatternsFile touches no parsed data; it puts a file in place for a later
 * load.
 */
#include "diagnose/TestPatterns.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

uint8_t ParsePatternLine(const std::string& strLine) {
    size_t i = 0;
    while (i < strLine.size() && std::isspace(static_cast<unsigned char>(strLine[i])))
        ++i;
    bool bNegative = false;
    if (i < strLine.size() && (strLine[i] == '+' || strLine[i] == '-')) {
        bNegative = strLine[i] == '-';
        ++i;
    }
    // The prefix is skipped only when a hexadecimal digit follows it. In "0x" alone the number is
    // the leading 0 and parsing stops at the x.
    if (i + 2 < strLine.size() && strLine[i] == '0' && (strLine[i + 1] == 'x' || strLine[i + 1] == 'X') &&
        std::isxdigit(static_cast<unsigned char>(strLine[i + 2])))
        i += 2;
    // Only the low bits survive, so the number may wrap freely.
    uint32_t nValue = 0;
    for (; i < strLine.size() && std::isxdigit(static_cast<unsigned char>(strLine[i])); ++i) {
        char c = static_cast<char>(std::tolower(static_cast<unsigned char>(strLine[i])));
        // "1FF" runs through 1, 31 and 511, of which the low byte 0xFF is kept.
        nValue = nValue * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    // Unsigned negation wraps: "-1" becomes 0xFFFFFFFF and gives the byte 0xFF.
    if (bNegative)
        nValue = 0u - nValue;
    return static_cast<uint8_t>(nValue & 0xFF);
}

TEST_PATTERNS ParsePatternsText(const std::string& strFileText) {
    TEST_PATTERNS p;
    size_t nStart = 0;
    int nLine = 0;
    // The count limit keeps the index into byPatterns in range; lines after the tenth pattern are
    // ignored.
    while (nStart < strFileText.size() && p.nPatternCount < kMaxPatterns) {
        size_t nEnd = strFileText.find('\n', nStart);
        size_t nNext = nEnd == std::string::npos ? strFileText.size() : nEnd + 1;
        if (nEnd == std::string::npos)
            nEnd = strFileText.size();
        size_t nLen = nEnd - nStart;
        if (nLen > 0 && nEnd < strFileText.size() && strFileText[nEnd - 1] == '\r')
            --nLen;
        // The first line is skipped whatever it holds. A blank line after it still counts, as
        // pattern 0 with the item text "0x".
        if (nLine++ > 0) {
            std::string strLine = strFileText.substr(nStart, nLen);
            p.byPatterns[p.nPatternCount++] = ParsePatternLine(strLine);
            p.items.push_back("0x" + strLine);
        }
        nStart = nNext;
    }
    return p;
}

namespace {

bool ReadSmallFile(const std::string& strPath, std::string& strText) {
    int fd = ::open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // A first attempt that failed halfway may have left text in the caller's string.
    strText.clear();
    // Eleven short lines are all that is used; a huge file is read only in its first MiB.
    while (strText.size() < (1u << 20)) {
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // A directory can be opened for reading too; it fails here, at the first read.
        if (n < 0) {
            ::close(fd);
            return false;
        }
        if (n == 0)
            break;
        strText.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

} // namespace

bool LoadPatternsFile(TEST_PATTERNS& patterns, const std::string& strConfigFolder) {
    patterns = TEST_PATTERNS{};
    std::string strText;
    // The folder is joined without a separator, so it must end with one.
    if (!ReadSmallFile("PATTERNS.TXT", strText) &&
        (strConfigFolder.empty() || !ReadSmallFile(strConfigFolder + "PATTERNS.TXT", strText)))
        return false;
    patterns = ParsePatternsText(strText);
    return true;
}

bool CopyDefaultPatternsFile(const std::string& strConfigFolder, const std::string& strDefaultPath) {
    if (strConfigFolder.empty() || strDefaultPath.empty())
        return false;
    const std::string strTarget = strConfigFolder + "PATTERNS.TXT";
    // Existence is enough to stop the copy, even when the file found cannot be read.
    if (::access("PATTERNS.TXT", F_OK) == 0 || ::access(strTarget.c_str(), F_OK) == 0)
        return false;
    std::string strText;
    if (!ReadSmallFile(strDefaultPath, strText))
        return false;
    // Written under another name and linked into place, so a reader never sees half a file and
    // a file another instance made meanwhile is kept.
    const std::string strTemp = strTarget + "." + std::to_string(::getpid());
    int fd = ::open(strTemp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A short write counts as a failure and is not continued.
    bool bOk = ::write(fd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size());
    bOk = ::close(fd) == 0 && bOk;
    // link fails when the target exists, where rename would replace it.
    bOk = bOk && ::link(strTemp.c_str(), strTarget.c_str()) == 0;
    ::unlink(strTemp.c_str());
    return bOk;
}

// With three patterns, index 0 is random, 1 to 3 give byPatterns[0] to [2], and 4 or more is the
// address pattern.
PATTERN_CHOICE ChoosePattern(const TEST_PATTERNS& patterns, int nIndex) {
    PATTERN_CHOICE c;
    if (nIndex <= 0)
        c.bRandom = true;
    else if (nIndex > patterns.nPatternCount)
        c.bAddress = true;
    else
        c.byPattern = patterns.byPatterns[std::min(nIndex - 1, kMaxPatterns - 1)];
    return c;
}
