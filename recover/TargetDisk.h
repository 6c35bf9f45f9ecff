#pragma once

#include <string>

// True when files written into strFolder end up on strDisk (a whole disk or a disk image):
// the folder's file system lies on one of the disk's partitions, on a device mapped over
// them, or in a loop-mounted image file that itself lies on the disk. Writing recovered
// photos there would overwrite the photos still lost on it. A folder that does not exist yet is
// judged by the nearest folder above it that does, where it would be created.
bool IsFolderOnDisk(const std::string& strFolder, const std::string& strDisk);
