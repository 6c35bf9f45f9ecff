/*
 * Keeps the latest capacity verdict of each disk in a process-wide map and turns one into report
 * text. A finished run stores its verdict under the disk's node; a lookup by node and current size
 * returns a copy, which the section formatter prints without touching the map. One mutex guards
 * the map across threads.
 */
#include "capacity/CapacityRecord.h"

#include "common/Units.h"

#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>

namespace {

std::mutex g_mutex;
// Call and use the result only with g_mutex held: the reference itself carries no lock.
std::map<std::string, CAPACITY_RECORD>& Records() {
    static std::map<std::string, CAPACITY_RECORD> records;
    return records;
}

} // namespace

std::string CapacityMethodText(ECapacityMethod eMethod) {
    switch (eMethod) {
    case ECapacityMethod::AddressSurfaceTest:
        return "surface test with the ADDRESS pattern";
    case ECapacityMethod::Probe:
        break;
    }
    return "capacity probe";
}

void RecordCapacityResult(const std::string& strDisk, const VERDICT& verdict, ECapacityMethod eMethod,
                          std::chrono::system_clock::time_point tWhen) {
    CAPACITY_RECORD r;
    r.strDisk = strDisk;
    r.nClaimedBytes = verdict.nClaimedBytes;
    r.verdict = verdict;
    r.eMethod = eMethod;
    r.tWhen = tWhen;
    std::lock_guard<std::mutex> lock(g_mutex);
    Records()[strDisk] = std::move(r);
}

std::optional<CAPACITY_RECORD> LastCapacityResult(const std::string& strDisk, uint64_t nDiskBytes) {
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = Records().find(strDisk);
    // A size mismatch leaves the record stored, so asking with the recorded size still finds it.
    if (it == Records().end() || it->second.nClaimedBytes != nDiskBytes)
        return std::nullopt;
    // Copied while the lock is held; a later run or a clear may change the stored one.
    return it->second;
}

void ClearCapacityResults() {
    std::lock_guard<std::mutex> lock(g_mutex);
    Records().clear();
}

std::string CapacityReportSection(const CAPACITY_RECORD& record) {
    const VERDICT& v = record.verdict;
    std::string strVerdict = VerdictText(v);
    for (char& c : strVerdict)
        if (c == '\n')
            c = ' ';
    // nRealBytes counts only for a fake; otherwise the whole claim is usable. 67108864 prints as
    // "67108864 bytes, 64.00MB".
    const uint64_t nReal = v.IsFake() ? v.nRealBytes : v.nClaimedBytes;
    char szSize[96];
    std::snprintf(szSize, sizeof szSize, "%llu bytes, %0.2fMB", static_cast<unsigned long long>(nReal),
                  double(nReal) / double(kMiB));
    const std::time_t t = std::chrono::system_clock::to_time_t(record.tWhen);
    std::tm tmLocal{};
    ::localtime_r(&t, &tmLocal);
    char szWhen[32];
    std::strftime(szWhen, sizeof szWhen, "%Y-%m-%d %H:%M:%S", &tmLocal);
    return "Capacity Check:\r\n---------------------------\r\nVerdict:" + strVerdict +
           "\r\nReal Usable Size:" + szSize + "\r\nMeasured By:" + CapacityMethodText(record.eMethod) +
           "\r\nMeasured At:" + szWhen + "\r\n";
}
