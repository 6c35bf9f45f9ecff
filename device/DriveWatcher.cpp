/*
 * Turns disk events from udisks2 signals, udevd or raw kernel uevents into one kind of callback,
 * all run by a single sd-event loop on its own thread. Start builds an IMPL, registers a stop
 * descriptor, then tries the sources in order of preference until one attaches to the loop, and
 * launches the thread last. Each source has a static handler that gets the IMPL back from its user
 * pointer, works out a device node and an event kind, and passes them to Tell. Teardown runs the
 * other way: the stop descriptor ends the loop, the thread is joined, and after that the objects
 * it used are released.
 */
#include "device/DriveWatcher.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <linux/netlink.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-device.h>
#include <systemd/sd-event.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kBlockPrefix = "/org/freedesktop/UDisks2/block_devices/";

// Takes both conventions used here: sd-* calls return a negative code, plain system calls leave a
// positive errno. So -13 and 13 both give "Permission denied".
std::string Errno(int nErr) {
    return std::strerror(nErr < 0 ? -nErr : nErr);
}

// A trial connection that is closed at once, with nothing sent. The socket type has to match the
// listener's, as connect refuses a unix socket of another type.
bool UdevdListens() {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy stops one byte short of the field, and the zeroed struct supplies the closing NUL.
    std::strncpy(addr.sun_path, "/run/udev/control", sizeof addr.sun_path - 1);
    const bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return bOk;
}

} // namespace

// Undoes the service's escaping byte by byte. For the name "a_5fb", the '_' at index 1 is followed
// by two hex digits, 0x5f is '_', and the result is "/dev/a_b".
std::string UdisksObjectNode(const std::string& strObjectPath) {
    const std::string strPrefix = kBlockPrefix;
    // Paths outside the block device tree, such as those of drive objects, and the bare prefix
    // with no name after it give an empty string, which the handlers take as "not ours".
    if (strObjectPath.compare(0, strPrefix.size(), strPrefix) != 0 ||
        strObjectPath.size() == strPrefix.size())
        return {};
    std::string strName;
    for (size_t i = strPrefix.size(); i < strObjectPath.size(); ++i) {
        const char c = strObjectPath[i];
        // A further slash means an object below a block device, not the device itself.
        if (c == '/')
            return {};
        // The length check keeps both digits inside the string, so a '_' too close to the end, or
        // one not followed by two hex digits, is copied as it stands.
        if (c == '_' && i + 2 < strObjectPath.size() &&
            std::isxdigit(static_cast<unsigned char>(strObjectPath[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(strObjectPath[i + 2]))) {
            strName += static_cast<char>(std::stoi(strObjectPath.substr(i + 1, 2), nullptr, 16));
            // Skips the two digits; the loop's own increment steps over the '_'.
            i += 2;
            continue;
        }
        strName += c;
    }
    return "/dev/" + strName;
}

// Owns every descriptor and sd-* object of the watcher. The handlers hold its raw address, so it
// must stay at one place on the heap; moving the unique_ptr that owns it does not change that
// address.
struct CDriveWatcher::IMPL {
    Callback fnEvent;
    // Auto only until Start succeeds; then the source that was chosen, even if kernel uevents are
    // listened to beside it.
    EWatchSource eSource = EWatchSource::Auto;
    sd_event* pEvent = nullptr;
    sd_event_source* pStopSource = nullptr;
    sd_event_source* pKernelSource = nullptr;
    int nStopFd = -1;
    int nKernelFd = -1;
    sd_bus* pBus = nullptr;
    sd_bus_slot* pSlots[3] = {nullptr, nullptr, nullptr};
    sd_device_monitor* pMonitor = nullptr;
    std::thread thread;

    // Also cleans up after a Start that failed half way, so any member may still be null or -1,
    // and without a running thread there is nothing to wake.
    ~IMPL() {
        if (thread.joinable()) {
            const uint64_t n = 1;
            // The loop wakes on the descriptor and leaves; nothing else touches its objects.
            [[maybe_unused]] ssize_t r = ::write(nStopFd, &n, sizeof n);
            // Must come before any release below, as the loop may still be inside a handler. The
            // wake-up cannot be lost: the eventfd keeps its count even if the loop has not begun
            // to poll.
            thread.join();
        }
        // Slots go before the bus, since each holds a reference to it that would keep it alive.
        for (sd_bus_slot*& p : pSlots)
            p = sd_bus_slot_unref(p);
        if (pBus)
            sd_bus_flush_close_unref(pBus);
        if (pMonitor)
            sd_device_monitor_unref(pMonitor);
        sd_event_source_unref(pKernelSource);
        sd_event_source_unref(pStopSource);
        if (pEvent)
            sd_event_unref(pEvent);
        // Closed only after the event sources that poll these descriptors are gone; sd-event was
        // not given ownership of them.
        if (nKernelFd >= 0)
            ::close(nKernelFd);
        if (nStopFd >= 0)
            ::close(nStopFd);
    }

    // Called from handlers on the loop thread only, so two callbacks never overlap, and a slow one
    // delays every source as well as the stop.
    void Tell(EDriveEvent eKind, std::string strNode) { fnEvent(DRIVE_EVENT{eKind, std::move(strNode)}); }

    // ---- udisks2 ----
    static int OnInterfaces(sd_bus_message* m, void* pUser, sd_bus_error*) {
        auto* p = static_cast<IMPL*>(pUser);
        const char* pszPath = nullptr;
        // Only the leading object path is read; the interfaces listed after it are not looked at,
        // so the event tells which object was touched, not what it gained or lost.
        if (sd_bus_message_read(m, "o", &pszPath) < 0 || !pszPath)
            return 0;
        const std::string strNode = UdisksObjectNode(pszPath);
        // Drive objects come with their block device, which names the node.
        if (strNode.empty())
            return 0;
        const bool bAdded = std::strcmp(sd_bus_message_get_member(m), "InterfacesAdded") == 0;
        p->Tell(bAdded ? EDriveEvent::Added : EDriveEvent::Removed, strNode);
        return 0;
    }
    static int OnProperties(sd_bus_message* m, void* pUser, sd_bus_error*) {
        auto* p = static_cast<IMPL*>(pUser);
        const char* pszIface = nullptr;
        // The first argument names the interface whose properties changed; the object itself is
        // found in the message's path, as the match accepts any path.
        if (sd_bus_message_read(m, "s", &pszIface) < 0 || !pszIface)
            return 0;
        // A medium in a reader slot, an attached loop device: the Block's size and the like.
        if (std::strcmp(pszIface, "org.freedesktop.UDisks2.Block") != 0 &&
            std::strcmp(pszIface, "org.freedesktop.UDisks2.Loop") != 0)
            return 0;
        const std::string strNode =
            UdisksObjectNode(sd_bus_message_get_path(m) ? sd_bus_message_get_path(m) : "");
        if (!strNode.empty())
            p->Tell(EDriveEvent::Changed, strNode);
        return 0;
    }
    bool StartUdisks(std::string& strError) {
        int r = sd_bus_open_system(&pBus);
        if (r < 0) {
            strError = "udisks2: no system bus (" + Errno(r) + ")";
            return false;
        }
        sd_bus_error err = SD_BUS_ERROR_NULL;
        sd_bus_message* pReply = nullptr;
        // Asks the bus daemon, not the service: a call addressed to udisks2 itself could make the
        // bus start it.
        r = sd_bus_call_method(pBus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &err, &pReply, "s", kService);
        int bOwned = 0;
        if (r >= 0)
            r = sd_bus_message_read(pReply, "b", &bOwned);
        // Both releases run on success and failure alike; the reply is still null if the call
        // failed, which unref accepts.
        sd_bus_message_unref(pReply);
        sd_bus_error_free(&err);
        if (r < 0 || !bOwned) {
            strError =
                r < 0 ? "udisks2: the bus does not answer (" + Errno(r) + ")" : "udisks2 is not running";
            return false;
        }
        // From here each step runs only if the one before it succeeded, so r holds the first
        // error. What was set up by then stays in the members for the destructor.
        r = sd_bus_match_signal(pBus, &pSlots[0], kService, "/org/freedesktop/UDisks2",
                                "org.freedesktop.DBus.ObjectManager", "InterfacesAdded", &IMPL::OnInterfaces,
                                this);
        if (r >= 0)
            r = sd_bus_match_signal(pBus, &pSlots[1], kService, "/org/freedesktop/UDisks2",
                                    "org.freedesktop.DBus.ObjectManager", "InterfacesRemoved",
                                    &IMPL::OnInterfaces, this);
        if (r >= 0)
            r = sd_bus_match_signal(pBus, &pSlots[2], kService, nullptr, "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged", &IMPL::OnProperties, this);
        if (r >= 0)
            r = sd_bus_attach_event(pBus, pEvent, SD_EVENT_PRIORITY_NORMAL);
        if (r < 0) {
            strError = "udisks2: cannot listen to its signals (" + Errno(r) + ")";
            return false;
        }
        return true;
    }

    // ---- udev ----
    static int OnDevice(sd_device_monitor*, sd_device* pDevice, void* pUser) {
        auto* p = static_cast<IMPL*>(pUser);
        const char* pszNode = nullptr;
        if (sd_device_get_devname(pDevice, &pszNode) < 0 || !pszNode)
            return 0;
        // Stands if the action cannot be read; any action other than add or remove is also told as
        // Changed.
        sd_device_action_t eAction = SD_DEVICE_CHANGE;
        sd_device_get_action(pDevice, &eAction);
        p->Tell(eAction == SD_DEVICE_ADD      ? EDriveEvent::Added
                : eAction == SD_DEVICE_REMOVE ? EDriveEvent::Removed
                                              : EDriveEvent::Changed,
                pszNode);
        return 0;
    }
    bool StartUdev(std::string& strError) {
        // Without udevd the monitor would be silent: udevd sends what it has processed. Its
        // control socket can outlive it, so only one that takes a connection counts.
        if (!UdevdListens()) {
            strError = "udev: udevd is not running";
            return false;
        }
        int r = sd_device_monitor_new(&pMonitor);
        // The filter is set before the monitor starts, so partitions and other subsystems never
        // reach OnDevice.
        if (r >= 0)
            r = sd_device_monitor_filter_add_match_subsystem_devtype(pMonitor, "block", "disk");
        if (r >= 0)
            r = sd_device_monitor_attach_event(pMonitor, pEvent);
        if (r >= 0)
            r = sd_device_monitor_start(pMonitor, &IMPL::OnDevice, this);
        if (r < 0) {
            strError = "udev: cannot monitor devices (" + Errno(r) + ")";
            return false;
        }
        return true;
    }

    // ---- kernel uevents ----
    static int OnKernel(sd_event_source*, int nFd, uint32_t, void* pUser) {
        auto* p = static_cast<IMPL*>(pUser);
        char buf[8192];
        // Empties the socket on each wake-up, one uevent per datagram, until recv has nothing more
        // to give.
        while (true) {
            // One byte is held back for the NUL written below, so strlen stays inside the buffer
            // even for a datagram cut at 8191 bytes.
            const ssize_t n = ::recv(nFd, buf, sizeof buf - 1, MSG_DONTWAIT);
            if (n <= 0)
                return 0;
            buf[n] = '\0';
            // "action@devpath", then KEY=value strings, each ending in a NUL.
            std::string strAction, strSubsystem, strDevtype, strName;
            for (ssize_t i = 0; i < n;) {
                const char* psz = buf + i;
                const size_t nLen = std::strlen(psz);
                // Gives the text after the key, or null if this string has another key:
                // "ACTION=add" with the key "ACTION=" yields "add".
                auto Value = [psz](const char* pszKey) -> const char* {
                    const size_t k = std::strlen(pszKey);
                    return std::strncmp(psz, pszKey, k) == 0 ? psz + k : nullptr;
                };
                if (const char* v = Value("ACTION="))
                    strAction = v;
                else if (const char* v2 = Value("SUBSYSTEM="))
                    strSubsystem = v2;
                else if (const char* v3 = Value("DEVTYPE="))
                    strDevtype = v3;
                else if (const char* v4 = Value("DEVNAME="))
                    strName = v4;
                // Steps over the string and its NUL: "ACTION=add" is 10 characters, so i grows by
                // 11. The leading "action@devpath" string matches no key and is passed over.
                i += ssize_t(nLen) + 1;
            }
            if (strSubsystem != "block" || strDevtype != "disk" || strName.empty())
                continue;
            // The kernel sends the name without its folder, so "sdb" becomes "/dev/sdb", the same
            // form the other sources tell.
            p->Tell(strAction == "add"      ? EDriveEvent::Added
                    : strAction == "remove" ? EDriveEvent::Removed
                                            : EDriveEvent::Changed,
                    strName[0] == '/' ? strName : "/dev/" + strName);
        }
    }
    bool StartKernel(std::string& strError) {
        nKernelFd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (nKernelFd < 0) {
            strError = "kernel uevents: " + Errno(errno);
            return false;
        }
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = 1; // the kernel's own group (udevd re-sends on group 2)
        // The port id is left at 0, which lets the kernel assign a unique one.
        if (::bind(nKernelFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            strError = "kernel uevents: " + Errno(errno);
            return false;
        }
        const int r = sd_event_add_io(pEvent, &pKernelSource, nKernelFd, EPOLLIN, &IMPL::OnKernel, this);
        if (r < 0) {
            strError = "kernel uevents: " + Errno(r);
            return false;
        }
        return true;
    }

    // Runs on the loop thread and makes sd_event_loop return. The eventfd is not read, as the loop
    // does not poll again.
    static int OnStop(sd_event_source* pSource, int, uint32_t, void*) {
        return sd_event_exit(sd_event_source_get_event(pSource), 0);
    }
};

CDriveWatcher::CDriveWatcher(std::unique_ptr<IMPL> pImpl) : m_pImpl(std::move(pImpl)) {}

// Defined here because unique_ptr needs the complete IMPL to delete it.
CDriveWatcher::~CDriveWatcher() = default;

std::unique_ptr<CDriveWatcher> CDriveWatcher::Start(Callback fnEvent, std::string& strError,
                                                    EWatchSource eSource) {
    auto p = std::make_unique<IMPL>();
    p->fnEvent = std::move(fnEvent);
    int r = sd_event_new(&p->pEvent);
    if (r < 0) {
        strError = "no event loop: " + Errno(r);
        return nullptr;
    }
    p->nStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (p->nStopFd < 0 ||
        sd_event_add_io(p->pEvent, &p->pStopSource, p->nStopFd, EPOLLIN, &IMPL::OnStop, nullptr) < 0) {
        strError = "no event loop: " + Errno(errno);
        return nullptr;
    }
    // Collects the reason of each source that failed, joined by "; ", and reaches the caller only
    // if none worked.
    std::string strWhy;
    bool bOk = false;
    for (EWatchSource e : {EWatchSource::Udisks, EWatchSource::Udev, EWatchSource::Kernel}) {
        // A source asked for by name is the only one tried, with no fallback to the others.
        if (eSource != EWatchSource::Auto && eSource != e)
            continue;
        std::string strThis;
        bOk = e == EWatchSource::Udisks ? p->StartUdisks(strThis)
              : e == EWatchSource::Udev ? p->StartUdev(strThis)
                                        : p->StartKernel(strThis);
        if (bOk) {
            p->eSource = e;
            // The kernel's own events as well: should udevd or the service stop or fall behind,
            // the list still follows the disks (a second hint for the same change costs a
            // reading of the list).
            std::string strIgnored;
            if (eSource == EWatchSource::Auto && e != EWatchSource::Kernel)
                p->StartKernel(strIgnored);
            break;
        }
        strWhy += (strWhy.empty() ? "" : "; ") + strThis;
    }
    if (!bOk) {
        strError = strWhy;
        return nullptr;
    }
    // Everything is registered before the thread exists, since sd-event objects may not be used
    // from two threads at once. Events that arrive meanwhile wait in their sockets. The callback
    // can run before Start has returned.
    sd_event* pEvent = p->pEvent;
    p->thread = std::thread([pEvent] { sd_event_loop(pEvent); });
    return std::unique_ptr<CDriveWatcher>(new CDriveWatcher(std::move(p)));
}

EWatchSource CDriveWatcher::Source() const {
    return m_pImpl->eSource;
}

const char* CDriveWatcher::SourceName() const {
    switch (m_pImpl->eSource) {
    case EWatchSource::Udisks:
        return "udisks2";
    case EWatchSource::Udev:
        return "udev";
    default:
        return "kernel uevents";
    }
}
