#pragma once

#include <set>
#include <string>

// Hands out the file names of one scan's finds: every name safe as a file name on Linux and on
// the FAT and NTFS disks photos are often saved to, and no two alike, ignoring case.
class CPhotoNames {
  public:
    // strWanted made safe (characters / \ : * ? " < > | and control characters become '_',
    // leading and trailing blanks and dots go, at most 120 bytes) and, when that name is taken,
    // "_2", "_3", ... put before its extension. Never empty.
    std::string Claim(const std::string& strWanted);

  private:
    std::set<std::string> m_taken; // lower-cased
};
