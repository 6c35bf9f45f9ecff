#pragma once

#include <cstdint>
#include <string>

// The kinds of file the scan recognises. The JPEG is first: a scan that is given no other
// choice looks for JPEGs only.
enum FIND_TYPE : uint8_t {
    FIND_JPEG,
    FIND_PNG,
    FIND_HEIC,
    FIND_AVIF,
    FIND_MP4,
    FIND_MOV,
    FIND_3GP,
    FIND_CR3,
    FIND_TIFF,
    FIND_CR2,
    FIND_NEF,
    FIND_ARW,
    FIND_DNG,
    FIND_ORF,
    FIND_RW2,
    FIND_PEF,
    FIND_RAF,
    FIND_AVI,
    FIND_TYPE_COUNT
};

// A set of FIND_TYPE values, one bit each.
using FindTypeSet = uint32_t;
constexpr FindTypeSet FindTypeBit(FIND_TYPE e) {
    return FindTypeSet(1) << e;
}
constexpr FindTypeSet kFindJpegOnly = FindTypeBit(FIND_JPEG);
constexpr FindTypeSet kFindAllTypes = (FindTypeSet(1) << FIND_TYPE_COUNT) - 1;
// What a scan looks for unless told otherwise, in the window and on the command line alike.
constexpr FindTypeSet kFindDefaultTypes = kFindAllTypes;

// Upper-case name as shown in lists and used as the file extension: "JPG", "PNG", "HEIC", "MP4".
const char* FindTypeExtension(FIND_TYPE e);
// Lower-case name for choices and JSON: "jpeg", "png", "heic", "mp4", "cr2".
const char* FindTypeName(FIND_TYPE e);

// A comma-separated list of FindTypeName values (case ignored; "all" names every type) as a set.
// False, with strBad the first unknown name, when a name is unknown or the list names nothing.
bool ParseFindTypeList(const std::string& strList, FindTypeSet& set, std::string& strBad);
// The set as a list ParseFindTypeList reads back: "all", or the names joined by commas.
std::string FindTypeListText(FindTypeSet set);

// How a find stood up to its check.
enum FIND_STATUS : uint8_t {
    FIND_UNCHECKED, // not checked (yet, the scan stopped first, it could not be read, or its decode
                    // needed more memory than the checks may hold)
    FIND_COMPLETE,  // read to its end without a fault
    FIND_DAMAGED,   // its bytes stop making sense at nDamagedFrom
};

// "complete", "damaged from byte N" (N counted from the find's first byte) or "not checked".
std::string FindStatusText(FIND_STATUS e, uint64_t nDamagedFrom);
// "complete", "damaged", "unchecked": one word for JSON.
const char* FindStatusName(FIND_STATUS e);
