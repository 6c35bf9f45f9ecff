#pragma once

#include <string>
#include <vector>

// Runs a command given as an argument vector (no shell); returns its exit status and, when
// pOutput is given, what it printed on stdout.
int RunCommand(const std::vector<std::string>& argv, std::string* pOutput = nullptr);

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

// Creates a sparse file of the given size.
bool MakeSparseFile(const std::string& strPath, unsigned long long nBytes);
