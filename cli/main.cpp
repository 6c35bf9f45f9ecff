#include "cli/CliCommands.h"
#include "cli/CliOutput.h"

int main(int argc, char** argv) {
    CLI::App app{"Vornik: check flash cards and USB drives through their raw block device."};
    app.set_version_flag("--version", std::string("vornik-cli ") + VORNIK_VERSION);
    app.require_subcommand(1);
    int nExitCode = kExitOk;
    AddListCommand(app, nExitCode);
    AddReportCommand(app, nExitCode);
    AddDiagnoseCommand(app, nExitCode);
    AddSpeedCommand(app, nExitCode);
    AddDumpCommand(app, nExitCode);
    AddRecoverCommand(app, nExitCode);
    AddProbeCommand(app, nExitCode);
    CLI11_PARSE(app, argc, argv);
    return nExitCode;
}
