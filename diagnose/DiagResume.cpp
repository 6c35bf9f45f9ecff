#include "diagnose/DiagResume.h"

#include "common/Files.h"
#include "device/DeviceQuery.h"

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
           a.strProduct == b.strProduct && a.strSerial == b.strSerial;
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
            nKind > BAD_RANGE::Mismatching)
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
    uint64_t h = Fnv(std::to_string(id.nSize) + "/" + std::to_string(id.nSectorSize) + "/" + id.strVendor +
                     "/" + id.strProduct + "/" + id.strSerial);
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
        auto U = [&](const char* k) -> uint64_t { return std::stoull(kv.at(k)); };
        st.identity.strNode = kv.at("node");
        st.identity.nSize = U("size");
        st.identity.nSectorSize = static_cast<uint32_t>(U("sector_size"));
        st.identity.strVendor = kv.at("vendor");
        st.identity.strProduct = kv.at("product");
        st.identity.strSerial = kv.at("serial");
        TEST_OPTIONS& op = st.options;
        op.bQuickTest = static_cast<int32_t>(U("opt_quick"));
        op.bReadOnly = static_cast<int32_t>(U("opt_read_only"));
        op.bWriteOnly = static_cast<int32_t>(U("opt_write_only"));
        op.bVerify = static_cast<int32_t>(U("opt_verify"));
        op.bStopAtError = static_cast<int32_t>(U("opt_stop_at_error"));
        op.nErrLimit = static_cast<uint32_t>(U("opt_error_limit"));
        st.bQuickTest = U("qtest") != 0;
        st.byPattern = static_cast<uint8_t>(U("pattern"));
        st.bAddress = U("address") != 0;
        st.bKeepData = U("keep") != 0;
        st.nCycles = static_cast<uint32_t>(U("cycles"));
        st.nStampSalt = U("salt");
        st.position.nCycle = static_cast<uint32_t>(U("cycle"));
        st.position.nPass = static_cast<uint32_t>(U("pass"));
        st.position.nBlock = U("block");
        st.position.nSector = U("sector");
        // Files of older versions have no bad sectors line.
        if (auto it = kv.find("bad"); it != kv.end())
            st.position.BadRanges = ParseBadRanges(it->second);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!SameDisk(st.identity, identity))
        return std::nullopt;
    return st;
}

void DeleteDiagState(const std::string& strPath) {
    ::unlink(strPath.c_str());
}
