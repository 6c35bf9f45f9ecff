#pragma once

#include <string>

// Replaces the file at strPath with strText: written to a temporary file beside it, flushed to
// the disk, then renamed over it, so that a crash leaves the old contents or the new, never half
// of either. The file is readable by its owner only. False (the old file untouched) on failure.
bool ReplaceFileContents(const std::string& strPath, const std::string& strText);
