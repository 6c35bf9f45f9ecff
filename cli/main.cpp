#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "device/DiskAccess.h"
#include "device/DiskGuard.h"

int main(int argc, char** argv) {
    CLI::App app{"Vornik: check flash cards and USB drives through their raw block device."};
    app.set_version_flag("--version", std::string("vornik-cli ") + VORNIK_VERSION);
    app.require_subcommand(1);
    // Every command opens and unmounts through the device layer, which reads this policy; it
    // must be set before any command's callback runs, hence on the option itself.
    app.add_option_function<std::string>(
           "--access",
           [](const std::string& s) {
               DiskAccessPolicy e = DiskAccessPolicy::Auto;
               ParseDiskAccessPolicy(s, e);
               SetDiskAccessPolicy(e);
           },
           "How disks are opened: auto (directly, else through udisks2), direct, udisks (default auto)")
        ->check(CLI::IsMember({"auto", "direct", "udisks"}))
        ->type_name("auto|direct|udisks");
    // Fixed disks (neither removable nor on USB or MMC) are refused unless this global option
    // allows them; the window asks a second question instead.
    SetFixedDiskPolicy(EFixedDiskPolicy::Refuse);
    app.add_flag_callback(
        "--allow-fixed-disk", [] { SetFixedDiskPolicy(EFixedDiskPolicy::Allowed); },
        "Allow writing commands on a fixed (non-removable, non-USB) disk; disks holding the running system "
        "or used by device-mapper, RAID or LVM are refused anyway");
    app.fallthrough();
    int nExitCode = kExitOk;
    AddListCommand(app, nExitCode);
    AddReportCommand(app, nExitCode);
    AddDiagnoseCommand(app, nExitCode);
    AddSpeedCommand(app, nExitCode);
    AddDumpCommand(app, nExitCode);
    AddRecoverCommand(app, nExitCode);
    AddProbeCommand(app, nExitCode);
    AddCheckCommand(app, nExitCode);
    CLI11_PARSE(app, argc, argv);
    return nExitCode;
}
