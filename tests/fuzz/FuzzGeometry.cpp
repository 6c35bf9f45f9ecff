// Random sizes and geometries through the size record and the report: whatever the driver
// answers, the usable part never exceeds the medium and nothing overflows or wraps.
#include "device/DeviceQuery.h"
#include "report/TechReport.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    struct {
        uint64_t nLength;
        uint32_t nBytesPerSector;
        uint32_t nHeads;
        uint32_t nSectorsPerTrack;
    } in{};
    std::memcpy(&in, pData, nSize < sizeof in ? nSize : sizeof in);
    if (in.nBytesPerSector == 0 || in.nHeads == 0 || in.nSectorsPerTrack == 0)
        return 0;
    // Cylinders as the geometry query derives them: whole cylinders of the length.
    uint64_t nPerCylinder = uint64_t(in.nHeads) * in.nSectorsPerTrack;
    DISK_GEOMETRY g;
    g.BytesPerSector = in.nBytesPerSector;
    g.TracksPerCylinder = in.nHeads;
    g.SectorsPerTrack = in.nSectorsPerTrack;
    g.Cylinders = static_cast<int64_t>(in.nLength / in.nBytesPerSector / nPerCylinder);
    DISK_SIZE_INFO d = MakeDiskSizeInfo(g);
    unsigned __int128 nUsableBytes = (unsigned __int128)d.TotalSectors * d.BytesPerSector;
    if (nUsableBytes > in.nLength)
        std::abort();
    if (d.TotalSectors > in.nLength / in.nBytesPerSector)
        std::abort();

    TECH_REPORT_INPUT r;
    r.bDriveSelected = true;
    r.nLength = in.nLength;
    r.bGeometry = true;
    r.geometry = g;
    std::string s = BuildTechReport(r);
    if (s.find("Surplus Size:") == std::string::npos || s.find("Bytes per Sector:") == std::string::npos)
        std::abort();
    return 0;
}
