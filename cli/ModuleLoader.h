#pragma once

#include <string>

// Opens one of this program's modules (a shared object it loads only for the command that needs
// it, so that the others start without Qt): first where an install puts it relative to this
// program, then beside this program (the build folder). It stays loaded until the process ends,
// as Qt expects of the libraries it brings in. Returns the address of pszEntry, or null with
// strError saying which files were tried and why none could be used, e.g. "the chart module
// vornik-speed-charts.so that draws the report's images cannot be loaded (...)".
//   strKind:    "chart module", naming the module in the texts
//   strPurpose: " that draws the report's images", what it is for (may be empty)
void* LoadProgramModule(const std::string& strFile, const char* pszEntry, const std::string& strKind,
                        const std::string& strPurpose, std::string& strError);
