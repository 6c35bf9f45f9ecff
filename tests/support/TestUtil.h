#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

// Runs a command given as an argument vector (no shell, stdin from /dev/null); returns its exit
// status and, when pOutput is given, what it printed on stdout. -1 when it could not run or was
// killed by a signal.
int RunCommand(const std::vector<std::string>& argv, std::string* pOutput = nullptr);
// The SHA-256 of a file's bytes (sha256sum), 64 hex digits; empty when it cannot be read.
std::string FileSha256(const std::string& strPath);
// The same for at most tBound: -2 on timeout, the child then left running (a command stuck in the
// kernel cannot be killed anyway) and named in *pChild so the caller can wait for it again.
int RunCommandBounded(const std::vector<std::string>& argv, std::chrono::milliseconds tBound,
                      std::string* pOutput, pid_t* pChild = nullptr);

// A fresh folder under $TMPDIR (default /var/tmp, disk-backed, so O_DIRECT is meaningful),
// removed with its contents on destruction.
class CTempDir {
  public:
    CTempDir();
    ~CTempDir();
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    const std::string& Path() const { return m_strPath; }
    std::string File(const std::string& strName) const { return m_strPath + "/" + strName; }

  private:
    std::string m_strPath;
};

// An environment variable set for the object's lifetime; the old value (or its absence) is put
// back at the end.
class CScopedEnv {
  public:
    CScopedEnv(const char* pszName, const std::string& strValue);
    ~CScopedEnv();
    CScopedEnv(const CScopedEnv&) = delete;
    CScopedEnv& operator=(const CScopedEnv&) = delete;

  private:
    std::string m_strName;
    std::optional<std::string> m_old;
};

// Creates a sparse file of the given size.
bool MakeSparseFile(const std::string& strPath, unsigned long long nBytes);

// The text without its slow-region lines ("MiB 4–7: write 36.6 MB/s, 14× slower than the rest
// of the card."). A surface test of a small image times only a few real transfers, so on a busy
// machine one stalled request is rightly named as a slow stretch: tests about the run's other
// lines compare without them.
std::string WithoutSlowRegionLines(const std::string& strText);
