/*
 * Turns file types and check results into text, and reads a comma-separated type list into a set
 * of bits. One table of names serves both directions, so a list that FindTypeListText writes for
 * known types can be read again by ParseFindTypeList.
 */
#include "recover/FindTypes.h"

#include <cctype>
#include <sstream>
#include <strings.h>

namespace {

struct TYPE_NAMES {
    const char* pszExtension;
    const char* pszName;
};
// Rows are picked by the FIND_TYPE value, so their order must be that of the enum; a missing row
// would leave null names for the comparisons to read.
constexpr TYPE_NAMES kNames[FIND_TYPE_COUNT] = {
    {"JPG", "jpeg"}, {"PNG", "png"}, {"HEIC", "heic"}, {"AVIF", "avif"}, {"MP4", "mp4"}, {"MOV", "mov"},
    {"3GP", "3gp"},  {"CR3", "cr3"}, {"TIF", "tiff"},  {"CR2", "cr2"},   {"NEF", "nef"}, {"ARW", "arw"},
    {"DNG", "dng"},  {"ORF", "orf"}, {"RW2", "rw2"},   {"PEF", "pef"},   {"RAF", "raf"}, {"AVI", "avi"},
};

std::string Trimmed(const std::string& s) {
    size_t a = 0, b = s.size();
    // isspace needs the cast, as a negative char is outside its domain. Text of nothing but spaces
    // comes out empty.
    while (a < b && std::isspace(static_cast<unsigned char>(s[a])))
        ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1])))
        --b;
    return s.substr(a, b - a);
}

} // namespace

const char* FindTypeExtension(FIND_TYPE e) {
    return e < FIND_TYPE_COUNT ? kNames[e].pszExtension : "BIN";
}
const char* FindTypeName(FIND_TYPE e) {
    return e < FIND_TYPE_COUNT ? kNames[e].pszName : "unknown";
}

// Items match a name or an extension in either case, and empty ones are skipped: "jpg,,TIFF" sets
// two bits. An unknown item ends the work at once with the earlier items' bits still in set, so
// set counts only when the result is true.
bool ParseFindTypeList(const std::string& strList, FindTypeSet& set, std::string& strBad) {
    set = 0;
    std::stringstream in(strList);
    std::string strItem;
    while (std::getline(in, strItem, ',')) {
        strItem = Trimmed(strItem);
        if (strItem.empty())
            continue;
        if (::strcasecmp(strItem.c_str(), "all") == 0) {
            set |= kFindAllTypes;
            continue;
        }
        bool bKnown = false;
        for (int i = 0; i < FIND_TYPE_COUNT; ++i)
            if (::strcasecmp(strItem.c_str(), kNames[i].pszName) == 0 ||
                ::strcasecmp(strItem.c_str(), kNames[i].pszExtension) == 0) {
                set |= FindTypeBit(static_cast<FIND_TYPE>(i));
                bKnown = true;
            }
        if (!bKnown) {
            strBad = strItem;
            return false;
        }
    }
    if (set == 0) {
        strBad = strList;
        return false;
    }
    return true;
}

std::string FindTypeListText(FindTypeSet set) {
    if ((set & kFindAllTypes) == kFindAllTypes)
        return "all";
    std::string strList;
    for (int i = 0; i < FIND_TYPE_COUNT; ++i)
        if (set & FindTypeBit(static_cast<FIND_TYPE>(i)))
            strList += (strList.empty() ? "" : ",") + std::string(kNames[i].pszName);
    return strList;
}

std::string FindStatusText(FIND_STATUS e, uint64_t nDamagedFrom) {
    // Without a default, a compiler can warn of a status not listed here; such a value would read
    // as not checked.
    switch (e) {
    case FIND_COMPLETE:
        return "complete";
    case FIND_DAMAGED:
        return "damaged from byte " + std::to_string(nDamagedFrom);
    case FIND_UNCHECKED:
        break;
    }
    return "not checked";
}

const char* FindStatusName(FIND_STATUS e) {
    switch (e) {
    case FIND_COMPLETE:
        return "complete";
    case FIND_DAMAGED:
        return "damaged";
    case FIND_UNCHECKED:
        break;
    }
    return "unchecked";
}
