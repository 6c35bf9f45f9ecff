#include "cli/SpeedChartLoader.h"

#include "speed/SpeedChartModule.h"

#include <dlfcn.h>
#include <filesystem>
#include <system_error>
#include <vector>

#ifndef VORNIK_CHART_MODULE_FROM_BINDIR
#define VORNIK_CHART_MODULE_FROM_BINDIR "../lib/vornik"
#endif

namespace fs = std::filesystem;

bool CSpeedChartLoader::Load() {
    if (m_pEntry)
        return true;
    const std::string strModule = kSpeedChartModuleName;
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        m_strError = "the chart module " + strModule +
                     " cannot be found: this program's own path is unknown (" + ec.message() + ")";
        return false;
    }
    const fs::path folder = exe.parent_path();
    const fs::path candidates[] = {
        (folder / VORNIK_CHART_MODULE_FROM_BINDIR / strModule).lexically_normal(),
        folder / strModule,
    };
    std::string strTried;
    for (const fs::path& path : candidates) {
        std::string strWhy;
        if (!fs::exists(path, ec)) {
            strWhy = "not there";
        } else if (void* pModule = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); !pModule) {
            // Typically a Qt library it needs is not installed.
            const char* pszError = ::dlerror();
            strWhy = pszError ? pszError : "not loadable";
        } else if (void* pEntry = ::dlsym(pModule, kSpeedChartEntryName); !pEntry) {
            strWhy = "not the chart module: it has no " + std::string(kSpeedChartEntryName);
            ::dlclose(pModule);
        } else {
            m_pEntry = pEntry;
            return true;
        }
        strTried += (strTried.empty() ? "" : "; ") + path.string() + ": " + strWhy;
    }
    m_strError = "the chart module " + strModule + " that draws the report's images cannot be loaded (" +
                 strTried + ")";
    return false;
}

bool CSpeedChartLoader::Draw(const SPEED_REPORT_FILES& files, const SPEED_RESULT& result,
                             const std::string& strReport) {
    if (!m_pEntry && !Load())
        return false;
    SPEED_CHART_JOB job;
    job.pszPacketImage = files.strPacketImage.c_str();
    job.pszRangeImage = files.strRangeImage.c_str();
    job.pPackets = &result.packets;
    job.pRead = result.rangeRead.data();
    job.pWrite = result.rangeWrite.data();
    job.nCount = static_cast<uint32_t>(result.rangeRead.size());
    job.nMediumMiB = result.nMediumMiB;
    switch (reinterpret_cast<SpeedChartEntry*>(m_pEntry)(&job)) {
    case SPEED_CHARTS_SAVED:
        return true;
    case SPEED_CHARTS_WRONG_ABI:
        m_strError = "the images of " + strReport + " were not drawn: the chart module " +
                     std::string(kSpeedChartModuleName) + " belongs to another build of this program";
        return false;
    default:
        m_strError = "an image of the report could not be written beside " + strReport;
        return false;
    }
}
