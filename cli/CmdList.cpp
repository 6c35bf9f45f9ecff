#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "device/DriveEnum.h"

#include <iostream>

namespace {

void PrintDrive(const DRIVE_INFO& d) {
    std::cout << d.strId << "  " << d.strDisplayName << "\n";
    std::cout << "  size:       " << FormatBytes(d.nSize) << "\n";
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    std::cout << "  maker:      " << orDash(d.ids.strVendor) << "\n";
    std::cout << "  model:      " << orDash(d.ids.strProduct) << "\n";
    std::cout << "  firmware:   " << orDash(d.ids.strRevision) << "\n";
    std::cout << "  mounted at: ";
    if (d.mountPoints.empty())
        std::cout << "-";
    for (size_t i = 0; i < d.mountPoints.size(); ++i)
        std::cout << (i ? ", " : "") << d.mountPoints[i];
    std::cout << "\n  access:     "
              << (d.bAccessible ? std::string("read/write") : "not accessible: " + DescribeAccessError(d.nAccessErrno))
              << "\n";
}

int RunList(const std::vector<std::string>& devices) {
    std::vector<DRIVE_INFO> drives = EnumerateRemovableDrives();
    int nExit = kExitOk;
    for (const auto& strId : devices) {
        DRIVE_INFO d;
        if (!DescribeDrive(strId, d)) {
            PrintError(strId + ": not a disk, partition or disk image");
            nExit = kExitNoDevice;
            continue;
        }
        drives.push_back(std::move(d));
    }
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
