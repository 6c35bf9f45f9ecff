#pragma once

#include "device/DeviceQuery.h"

#include <cstdint>
#include <string>

// Everything the technical report says about one drive.
struct TECH_REPORT_INPUT {
    bool bDriveSelected = false;
    DEVICE_ID_STRINGS ids;
    uint64_t nLength = 0; // 0 when the length query failed
    bool bGeometry = false;
    DISK_GEOMETRY geometry;
    enum FsState { FsUnknown, FsNotMounted, FsUsage } eFs = FsUnknown;
    uint64_t nFsTotalBytes = 0;
    uint64_t nFsFreeBytes = 0;
};

// The report text, lines ending in CR LF.
std::string BuildTechReport(const TECH_REPORT_INPUT& in);
// Queries the drive (identity, length, geometry, mounted file systems) for the report.
TECH_REPORT_INPUT GatherTechReportInput(const std::string& strDriveId, const SYSTEM_ROOTS& roots = {});
