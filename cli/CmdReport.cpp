/*
 * Registers the report command and, when it is chosen, resolves the drive, builds the report text
 * and prints it to stdout.
 */
#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "report/TechReport.h"

#include <iostream>

namespace {

int RunReport(const std::string& strId, bool bPlainLineEnds) {
    std::string strDisk;
    if (!ResolveReadableDrive(strId, strDisk))
        return kExitNoDevice;
    std::string strText = BuildTechReport(GatherTechReportInput(strDisk));
    if (bPlainLineEnds) {
        std::string strOut;
        // Drops every CR, not just those before an LF: "A\r\nB\r\n" (6 characters) becomes
        // "A\nB\n" (4).
        for (char c : strText)
            if (c != '\r')
                strOut += c;
        strText.swap(strOut);
    }
    std::cout << strText << std::flush;
    return kExitOk;
}

} // namespace

void AddReportCommand(CLI::App& app, int& nExitCode) {
    auto* sub = app.add_subcommand("report", "Print the technical report of a drive (CR LF line ends)");
    // Shared pointers, because parsing fills these values and runs the callback after this
    // function has returned.
    auto strId = std::make_shared<std::string>();
    auto bLf = std::make_shared<bool>(false);
    sub->add_option("ID", *strId, "Disk, partition or disk image")->required();
    sub->add_flag("--lf", *bLf, "End lines with LF only");
    sub->callback([strId, bLf, &nExitCode] { nExitCode = RunReport(*strId, *bLf); });
}
