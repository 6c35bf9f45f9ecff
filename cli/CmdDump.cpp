/*
 * Reads a window of 1, 2 or 4 MiB from a disk or image and either prints it as a hex listing or
 * saves the raw bytes to a file. RunDump settles what can be refused cheaply first: the drive, the
 * output path and the bounds of the window. Only then does it read the whole window into memory,
 * and output starts after that read has succeeded.
 */
#include "cli/CliCommands.h"
#include "cli/CliOutput.h"
#include "device/PosixBlockDevice.h"
#include "inspect/HexListing.h"
#include "inspect/RawWindow.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

namespace {

int RunDump(const std::string& strId, uint64_t nPositionMB, int nSizeMB, const std::string& strOut) {
    std::string strDisk;
    if (!ResolveReadableDrive(strId, strDisk))
        return kExitNoDevice;
    // Judged before the device is opened, and against the resolved disk, so that the dump does not
    // end up on the disk it is read from.
    if (!strOut.empty()) {
        std::string strWhy = DumpTargetRefusal(strOut, strDisk);
        if (strWhy.empty())
            strWhy = OutputPathRefusal("--out", strOut);
        if (!strWhy.empty()) {
            PrintError("nothing dumped: " + strWhy);
            return kExitFailure;
        }
    }
    int nErr = 0;
    auto pDevice = PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadOnly, nErr);
    if (!pDevice) {
        PrintError(strDisk + ": cannot open: " + std::strerror(nErr));
        return kExitNoDevice;
    }
    const uint64_t nBytes = uint64_t(nSizeMB) * kMiB;
    const uint64_t nOffset = RawWindowOffset(nPositionMB);
    // The position is also compared in MiB because a huge one could wrap as a 64-bit byte offset
    // and look small. On a 10 MiB image a 2 MiB window at 8 ends exactly at the end and passes;
    // one at 9 is refused.
    if (nPositionMB > pDevice->Size() / kMiB || nOffset + nBytes > pDevice->Size()) {
        PrintError("the window of " + std::to_string(nSizeMB) + " MiB at " + std::to_string(nPositionMB) +
                   " MiB runs past the end of " + strDisk + " (" + FormatBytes(pDevice->Size()) + ")");
        return kExitFailure;
    }
    AlignedBuffer buffer(nBytes);
    IoResult first;
    if (!ReadRawWindow(*pDevice, nOffset, buffer.data(), nBytes, {}, &first)) {
        PrintError("Unexpected error when reading." +
                   (first.nErrno ? std::string(" (") + std::strerror(first.nErrno) + ")" : std::string()));
        return kExitFailure;
    }
    if (strOut.empty()) {
        std::cout << FormatHexListing(buffer.data(), nBytes, nOffset) << std::flush;
        // The flush above makes a failed write to stdout show in the stream state, so a full or
        // closed output does not end as success.
        return std::cout ? kExitOk : kExitFailure;
    }
    int nWriteErr = 0;
    if (!DumpBytesToFile(strOut, buffer.data(), nBytes, {}, nWriteErr)) {
        PrintError(strOut + ": cannot write: " + std::strerror(nWriteErr));
        return kExitFailure;
    }
    return kExitOk;
}

} // namespace

void AddDumpCommand(CLI::App& app, int& nExitCode) {
    auto* sub = app.add_subcommand("dump", "Print (or save) a window of raw bytes at a MiB position");
    auto strId = std::make_shared<std::string>();
    auto nPos = std::make_shared<uint64_t>(0);
    auto nSize = std::make_shared<int>(1);
    auto strOut = std::make_shared<std::string>();
    sub->add_option("ID", *strId, "Disk, partition or disk image")->required();
    // CLI11 reads "-1" into an unsigned number as 2^64 - 1, and a number past 2^64 - 1 as 2^64 - 1
    // too, so the sign and the range are refused first.
    const CLI::Validator notNegative(
        [](std::string& s) {
            const size_t n = s.find_first_not_of(" \t");
            if (n != std::string::npos && s[n] == '-')
                return "negative value " + s + " not allowed";
            // strtoull sets errno on overflow but does not clear it, so an older value has to go
            // first. Text that is no number passes here and is left to CLI11's own conversion.
            errno = 0;
            std::strtoull(s.c_str(), nullptr, 0);
            return errno == ERANGE ? "value " + s + " out of range" : std::string();
        },
        "");
    sub->add_option("--pos", *nPos, "Position in MiB from the start of the whole disk")
        ->required()
        ->check(notNegative);
    sub->add_option("--size", *nSize, "Window size in MiB")
        ->check(CLI::IsMember({1, 2, 4}))
        ->capture_default_str();
    sub->add_option("--out", *strOut, "Write the raw bytes to this file instead of a hex listing");
    // Copies the shared pointers, which keeps the option values alive until the parse; only
    // nExitCode is a reference.
    sub->callback([=, &nExitCode] { nExitCode = RunDump(*strId, *nPos, *nSize, *strOut); });
}
