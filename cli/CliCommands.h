#pragma once

#include <CLI/CLI.hpp>

// Each command adds its subcommand to the app; its callback stores the process exit code.
void AddListCommand(CLI::App& app, int& nExitCode);
void AddReportCommand(CLI::App& app, int& nExitCode);
void AddSpeedCommand(CLI::App& app, int& nExitCode);
void AddDumpCommand(CLI::App& app, int& nExitCode);
void AddDiagnoseCommand(CLI::App& app, int& nExitCode);
void AddRecoverCommand(CLI::App& app, int& nExitCode);
void AddProbeCommand(CLI::App& app, int& nExitCode);
void AddCheckCommand(CLI::App& app, int& nExitCode);
