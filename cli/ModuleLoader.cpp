/*
 * Finds a shared object relative to the running program, loads it and returns one entry point,
 * collecting a reason for each candidate that fails.
 */
#include "cli/ModuleLoader.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>

#ifndef VORNIK_CHART_MODULE_FROM_BINDIR
// A build with another install layout can define this path itself.
#define VORNIK_CHART_MODULE_FROM_BINDIR "../lib/vornik"
#endif

namespace fs = std::filesystem;

void* LoadProgramModule(const std::string& strFile, const char* pszEntry, const std::string& strKind,
                        const std::string& strPurpose, std::string& strError) {
    std::error_code ec;
    // The link names the real executable, however the program was started.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        strError = "the " + strKind + " " + strFile +
                   " cannot be found: this program's own path is unknown (" + ec.message() + ")";
        return nullptr;
    }
    const fs::path folder = exe.parent_path();
    // For a program in /usr/bin the default gives /usr/bin/../lib/vornik, normalised to
    // /usr/lib/vornik.
    const fs::path candidates[] = {
        (folder / VORNIK_CHART_MODULE_FROM_BINDIR / strFile).lexically_normal(),
        folder / strFile,
    };
    std::string strTried;
    for (const fs::path& path : candidates) {
        std::string strWhy;
        // RTLD_NOW makes unresolved symbols fail here, where the next candidate can still be
        // tried, and not during a later call.
        if (!fs::exists(path, ec)) {
            strWhy = "not there";
        } else if (void* pModule = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); !pModule) {
            // Typically a Qt library it needs is not installed.
            const char* pszError = ::dlerror();
            strWhy = pszError ? pszError : "not loadable";
        } else if (void* pEntry = ::dlsym(pModule, pszEntry); !pEntry) {
            strWhy = "not the " + strKind + ": it has no " + std::string(pszEntry);
            ::dlclose(pModule);
        } else {
            // The handle is deliberately not closed: closing it could unload the code behind this
            // address.
            return pEntry;
        }
        strTried += (strTried.empty() ? "" : "; ") + path.string() + ": " + strWhy;
    }
    strError = "the " + strKind + " " + strFile + strPurpose + " cannot be loaded (" + strTried + ")";
    return nullptr;
}
