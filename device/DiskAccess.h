#pragma once

#include "device/Mounts.h"

#include <string>

// How disk nodes are opened, chosen once at program start (the CLI's --access):
// Auto    open the node directly; where that is not permitted, ask udisks2, which asks polkit
//         (and so the user, for a password) instead of needing root or the group 'disk'.
// Direct  never ask udisks2.
// Udisks  always ask udisks2 for block devices (image files are opened directly).
enum class DiskAccessPolicy { Auto, Direct, Udisks };

void SetDiskAccessPolicy(DiskAccessPolicy ePolicy);
DiskAccessPolicy GetDiskAccessPolicy();
// "auto", "direct", "udisks"; false for anything else.
bool ParseDiskAccessPolicy(const std::string& strText, DiskAccessPolicy& ePolicy);

// open(2) of a disk node or image file under the policy; -1 with nErrno on failure. Not
// bInteractive: udisks2 may not ask for a password (for looks that should not prompt, like the
// drive list); once a password was given, the service's grace period lets these through too.
// Failures through udisks2 give EACCES (refused), ECONNREFUSED (not running) or ENODEV (no such
// drive) unless the direct errno says more; DiskAccessErrorText tells which path failed and why.
int OpenDiskNode(const std::string& strPath, int nFlags, int& nErrno, bool bInteractive = true);
// The reason for this thread's last failed OpenDiskNode or UnmountMount when it failed with
// nErrno ("/dev/sdb: direct open: Permission denied; udisks2: authorization was refused (...)"),
// else strerror(nErrno).
std::string DiskAccessErrorText(int nErrno);
// 0 when the node can be opened for reading and writing, directly or through udisks2 (perhaps
// after a password, which is not asked for here), else the errno.
int CheckDiskAccess(const std::string& strNode);
// Unmounts one mount, directly or (when that is not permitted, or under Udisks) through udisks2.
bool UnmountMount(const MOUNT_ENTRY& mount, std::string& strError);
