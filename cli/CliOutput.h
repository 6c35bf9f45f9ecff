#pragma once

#include <cstdint>
#include <string>

// Exit codes shared by every command.
enum CliExit : int {
    kExitOk = 0,
    kExitFailure = 1,  // the operation ran and found a problem (each command says which)
    kExitNoDevice = 3, // the id names no disk or image, or it cannot be opened
    // CLI11 itself exits with 105-110 on bad arguments.
};

// "vornik-cli: <message>" on stderr.
void PrintError(const std::string& strMessage);
// "15931539456 bytes (15193.50 MB)": the size in the terms of FormatDiskSize.
std::string FormatBytes(uint64_t nBytes);
// Checks that a drive id names a disk or image that can be opened for reading; prints one line
// on stderr and returns false otherwise. strDisk receives the whole disk.
bool ResolveReadableDrive(const std::string& strId, std::string& strDisk);
// Why a file named by an output option cannot be written, as a sentence ("--html
// /no/such/report.html: the folder /no/such does not exist"); empty when it can. Checked before a
// command starts its work, so that a run of minutes or hours is not lost at the end: the name must
// not be a folder or a disk, its folder must exist and take new files, and a file already there
// must be writable.
std::string OutputPathRefusal(const std::string& strOption, const std::string& strPath);
