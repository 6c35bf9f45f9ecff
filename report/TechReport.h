#pragma once

#include "capacity/CapacityRecord.h"
#include "device/CardRegisters.h"
#include "device/DeviceQuery.h"
#include "speed/SpeedClasses.h"

#include <cstdint>
#include <optional>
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
    // The card's own registers (native SD slot only) and, when a speed test measured the card,
    // its figures: they make the closing "Card Registers:" section.
    CARD_REGISTERS card;
    bool bMeasured = false;
    SPEED_FIGURES measured;
    // The last capacity result of this disk in this run of the program, if any.
    std::optional<CAPACITY_RECORD> capacity;
};

// The report text, lines ending in CR LF; a capacity result adds the closing section
// "Capacity Check:" after an empty line (CapacityReportSection), the text above it unchanged.
std::string BuildTechReport(const TECH_REPORT_INPUT& in);
// The closing section on the card's registers, empty when the card shows none.
std::string BuildCardRegistersSection(const TECH_REPORT_INPUT& in);
// Queries the drive (identity, length, geometry, mounted file systems) for the report.
TECH_REPORT_INPUT GatherTechReportInput(const std::string& strDriveId, const SYSTEM_ROOTS& roots = {});
