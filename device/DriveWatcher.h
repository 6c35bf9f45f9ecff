#pragma once

#include <functional>
#include <memory>
#include <string>

// Tells when whole disks come, go or change their medium, so a drive list can follow the
// machine without a Refresh. The events come from the first source that works here:
//   - udisks2's object signals (InterfacesAdded/Removed, a Block's PropertiesChanged) where the
//     service owns its name on the system bus (DBUS_SYSTEM_BUS_ADDRESS is honoured);
//   - udev's events through an sd-device monitor where udevd runs (/run/udev/control);
//   - the kernel's own uevents (netlink) otherwise, e.g. in a container without udevd.
// With Auto the kernel's uevents are listened to beside udisks2 or udev as well, so a service
// that stops or falls behind does not leave the list standing still.
// An event only says that something happened to a disk: the receiver reads the list again
// (DriveEnum.h), since a hint can arrive before or after the device node settles, and several
// come for one insertion. The callback runs on the watcher's own thread; it must be quick and
// may not destroy the watcher.

enum class EDriveEvent { Added, Removed, Changed };

struct DRIVE_EVENT {
    EDriveEvent eKind = EDriveEvent::Changed;
    std::string strNode; // "/dev/sdb"; may be empty when the source does not say
};

enum class EWatchSource { Auto, Udisks, Udev, Kernel };

class CDriveWatcher {
  public:
    using Callback = std::function<void(const DRIVE_EVENT&)>;

    // Starts watching on a thread of its own; null with the reason when the asked source (for
    // Auto: every source) cannot be used.
    static std::unique_ptr<CDriveWatcher> Start(Callback fnEvent, std::string& strError,
                                                EWatchSource eSource = EWatchSource::Auto);
    // Stops the thread; no callback runs after it returns.
    ~CDriveWatcher();
    CDriveWatcher(const CDriveWatcher&) = delete;
    CDriveWatcher& operator=(const CDriveWatcher&) = delete;

    EWatchSource Source() const;
    // "udisks2", "udev" or "kernel uevents", for a log line.
    const char* SourceName() const;

    struct IMPL;

  private:
    explicit CDriveWatcher(std::unique_ptr<IMPL> pImpl);
    std::unique_ptr<IMPL> m_pImpl;
};

// The block node of a udisks2 block object path: ".../block_devices/sdb" is "/dev/sdb"
// (the service writes other characters as _xx in hexadecimal: "dm_2d0" is "dm-0"). Empty for a
// path that names no block device.
std::string UdisksObjectNode(const std::string& strObjectPath);
