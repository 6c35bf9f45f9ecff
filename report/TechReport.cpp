/*
 * Gathers what is known about one drive and turns it into the plain text of the technical report.
 * GatherTechReportInput does the querying and fills a TECH_REPORT_INPUT; BuildTechReport then
 * formats that structure, so the text can be built from any filled input without a drive. The
 * drive's own part comes first, followed by card registers and capacity result when there are any.
 * Failed queries leave defaults in the structure, and the builders shorten or reword the report
 * accordingly.
 */
#include "report/TechReport.h"

#include "common/Text.h"
#include "common/Units.h"
#include "device/Mounts.h"

#include <cinttypes>
#include <cstdio>

namespace {

constexpr const char* kCrLf = "\r\n";

std::string Heading(const char* pszTitle) {
    return std::string(pszTitle) + kCrLf + std::string(27, '-') + kCrLf;
}

// Returns the line without its end, so that the caller can add one line end or an empty line as
// well.
std::string SizeLine(const char* pszLabel, const char* pszUnit, uint64_t nBytes) {
    return pszLabel + std::to_string(nBytes) + " " + pszUnit + ", " + DiskSizeMB(nBytes) + "MB";
}

// The report as far as the drive's own queries go.
std::string BuildDriveReport(const TECH_REPORT_INPUT& in) {
    std::string s = Heading("Manufacturer Information:");
    s += "Maker Name:" + in.ids.strVendor + kCrLf;
    s += "Model Name:" + in.ids.strProduct + kCrLf;
    s += "Firmware Version:" + in.ids.strRevision + kCrLf + kCrLf;

    s += Heading("Media Size Information:");
    const uint64_t L = in.nLength;
    s += SizeLine("Total Size:", "bytes total", L) + kCrLf;
    // Without a usable geometry nothing below can be worked out: the report ends here.
    if (!in.bGeometry || in.geometry.BytesPerSector == 0)
        return s;

    const DISK_GEOMETRY& g = in.geometry;
    // The first factor is widened so that the whole product is taken in 64 bits. For example 1936
    // cylinders, 255 tracks and 63 sectors give 31101840 sectors, or 15924142080 bytes at 512
    // each.
    const uint64_t S = uint64_t(g.Cylinders) * g.TracksPerCylinder * g.SectorsPerTrack;
    const uint64_t P = S * g.BytesPerSector;
    // A geometry larger than the medium has no surplus; never print a wrapped-around difference.
    const uint64_t nSurplus = L > P ? L - P : 0;
    // Bytes per sector was checked for zero above. On a medium of 15931539456 bytes, the geometry
    // of the example leaves 31116288 - 31101840 = 14448 surplus sectors, which are 7397376 bytes.
    const uint64_t nLengthSectors = L / g.BytesPerSector;
    const uint64_t nSurplusSectors = nLengthSectors > S ? nLengthSectors - S : 0;
    s += SizeLine("Partitionable Size:", "bytes total", P) + kCrLf;
    s += SizeLine("Surplus Size:", "bytes", nSurplus) + kCrLf + kCrLf;

    char sz[128];
    std::snprintf(sz, sizeof sz, "Usable Sectors:%" PRIu64 " sectors", S);
    s += sz + std::string(kCrLf);
    std::snprintf(sz, sizeof sz, "Surplus Sectors:%" PRIu64 " sectors", nSurplusSectors);
    s += sz + std::string(kCrLf);
    std::snprintf(sz, sizeof sz, "Bytes per Sector:%u bytes", g.BytesPerSector);
    s += sz + std::string(kCrLf) + kCrLf;

    s += Heading("Filesystem Information:");
    switch (in.eFs) {
    case TECH_REPORT_INPUT::FsUsage: {
        // Both counts become doubles before the subtraction, so it cannot wrap around as unsigned
        // numbers would.
        double dUsed = double(in.nFsTotalBytes) / kMiB - double(in.nFsFreeBytes) / kMiB;
        std::snprintf(sz, sizeof sz, "Filesys Usage:%0.2f used,%0.2f free", dUsed,
                      double(in.nFsFreeBytes) / kMiB);
        s += sz;
        break;
    }
    case TECH_REPORT_INPUT::FsNotMounted:
        s += "Filesys Usage:file system not mounted";
        break;
    case TECH_REPORT_INPUT::FsUnknown:
        s += "Filesys Usage:unknown or unformatted";
        break;
    }
    // The cases above leave their line open; this ends it for all three.
    s += kCrLf;
    return s;
}

} // namespace

std::string BuildTechReport(const TECH_REPORT_INPUT& in) {
    if (!in.bDriveSelected)
        return "Nothing to display.";
    std::string s = BuildDriveReport(in);
    // Each part before this ends its last line, even when the geometry is missing, so one more
    // line end makes the empty line between sections.
    if (std::string strCard = BuildCardRegistersSection(in); !strCard.empty())
        s += kCrLf + strCard;
    if (in.capacity)
        s += kCrLf + CapacityReportSection(*in.capacity);
    return s;
}

std::string BuildCardRegistersSection(const TECH_REPORT_INPUT& in) {
    const CARD_REGISTERS& c = in.card;
    if (!c.bFound)
        return {};
    char sz[128];
    std::string s = Heading("Card Registers:");
    const std::string strMaker = CardMakerName(c.nMakerId);
    // A maker without a known name is shown by its number alone, with the brackets left out too.
    std::snprintf(sz, sizeof sz, "Card Maker ID:0x%02X%s%s%s", c.nMakerId, strMaker.empty() ? "" : " (",
                  strMaker.c_str(), strMaker.empty() ? "" : ")");
    s += sz + std::string(kCrLf);
    s += "Card OEM ID:" + c.strOem + kCrLf;
    s += "Card Product Name:" + c.strProduct + kCrLf;
    // The revision holds two four-bit numbers, major above minor: 0x85 is printed as 8.5.
    std::snprintf(sz, sizeof sz, "Card Revision:%u.%u", c.nRevision >> 4, c.nRevision & 0xF);
    s += sz + std::string(kCrLf);
    std::snprintf(sz, sizeof sz, "Card Serial Number:0x%08X", c.nSerial);
    s += sz + std::string(kCrLf);
    std::snprintf(sz, sizeof sz, "Manufacturing Date:%02u/%04u", c.nMonth, c.nYear);
    s += sz + std::string(kCrLf);
    if (c.bScr) {
        std::string strWidths;
        // Bit 0 stands for one data line and bit 2 for four, so 5 gives "1 bit, 4 bits" and 4
        // gives "4 bits".
        if (c.nBusWidths & 1)
            strWidths = "1 bit";
        if (c.nBusWidths & 4)
            strWidths += std::string(strWidths.empty() ? "" : ", ") + "4 bits";
        s += "Bus Widths:" + (strWidths.empty() ? std::string("none stated") : strWidths) + kCrLf;
    }
    if (c.bSsr) {
        const std::string strClaims = ClaimedClasses(c);
        s += "Claimed Classes:" + (strClaims.empty() ? std::string("none") : strClaims) + kCrLf;
        // The null pointer tells the comparison that there are no measured figures, rather than
        // passing it a default set as if it had been measured.
        for (const std::string& strLine : CompareCardClaims(c, in.bMeasured ? &in.measured : nullptr))
            s += strLine + kCrLf;
    } else {
        s += "Claimed Classes:unknown (status register not readable)" + std::string(kCrLf);
    }
    return s;
}

// The order follows what each step needs: speed figures are recalled by the card's registers, and
// the capacity result by whole disk and length.
TECH_REPORT_INPUT GatherTechReportInput(const std::string& strDriveId, const SYSTEM_ROOTS& roots) {
    TECH_REPORT_INPUT in;
    in.bDriveSelected = !strDriveId.empty();
    if (!in.bDriveSelected)
        return in;
    GetDeviceIdStrings(strDriveId, in.ids, roots);
    in.card = ReadCardRegisters(strDriveId, roots);
    in.bMeasured = RecallCardSpeedFigures(in.card, in.measured);
    in.nLength = GetDiskLength(strDriveId);
    std::string strDisk = GetWholeDisk(strDriveId, roots);
    if (!strDisk.empty())
        in.capacity = LastCapacityResult(strDisk, in.nLength);
    // Geometry is asked of the whole disk, even when the given drive is a partition. Returning
    // without it loses nothing: the report stops before the file system lines, and card and
    // capacity are already filled in.
    in.bGeometry = !strDisk.empty() && GetDriveGeometry(strDisk, in.geometry);
    if (!in.bGeometry)
        return in;
    // A mounted file system gives usage figures; otherwise the disk is probed for an unmounted
    // one. When both fail, eFs keeps its default FsUnknown.
    if (GetFilesystemUsage(strDisk, in.nFsTotalBytes, in.nFsFreeBytes, roots))
        in.eFs = TECH_REPORT_INPUT::FsUsage;
    else if (ProbeFilesystem(strDisk, roots).bFound)
        in.eFs = TECH_REPORT_INPUT::FsNotMounted;
    return in;
}
