/*
 * Turns a plain-data job into the two chart images: it checks the job, creates the Qt application
 * the widgets need, passes the fields on and returns the outcome as a code.
 */
#include "speed/SpeedChartModule.h"

#include "speed/SpeedCharts.h"

#include <QApplication>

#include <type_traits>

extern "C" __attribute__((visibility("default"))) int
VornikDrawSpeedReportCharts(const SPEED_CHART_JOB* pJob) {
    // nAbi is compared before any later field is read, since another build may lay those out
    // differently.
    if (!pJob || pJob->nAbi != kSpeedChartAbi || !pJob->pPackets)
        return SPEED_CHARTS_WRONG_ABI;
    // Must come before the QApplication, which chooses its platform plugin while it is
    // constructed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication keeps references to both for its lifetime.
    static int s_nArgc = 1;
    static char s_szName[] = "vornik-cli";
    static char* s_argv[] = {s_szName, nullptr};
    QApplication app(s_nArgc, s_argv);
    SPEED_REPORT_FILES files;
    files.strPacketImage = pJob->pszPacketImage ? pJob->pszPacketImage : "";
    files.strRangeImage = pJob->pszRangeImage ? pJob->pszRangeImage : "";
    return SaveSpeedReportImages(files, *pJob->pPackets, pJob->pRead, pJob->pWrite, pJob->nCount,
                                 pJob->nMediumMiB)
               ? SPEED_CHARTS_SAVED
               : SPEED_CHARTS_NOT_SAVED;
}

// The declaration the loader uses must match the definition.
static_assert(std::is_same_v<decltype(VornikDrawSpeedReportCharts), SpeedChartEntry>);
