/*
 * Asks the udisks2 service over the system bus to open, unmount, format and list block devices.
 * The functions for one device connect, resolve the node to the service's object path and send
 * their method through Call, which builds the message and turns a bus error into a UDISKS_RESULT.
 * The listing needs no resolving: it reads one reply that holds all objects and joins block
 * devices to their drives. Each public function opens its own connection, and nothing is kept
 * between calls.
 */
#include "device/Udisks.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
constexpr const char* kManagerPath = "/org/freedesktop/UDisks2/Manager";
constexpr const char* kBlockIface = "org.freedesktop.UDisks2.Block";
constexpr const char* kDriveIface = "org.freedesktop.UDisks2.Drive";
// Long enough for someone to read the password dialog and type; formatting with erase writes
// the whole disk and gets no limit at all.
constexpr uint64_t kInteractiveTimeoutUs = 10ull * 60 * 1000000;
constexpr uint64_t kQuickTimeoutUs = 10ull * 1000000;
// sd-bus takes this value as no limit; a 0 would select its default timeout instead.
constexpr uint64_t kNoTimeout = UINT64_MAX;

// Owns the connection. Declare it before the messages that use it, so that it is destroyed after
// them.
struct Bus {
    sd_bus* p = nullptr;
    ~Bus() { sd_bus_flush_close_unref(p); }
};
// Owns one reference to a message. Strings and descriptors read from a message belong to it, so it
// must outlive their use.
struct Message {
    sd_bus_message* p = nullptr;
    ~Message() { sd_bus_message_unref(p); }
};
struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
};

UDISKS_RESULT Fail(UdisksStatus e, const std::string& s, int nErrno = 0) {
    UDISKS_RESULT r;
    r.eStatus = e;
    r.strError = s;
    r.nErrno = nErrno;
    return r;
}

UDISKS_RESULT Connect(Bus& bus) {
    int r = sd_bus_open_system(&bus.p);
    if (r < 0)
        return Fail(UdisksStatus::NotRunning,
                    std::string("udisks2 is not running (no system bus: ") + std::strerror(-r) + ")");
    return {};
}

// The service reports failed system calls by their text only; the callers' decisions (busy:
// mounted; invalid: retry without O_DIRECT) need the errno back.
int ErrnoInMessage(const char* pszMessage) {
    if (!pszMessage)
        return 0;
    // The first text found wins: a message ending in "Device or resource busy" gives EBUSY. This
    // needs the service and this process to word errors alike; no match gives 0, an unknown errno.
    for (int n : {EBUSY, EINVAL, EROFS, ENOMEDIUM, ENOENT, ENXIO, EIO, EACCES, EPERM})
        if (std::strstr(pszMessage, std::strerror(n)))
            return n;
    return 0;
}

// Sorts a failed call by the D-Bus error name. r is the negative errno from sd-bus and supplies
// the text when the error carries no message.
UDISKS_RESULT Classify(int r, const sd_bus_error& err) {
    const std::string strName = err.name ? err.name : "";
    const std::string strMessage = err.message ? err.message : std::strerror(-r);
    if (strName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
        strName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
        strName == "org.freedesktop.DBus.Error.Disconnected" || (strName.empty() && r == -ECONNRESET))
        return Fail(UdisksStatus::NotRunning, "udisks2 is not running (" + strMessage + ")");
    // This name also begins with the NotAuthorized prefix tested next, so it has to be compared
    // first; otherwise a password that could still be given would be reported as a refusal.
    if (strName == "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain")
        return Fail(UdisksStatus::NeedPassword, "authorization is needed (" + strMessage + ")", EACCES);
    if (strName.rfind("org.freedesktop.UDisks2.Error.NotAuthorized", 0) == 0 ||
        strName == "org.freedesktop.DBus.Error.AccessDenied")
        return Fail(UdisksStatus::Refused, "authorization was refused (" + strMessage + ")", EACCES);
    if (strName == "org.freedesktop.DBus.Error.UnknownMethod")
        return Fail(UdisksStatus::Failed,
                    "udisks2 cannot do this (" + strMessage + "; OpenDevice needs 2.7.3)", ENOSYS);
    // Only err.message is searched for an errno. Without one nErrno stays 0, even though
    // strMessage then holds the text of -r.
    return Fail(UdisksStatus::Failed, "udisks2 failed: " + strMessage, ErrnoInMessage(err.message));
}

// Manager.ResolveDevice: the object path of a block device node.
UDISKS_RESULT Resolve(Bus& bus, const std::string& strNode, std::string& strObject) {
    Message reply;
    BusError err;
    // The first dictionary is the search, with the one key "path"; the second holds the options
    // and is empty.
    int r =
        sd_bus_call_method(bus.p, kService, kManagerPath, "org.freedesktop.UDisks2.Manager", "ResolveDevice",
                           &err.e, &reply.p, "a{sv}a{sv}", 1, "path", "s", strNode.c_str(), 0);
    if (r < 0)
        return Classify(r, err.e);
    // The reply is an array of object paths, of which the first is taken. An empty array leaves
    // strObject as it came in, so callers must pass it empty for the test below to notice an
    // unknown node.
    if (sd_bus_message_enter_container(reply.p, 'a', "o") > 0) {
        const char* pszPath = nullptr;
        if (sd_bus_message_read(reply.p, "o", &pszPath) > 0 && pszPath)
            strObject = pszPath;
    }
    if (strObject.empty())
        return Fail(UdisksStatus::NoSuchDrive, "no such drive: udisks2 knows no block device " + strNode);
    return {};
}

// The bus and the service's object of a node: what every call on one device starts with.
UDISKS_RESULT ConnectTo(Bus& bus, const std::string& strNode, std::string& strObject) {
    UDISKS_RESULT res = Connect(bus);
    return res.Ok() ? Resolve(bus, strNode, strObject) : res;
}

// A call with an a{sv} of options built by fnOptions after the leading arguments.
template <typename FnArgs>
UDISKS_RESULT Call(Bus& bus, const std::string& strObject, const char* pszIface, const char* pszMethod,
                   uint64_t nTimeoutUs, bool bInteractive, FnArgs fnArgs, Message& reply) {
    Message m;
    int r = sd_bus_message_new_method_call(bus.p, &m.p, kService, strObject.c_str(), pszIface, pszMethod);
    // Without this flag in the message the service may not bring up a password dialog and has to
    // answer with an error instead. Each step runs only while r is not negative, so the first
    // failure keeps its code for the check below.
    if (r >= 0)
        r = sd_bus_message_set_allow_interactive_authorization(m.p, bInteractive);
    if (r >= 0)
        r = fnArgs(m.p);
    if (r < 0)
        return Fail(UdisksStatus::Failed, std::string("cannot build the udisks2 call: ") + std::strerror(-r));
    BusError err;
    r = sd_bus_call(bus.p, m.p, nTimeoutUs, &err.e, &reply.p);
    if (r < 0)
        return Classify(r, err.e);
    return {};
}

} // namespace

// Gets a descriptor from the service instead of opening the node in this process. On success nFd
// is the caller's to close; on every failure it is -1.
UDISKS_RESULT UdisksOpenDevice(const std::string& strNode, int nFlags, bool bInteractive, int& nFd) {
    nFd = -1;
    Bus bus;
    std::string strObject;
    UDISKS_RESULT res = ConnectTo(bus, strNode, strObject);
    if (!res.Ok())
        return res;
    // O_RDONLY is 0 and cannot be tested as a bit, hence the mask. O_RDWR | O_EXCL becomes the
    // mode "rw" with O_EXCL alone among the passed flags.
    const int nAcc = nFlags & O_ACCMODE;
    const char* pszMode = nAcc == O_RDONLY ? "r" : nAcc == O_WRONLY ? "w" : "rw";
    // The service refuses the access-mode bits among the flags; close-on-exec is ours to set.
    const int nPassFlags = nFlags & (O_EXCL | O_DIRECT | O_SYNC | O_DSYNC);
    Message reply;
    res = Call(
        bus, strObject, kBlockIface, "OpenDevice", bInteractive ? kInteractiveTimeoutUs : kQuickTimeoutUs,
        bInteractive,
        [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "s", pszMode);
            // The number after the signature says how many entries follow and must match them: one
            // for the flags, two when the service is also told not to ask the user.
            if (r >= 0)
                r = bInteractive ? sd_bus_message_append(m, "a{sv}", 1, "flags", "i", nPassFlags)
                                 : sd_bus_message_append(m, "a{sv}", 2, "flags", "i", nPassFlags,
                                                         "auth.no_user_interaction", "b", 1);
            return r;
        },
        reply);
    if (!res.Ok())
        return res;
    int nPassed = -1;
    int r = sd_bus_message_read(reply.p, "h", &nPassed);
    if (r <= 0 || nPassed < 0)
        return Fail(UdisksStatus::Failed, "udisks2 returned no file descriptor", EIO);
    // The descriptor belongs to the message: keep a copy of our own.
    nFd = ::fcntl(nPassed, F_DUPFD_CLOEXEC, 3);
    // The copy is numbered 3 or higher, so it can never take the place of a closed standard
    // stream.
    if (nFd < 0)
        return Fail(UdisksStatus::Failed, std::string("cannot keep the descriptor: ") + std::strerror(errno),
                    errno);
    return {};
}

// No options are sent, so nothing is forced: a file system in use makes the call fail. A node that
// carries no file system has no Filesystem interface, which also comes back as an error.
UDISKS_RESULT UdisksUnmount(const std::string& strNode) {
    Bus bus;
    std::string strObject;
    if (UDISKS_RESULT res = ConnectTo(bus, strNode, strObject); !res.Ok())
        return res;
    Message reply;
    return Call(
        bus, strObject, "org.freedesktop.UDisks2.Filesystem", "Unmount", kInteractiveTimeoutUs, true,
        [](sd_bus_message* m) { return sd_bus_message_append(m, "a{sv}", 0); }, reply);
}

// Writes a dos partition table, creates one partition and puts a vfat file system on it. The order
// is fixed, because the disk's object offers PartitionTable only once it has a table, and the
// partition's object exists only after CreatePartition. Nothing is rolled back: a failure in a
// later step leaves the disk with its old contents already given up.
UDISKS_RESULT UdisksFormatDisk(const std::string& strDisk, uint64_t nStartOffset, bool bFat32, bool bErase,
                               const std::string& strLabel) {
    Bus bus;
    std::string strObject;
    UDISKS_RESULT res = ConnectTo(bus, strDisk, strObject);
    if (!res.Ok())
        return res;
    Message reply;
    res = Call(
        bus, strObject, kBlockIface, "Format", bErase ? kNoTimeout : kInteractiveTimeoutUs, true,
        [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "s", "dos");
            // Only this first step erases, since it covers the whole disk, partition area
            // included.
            if (r >= 0)
                r = bErase ? sd_bus_message_append(m, "a{sv}", 1, "erase", "s", "zero")
                           : sd_bus_message_append(m, "a{sv}", 0);
            return r;
        },
        reply);
    if (!res.Ok())
        return res;
    // Size 0 lets the partition run to the end of the disk.
    Message created;
    res = Call(
        bus, strObject, "org.freedesktop.UDisks2.PartitionTable", "CreatePartition", kInteractiveTimeoutUs,
        true,
        [&](sd_bus_message* m) {
            // The arguments are variadic, so the size must be cast: "t" reads 64 bits and a plain
            // 0 would pass only an int. bFat32 picks just the partition's type, FAT32 or FAT16
            // with LBA; the vfat call below names no FAT size.
            return sd_bus_message_append(m, "ttssa{sv}", nStartOffset, uint64_t(0), bFat32 ? "0x0c" : "0x0e",
                                         "", 0);
        },
        created);
    if (!res.Ok())
        return res;
    const char* pszPartition = nullptr;
    if (sd_bus_message_read(created.p, "o", &pszPartition) <= 0 || !pszPartition)
        return Fail(UdisksStatus::Failed, "udisks2 created no partition", EIO);
    // The file system goes to the new partition's own object. Formatting strObject again would
    // replace the table just written.
    const std::string strPartition = pszPartition;
    Message formatted;
    return Call(
        bus, strPartition, kBlockIface, "Format", kInteractiveTimeoutUs, true,
        [&](sd_bus_message* m) {
            int r = sd_bus_message_append(m, "s", "vfat");
            if (r >= 0)
                r = strLabel.empty() ? sd_bus_message_append(m, "a{sv}", 0)
                                     : sd_bus_message_append(m, "a{sv}", 1, "label", "s", strLabel.c_str());
            return r;
        },
        formatted);
}

namespace {

// One property value of the kinds the drive list needs; anything else is skipped.
int ReadProperty(sd_bus_message* m, std::map<std::string, std::string>& strings,
                 std::map<std::string, uint64_t>& numbers) {
    const char* pszName = nullptr;
    int r = sd_bus_message_read(m, "s", &pszName);
    if (r < 0)
        return r;
    char cType = 0;
    const char* pszContents = nullptr;
    // Peeking gives the signature of the value inside the variant without moving the read
    // position, so the variant can still be skipped or entered whole.
    r = sd_bus_message_peek_type(m, &cType, &pszContents);
    if (r < 0)
        return r;
    const std::string strSig = pszContents ? pszContents : "";
    // Skipping moves past the whole variant, which leaves the caller at the end of the dictionary
    // entry, just as a value that was read does.
    if (strSig != "s" && strSig != "o" && strSig != "b" && strSig != "t" && strSig != "ay")
        return sd_bus_message_skip(m, "v");
    r = sd_bus_message_enter_container(m, 'v', strSig.c_str());
    if (r < 0)
        return r;
    if (strSig == "s" || strSig == "o") {
        const char* psz = nullptr;
        r = sd_bus_message_read_basic(m, strSig[0], &psz);
        if (r >= 0 && psz)
            strings[pszName] = psz;
    } else if (strSig == "b") {
        // sd-bus stores a boolean as an int; a C++ bool would be too small for what it writes.
        int b = 0;
        r = sd_bus_message_read_basic(m, 'b', &b);
        numbers[pszName] = b ? 1 : 0;
    } else if (strSig == "t") {
        uint64_t n = 0;
        r = sd_bus_message_read_basic(m, 't', &n);
        numbers[pszName] = n;
    } else {
        // Device nodes arrive as bytes with a closing NUL. strnlen drops the NUL, and nSize bounds
        // the search when there is none.
        const void* p = nullptr;
        size_t nSize = 0;
        r = sd_bus_message_read_array(m, 'y', &p, &nSize);
        if (r >= 0 && p)
            strings[pszName] =
                std::string(static_cast<const char*>(p), ::strnlen(static_cast<const char*>(p), nSize));
    }
    if (r < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

// What the listing keeps of one object. Block and Drive properties share the maps under their bare
// names; a disk's Size and its drive's Size stay apart because they belong to different objects.
struct OBJECT_PROPS {
    bool bBlock = false, bDrive = false, bPartition = false;
    std::map<std::string, std::string> strings;
    std::map<std::string, uint64_t> numbers;
};

} // namespace

// Works in two passes, as a block device may come before its drive in the reply: first all objects
// are collected, then each disk is matched with its drive. On failure out is empty and strError
// says why.
bool UdisksListDrives(std::vector<UDISKS_DRIVE>& out, std::string& strError) {
    out.clear();
    Bus bus;
    UDISKS_RESULT res = Connect(bus);
    if (!res.Ok()) {
        strError = res.strError;
        return false;
    }
    Message reply;
    res = Call(
        bus, "/org/freedesktop/UDisks2", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects",
        kQuickTimeoutUs, false, [](sd_bus_message*) { return 0; }, reply);
    if (!res.Ok()) {
        strError = res.strError;
        return false;
    }
    // a{oa{sa{sv}}}: objects, their interfaces, each interface's properties.
    std::map<std::string, OBJECT_PROPS> objects;
    sd_bus_message* m = reply.p;
    int r = sd_bus_message_enter_container(m, 'a', "{oa{sa{sv}}}");
    // Entering a container gives a positive value when there is one more, 0 at the end of the
    // array and a negative errno on failure; all the loops here run on that.
    while (r > 0 && (r = sd_bus_message_enter_container(m, 'e', "oa{sa{sv}}")) > 0) {
        const char* pszPath = nullptr;
        if ((r = sd_bus_message_read(m, "o", &pszPath)) < 0)
            break;
        OBJECT_PROPS& obj = objects[pszPath];
        if ((r = sd_bus_message_enter_container(m, 'a', "{sa{sv}}")) < 0)
            break;
        while ((r = sd_bus_message_enter_container(m, 'e', "sa{sv}")) > 0) {
            const char* pszIface = nullptr;
            if ((r = sd_bus_message_read(m, "s", &pszIface)) < 0)
                break;
            const std::string strIface = pszIface;
            // An object has several interfaces and each round sees one, so the flags add up.
            obj.bBlock |= strIface == kBlockIface;
            obj.bDrive |= strIface == kDriveIface;
            obj.bPartition |= strIface == "org.freedesktop.UDisks2.Partition";
            if (strIface != kBlockIface && strIface != kDriveIface) {
                r = sd_bus_message_skip(m, "a{sv}");
            } else if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) >= 0) {
                while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
                    if ((r = ReadProperty(m, obj.strings, obj.numbers)) < 0 ||
                        (r = sd_bus_message_exit_container(m)) < 0)
                        break;
                }
                // r is 0 here after the last property and negative after a break. Each container
                // entered must be left again, or the next read would start at the wrong level.
                if (r >= 0)
                    r = sd_bus_message_exit_container(m);
            }
            if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
                break;
        }
        // The first exit leaves the array of interfaces, the second the object's entry.
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            break;
        // The loop condition tests r before it enters the next object.
        r = 1;
    }
    if (r < 0) {
        strError = std::string("cannot read the udisks2 object list: ") + std::strerror(-r);
        return false;
    }
    // The map is ordered by object path, and so is the resulting list.
    for (auto& [strPath, obj] : objects) {
        if (!obj.bBlock || obj.bPartition)
            continue;
        // find adds nothing to the map being walked. A block device whose Drive names no drive
        // object, such as a loop device, is left out.
        auto itDrive = objects.find(obj.strings["Drive"]);
        if (itDrive == objects.end() || !itDrive->second.bDrive)
            continue;
        OBJECT_PROPS& drive = itDrive->second;
        UDISKS_DRIVE d;
        // A property the service did not send reads as an empty string or 0 through operator[].
        // Node and size come from the block object, the rest from the drive.
        d.strNode = obj.strings["Device"];
        d.nSize = obj.numbers["Size"];
        d.strVendor = drive.strings["Vendor"];
        d.strModel = drive.strings["Model"];
        d.strRevision = drive.strings["Revision"];
        d.strSerial = drive.strings["Serial"];
        d.strConnectionBus = drive.strings["ConnectionBus"];
        d.bRemovable = drive.numbers["Removable"] != 0;
        d.bMediaRemovable = drive.numbers["MediaRemovable"] != 0;
        if (!d.strNode.empty())
            out.push_back(std::move(d));
    }
    return true;
}
