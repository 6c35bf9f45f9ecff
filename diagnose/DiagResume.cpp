#include "diagnose/DiagResume.h"

#include "common/Files.h"
#include "device/DeviceQuery.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

uint64_t Fnv(const std::string& s, uint64_t h = 1469598103934665603ull) {
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// Identity strings are sysfs texts: they carry no line breaks, but may carry spaces.
std::string OneLineOf(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    return s;
}

bool SameDisk(const JOURNAL_IDENTITY& a, const JOURNAL_IDENTITY& b) {
    return a.nSize == b.nSize && a.nSectorSize == b.nSectorSize && a.strVendor == b.strVendor &&
           a.strProduct == b.strProduct && a.strSerial == b.strSerial && a.nFileDevice == b.nFileDevice &&
           a.nFileInode == b.nFileInode;
}

// A state that could not have been written by a run on this disk (an edited or damaged file)
// would continue a run that never was: every value must be one a run can reach.
bool Plausible(const DIAG_STATE& st) {
    const TEST_OPTIONS& op = st.options;
    const uint32_t nSector = st.identity.nSectorSize;
    auto flag = [](int32_t n) { return n == 0 || n == 1; };
    return nSector >= 512 && nSector % 512 == 0 && st.identity.nSize >= nSector && st.nCycles >= 1 &&
           st.nCycles <= 100 && st.position.nCycle < st.nCycles &&
           st.position.nPass < 2 /* a write and a read pass */ &&
           st.position.nSector < st.identity.nSize / nSector && flag(op.bQuickTest) && flag(op.bReadOnly) &&
           flag(op.bWriteOnly) && flag(op.bVerify) && flag(op.bStopAtError) &&
           !(op.bReadOnly && op.bWriteOnly) && ((!st.bAddress && !st.bKeepData) || st.nStampSalt != 0) &&
           std::all_of(st.position.BadRanges.begin(), st.position.BadRanges.end(),
                       [&](const BAD_RANGE& r) {
                           return r.nSectorCount > 0 && r.nFirstSector < st.identity.nSize / nSector &&
                                  r.nSectorCount <= st.identity.nSize / nSector - r.nFirstSector;
                       }) &&
           // A fake card's real end lies inside the claim, on a sector; a genuine one has none.
           (st.position.capacity.eFake == EFakeKind::None
                ? st.position.capacity.nRealBytes == 0 && st.position.capacity.nAliasedToSector == 0
                : st.position.capacity.nRealBytes > 0 &&
                      st.position.capacity.nRealBytes < st.identity.nSize &&
                      st.position.capacity.nRealBytes % nSector == 0 &&
                      st.position.capacity.nAliasedToSector < st.position.capacity.nRealBytes / nSector);
}

// The bad= value; throws on a malformed entry, like the other values.
std::vector<BAD_RANGE> ParseBadRanges(const std::string& strList) {
    std::vector<BAD_RANGE> ranges;
    std::istringstream in(strList);
    std::string strRange;
    while (std::getline(in, strRange, ',')) {
        BAD_RANGE r;
        unsigned long long nFirst = 0, nCount = 0;
        int nKind = 0;
        if (std::sscanf(strRange.c_str(), "%llu:%llu:%d", &nFirst, &nCount, &nKind) != 3 || nKind < 0 ||
            nKind > BAD_RANGE::Unstable)
            throw std::invalid_argument("bad range");
        r.nFirstSector = nFirst;
        r.nSectorCount = nCount;
        r.eKind = static_cast<BAD_RANGE::Kind>(nKind);
        ranges.push_back(r);
    }
    return ranges;
}

} // namespace

std::string DiagStatePathFor(const JOURNAL_IDENTITY& id) {
    // An image's or loop device's file is part of the name: two images of one size are two disks.
    uint64_t h = Fnv(std::to_string(id.nSize) + "/" + std::to_string(id.nSectorSize) + "/" + id.strVendor +
                     "/" + id.strProduct + "/" + id.strSerial + "/" + std::to_string(id.nFileDevice) + ":" +
                     std::to_string(id.nFileInode));
    char sz[32];
    std::snprintf(sz, sizeof sz, "%016llx", static_cast<unsigned long long>(h));
    return GetCacheFolder() + "diagstate-" + sz + ".txt";
}

bool SaveDiagState(const std::string& strPath, const DIAG_STATE& st) {
    std::ostringstream o;
    const TEST_OPTIONS& op = st.options;
    o << "vornik-diag-state 1\n"
      << "node=" << OneLineOf(st.identity.strNode) << "\nsize=" << st.identity.nSize
      << "\nsector_size=" << st.identity.nSectorSize << "\nvendor=" << OneLineOf(st.identity.strVendor)
      << "\nproduct=" << OneLineOf(st.identity.strProduct) << "\nserial=" << OneLineOf(st.identity.strSerial)
      << "\nfile_device=" << st.identity.nFileDevice << "\nfile_inode=" << st.identity.nFileInode
      << "\nopt_quick=" << op.bQuickTest << "\nopt_read_only=" << op.bReadOnly
      << "\nopt_write_only=" << op.bWriteOnly << "\nopt_verify=" << op.bVerify
      << "\nopt_stop_at_error=" << op.bStopAtError << "\nopt_error_limit=" << op.nErrLimit
      << "\nqtest=" << int(st.bQuickTest) << "\npattern=" << int(st.byPattern)
      << "\naddress=" << int(st.bAddress) << "\nkeep=" << int(st.bKeepData) << "\ncycles=" << st.nCycles
      << "\nsalt=" << st.nStampSalt << "\ncycle=" << st.position.nCycle << "\npass=" << st.position.nPass
      << "\nblock=" << st.position.nBlock << "\nsector=" << st.position.nSector << "\nbad=";
    // first:count:kind, comma-separated
    for (size_t i = 0; i < st.position.BadRanges.size(); ++i) {
        const BAD_RANGE& r = st.position.BadRanges[i];
        o << (i ? "," : "") << r.nFirstSector << ':' << r.nSectorCount << ':' << int(r.eKind);
    }
    // fake kind:real bytes:aliased-to sector, once the capacity check has run
    const DIAG_POSITION::CAPACITY& cap = st.position.capacity;
    if (cap.bChecked)
        o << "\ncapacity=" << int(cap.eFake) << ':' << cap.nRealBytes << ':' << cap.nAliasedToSector;
    o << "\n";
    return ReplaceFileContents(strPath, o.str());
}

std::optional<DIAG_STATE> LoadDiagState(const std::string& strPath, const JOURNAL_IDENTITY& identity) {
    std::ifstream in(strPath);
    std::string strLine;
    if (!std::getline(in, strLine) || strLine != "vornik-diag-state 1")
        return std::nullopt;
    std::map<std::string, std::string> kv;
    while (std::getline(in, strLine)) {
        auto n = strLine.find('=');
        if (n != std::string::npos)
            kv[strLine.substr(0, n)] = strLine.substr(n + 1);
    }
    DIAG_STATE st;
    try {
        // Digits only: stoull alone would take "-1" as the largest number.
        auto U = [&](const char* k, uint64_t nMax = UINT64_MAX) -> uint64_t {
            const std::string& v = kv.at(k);
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos)
                throw std::invalid_argument(k);
            uint64_t n = std::stoull(v);
            if (n > nMax)
                throw std::out_of_range(k);
            return n;
        };
        st.identity.strNode = kv.at("node");
        st.identity.nSize = U("size");
        st.identity.nSectorSize = static_cast<uint32_t>(U("sector_size", UINT32_MAX));
        st.identity.strVendor = kv.at("vendor");
        st.identity.strProduct = kv.at("product");
        st.identity.strSerial = kv.at("serial");
        // Files of older versions did not name the file behind an image: such a state matches no
        // image or loop device any more.
        if (kv.count("file_inode")) {
            st.identity.nFileDevice = U("file_device");
            st.identity.nFileInode = U("file_inode");
        }
        TEST_OPTIONS& op = st.options;
        op.bQuickTest = static_cast<int32_t>(U("opt_quick", 1));
        op.bReadOnly = static_cast<int32_t>(U("opt_read_only", 1));
        op.bWriteOnly = static_cast<int32_t>(U("opt_write_only", 1));
        op.bVerify = static_cast<int32_t>(U("opt_verify", 1));
        op.bStopAtError = static_cast<int32_t>(U("opt_stop_at_error", 1));
        op.nErrLimit = static_cast<uint32_t>(U("opt_error_limit", UINT32_MAX));
        st.bQuickTest = U("qtest") != 0;
        st.byPattern = static_cast<uint8_t>(U("pattern", 255));
        st.bAddress = U("address") != 0;
        st.bKeepData = U("keep") != 0;
        st.nCycles = static_cast<uint32_t>(U("cycles", UINT32_MAX));
        st.nStampSalt = U("salt");
        st.position.nCycle = static_cast<uint32_t>(U("cycle", UINT32_MAX));
        st.position.nPass = static_cast<uint32_t>(U("pass", UINT32_MAX));
        st.position.nBlock = U("block");
        st.position.nSector = U("sector");
        // Files of older versions have no bad sectors line.
        if (auto it = kv.find("bad"); it != kv.end())
            st.position.BadRanges = ParseBadRanges(it->second);
        // Files of older versions, and runs whose check had not run yet, have none.
        if (auto it = kv.find("capacity"); it != kv.end()) {
            std::istringstream in(it->second);
            unsigned nKind = 0;
            char c1 = 0, c2 = 0;
            DIAG_POSITION::CAPACITY& cap = st.position.capacity;
            if (!(in >> nKind >> c1 >> cap.nRealBytes >> c2 >> cap.nAliasedToSector) || c1 != ':' ||
                c2 != ':' || nKind > unsigned(EFakeKind::Mixed) || !in.eof())
                throw std::invalid_argument("capacity");
            cap.bChecked = true;
            cap.eFake = static_cast<EFakeKind>(nKind);
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!SameDisk(st.identity, identity) || !Plausible(st))
        return std::nullopt;
    return st;
}

void DeleteDiagState(const std::string& strPath) {
    ::unlink(strPath.c_str());
}
