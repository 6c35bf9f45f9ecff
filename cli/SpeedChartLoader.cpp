/*
 * Loads the chart module once and passes it a finished speed result to draw, turning its return
 * code into an error text.
 */
#include "cli/SpeedChartLoader.h"

#include "speed/SpeedChartModule.h"

#include "cli/ModuleLoader.h"

bool CSpeedChartLoader::Load() {
    // Only success is remembered; after a failure the next call tries the files again.
    if (m_pEntry)
        return true;
    m_pEntry = LoadProgramModule(kSpeedChartModuleName, kSpeedChartEntryName, "chart module",
                                 " that draws the report's images", m_strError);
    return m_pEntry != nullptr;
}

bool CSpeedChartLoader::Draw(const SPEED_REPORT_FILES& files, const SPEED_RESULT& result,
                             const std::string& strReport) {
    if (!m_pEntry && !Load())
        return false;
    SPEED_CHART_JOB job;
    // The job borrows its strings and arrays from files and result, so its pointers hold only
    // while those two live unchanged.
    job.pszPacketImage = files.strPacketImage.c_str();
    job.pszRangeImage = files.strRangeImage.c_str();
    job.pPackets = &result.packets;
    job.pRead = result.rangeRead.data();
    job.pWrite = result.rangeWrite.data();
    // The count comes from the read figures and serves both arrays, so rangeWrite must hold at
    // least as many entries.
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
