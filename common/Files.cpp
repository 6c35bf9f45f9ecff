/*
 * Replaces a file through a temporary neighbour and a rename.
 */
#include "common/Files.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

bool ReplaceFileContents(const std::string& strPath, const std::string& strText) {
    const std::string strTmp = strPath + ".tmp";
    int fd = ::open(strTmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure, so a partial text is never renamed into place.
    bool bOk = ::write(fd, strText.data(), strText.size()) == static_cast<ssize_t>(strText.size()) &&
               ::fdatasync(fd) == 0;
    // Close comes first in the expression, so it runs even after a failed write.
    bOk = ::close(fd) == 0 && bOk;
    if (!bOk || ::rename(strTmp.c_str(), strPath.c_str()) != 0) {
        ::unlink(strTmp.c_str());
        return false;
    }
    return true;
}
