/*
 * Turns wanted names into ones that can be written to disk and are unique within a CPhotoNames
 * object. Claim passes the wanted name through Safe, then records its lower-cased form in m_taken,
 * so later calls depend on earlier ones.
 */
#include "recover/PhotoNames.h"

#include "recover/FoundImage.h"

#include <algorithm>
#include <cstring>

namespace {

std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::string Safe(std::string s) {
    for (char& c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || std::strchr("/\\:*?\"<>|", c))
            c = '_';
    size_t nFirst = s.find_first_not_of(" .");
    s = nFirst == std::string::npos ? std::string() : s.substr(nFirst);
    s.erase(s.find_last_not_of(" .") + 1);
    if (s.size() > 120) {
        // Keep the extension; cut the base on a UTF-8 character boundary.
        size_t nDot = s.rfind('.');
        std::string strExt =
            nDot != std::string::npos && s.size() - nDot <= 8 ? s.substr(nDot) : std::string();
        size_t nKeep = 120 - strExt.size();
        // s[nKeep] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx) the
        // cut would split a character, so it moves back.
        while (nKeep > 0 && (static_cast<unsigned char>(s[nKeep]) & 0xC0) == 0x80)
            --nKeep;
        s = s.substr(0, nKeep) + strExt;
    }
    return s.empty() ? std::string("_") : s;
}

} // namespace

std::string CPhotoNames::Claim(const std::string& strWanted) {
    std::string strName = Safe(strWanted);
    size_t nDot = strName.rfind('.');
    if (nDot == 0 || nDot == std::string::npos)
        nDot = strName.size();
    std::string strBase = strName.substr(0, nDot), strExt = strName.substr(nDot);
    // insert both tests and reserves the name. Each try starts from strBase, so with "a.jpg" and
    // "a_2.jpg" taken the next is "a_3.jpg", not "a_2_3.jpg".
    for (int n = 2; !m_taken.insert(Lower(strName)).second; ++n)
        strName = strBase + "_" + std::to_string(n) + strExt;
    return strName;
}

const char* NameSourceText(IMAGE_NAME_SOURCE eSource) {
    switch (eSource) {
    case NAME_FILE_SYSTEM:
        return "file system";
    case NAME_EXIF:
        return "Exif";
    case NAME_NUMBERED:
        break;
    }
    return "numbered";
}
