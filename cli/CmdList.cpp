/*
 * Prints one row for each removable drive found, followed by the devices or images the user named.
 * RunList gathers both kinds into one vector before PrintDrive writes anything, so complaints
 * about bad names come ahead of the table.
 */
#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "device/DriveEnum.h"

#include <iostream>

namespace {

// One row per drive: id | display name | size | maker/model/firmware | mounts | access.
void PrintDrive(const DRIVE_INFO& d) {
    // Keeps a placeholder in empty fields, so a row has the same number of columns whatever the
    // drive reports.
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    std::string strMounts;
    for (const auto& m : d.mountPoints)
        strMounts += (strMounts.empty() ? "" : ", ") + m;
    std::cout << d.strId << " | " << d.strDisplayName << " | " << FormatBytes(d.nSize) << " | "
              << orDash(d.ids.strVendor) << " / " << orDash(d.ids.strProduct) << " / "
              << orDash(d.ids.strRevision) << " | mounted at: " << orDash(strMounts) << " | "
              << (d.bAccessible ? std::string("read/write")
                                : "not accessible: " + DescribeAccessError(d.nAccessErrno))
              << "\n";
}

int RunList(const std::vector<std::string>& devices) {
    std::vector<DRIVE_INFO> drives = EnumerateRemovableDrives();
    int nExit = kExitOk;
    // A name that cannot be described does not end the listing: the rest is still shown, and the
    // exit code alone remembers the failure.
    for (const auto& strId : devices) {
        DRIVE_INFO d;
        if (!DescribeDrive(strId, d)) {
            PrintError(strId + ": not a disk, partition or disk image");
            nExit = kExitNoDevice;
            continue;
        }
        drives.push_back(std::move(d));
    }
    // Finding nothing is no error; the exit code stays kExitOk unless a named device failed.
    if (drives.empty())
        std::cout << "No removable drives found.\n";
    for (const auto& d : drives)
        PrintDrive(d);
    return nExit;
}

} // namespace

void AddListCommand(CLI::App& app, int& nExitCode) {
    auto* sub = app.add_subcommand("list", "List the removable drives (and any named devices or images)");
    auto devices = std::make_shared<std::vector<std::string>>();
    sub->add_option("--device,-d", *devices, "Also list this block device or disk image file");
    sub->callback([devices, &nExitCode] { nExitCode = RunList(*devices); });
}
