/*
 * Keeps measured results in memory while the program runs, filed by card identity, with the latest
 * capacity, surface and speed result in an entry. The Record functions read the card's identity,
 * then lock g_mutex and write into the entry that EntryOf finds or makes; FindSessionResults hands
 * out a copy. Both storing and finding rely on SameSessionCard to decide whether two identities
 * are one card.
 */
#include "check/SessionResults.h"

#include "device/DeviceQuery.h"
#include "device/PosixBlockDevice.h"

#include <mutex>
#include <vector>

namespace {

std::mutex g_mutex;
// To be used only while g_mutex is held, as is any reference into the list: emplace_back may move
// the entries.
std::vector<SESSION_CARD_RESULTS>& Cards() {
    static std::vector<SESSION_CARD_RESULTS> cards;
    return cards;
}

// The card's entry, made when it has none. Under g_mutex.
SESSION_CARD_RESULTS& EntryOf(const std::string& strDisk, const SESSION_CARD_ID& id) {
    for (SESSION_CARD_RESULTS& c : Cards())
        if (SameSessionCard(c.id, id)) {
            // Identity and disk are refreshed because a known card may have come back under
            // another node.
            c.id = id;
            c.strDisk = strDisk;
            return c;
        }
    SESSION_CARD_RESULTS& c = Cards().emplace_back();
    c.id = id;
    c.strDisk = strDisk;
    return c;
}

} // namespace

SESSION_CARD_ID SessionCardIdOf(const std::string& strDisk, const BlockDevice& dev) {
    SESSION_CARD_ID id;
    id.identity = GetJournalIdentity(strDisk, dev);
    id.card = ReadCardRegisters(strDisk);
    return id;
}

std::optional<SESSION_CARD_ID> ReadSessionCardId(const std::string& strDisk) {
    int nErrno = 0;
    const auto pDev = PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadOnly, nErrno);
    if (!pDev)
        return std::nullopt;
    return SessionCardIdOf(strDisk, *pDev);
}

// A size of zero matches nothing, not even itself, so an unread size never joins two cards. A CID
// seen on one side only means no match, and the weaker checks further down are then not tried.
bool SameSessionCard(const SESSION_CARD_ID& a, const SESSION_CARD_ID& b) {
    const JOURNAL_IDENTITY &x = a.identity, &y = b.identity;
    if (x.nSize != y.nSize || x.nSectorSize != y.nSectorSize || x.nSize == 0)
        return false;
    // The card's own register names it wherever it is.
    if (a.card.bCid || b.card.bCid)
        return a.card.bCid && b.card.bCid && a.card.nMakerId == b.card.nMakerId &&
               a.card.strOem == b.card.strOem && a.card.strProduct == b.card.strProduct &&
               a.card.nSerial == b.card.nSerial;
    // An image, directly or behind a loop device: the file itself.
    if (x.nFileInode || y.nFileInode)
        return x.nFileDevice == y.nFileDevice && x.nFileInode == y.nFileInode;
    return x.strNode == y.strNode && x.strVendor == y.strVendor && x.strProduct == y.strProduct &&
           x.strRevision == y.strRevision && x.strSerial == y.strSerial;
}

void RecordCapacitySession(const std::string& strDisk, const BlockDevice& dev, const VERDICT& verdict) {
    // The identity is read before the lock is taken, so slow device access does not hold up other
    // threads.
    const SESSION_CARD_ID id = SessionCardIdOf(strDisk, dev);
    std::lock_guard<std::mutex> lock(g_mutex);
    EntryOf(strDisk, id).capacity =
        SESSION_CAPACITY{verdict, ECapacityMethod::Probe, std::chrono::system_clock::now()};
}

void RecordSurfaceSession(const std::string& strDisk, const BlockDevice& dev, const DIAG_SUMMARY& summary,
                          DiagOutcome eOutcome, bool bKeepData) {
    const SESSION_CARD_ID id = SessionCardIdOf(strDisk, dev);
    // One time for both results: SessionCheckResult tells by it that the capacity came from this
    // test.
    const auto tNow = std::chrono::system_clock::now();
    std::lock_guard<std::mutex> lock(g_mutex);
    SESSION_CARD_RESULTS& c = EntryOf(strDisk, id);
    c.surface = SESSION_SURFACE{summary, eOutcome, bKeepData, tNow};
    // An address run left incomplete replaces an earlier capacity result only if it already found
    // the card fake; otherwise the older result stays.
    const VERDICT& v = summary.verdict;
    if (summary.bAddress && !v.bVanished && (!v.bIncomplete || v.IsFake()))
        c.capacity = SESSION_CAPACITY{v, ECapacityMethod::AddressSurfaceTest, tNow};
}

void RecordSpeedSession(const std::string& strDisk, const SPEED_RESULT& result) {
    const std::string strWhole = GetWholeDisk(strDisk);
    const std::optional<SESSION_CARD_ID> id = ReadSessionCardId(strWhole);
    if (!id)
        return;
    std::lock_guard<std::mutex> lock(g_mutex);
    EntryOf(strWhole, *id).speed = SESSION_SPEED{result, std::chrono::system_clock::now()};
}

std::optional<SESSION_CARD_RESULTS> FindSessionResults(const SESSION_CARD_ID& id) {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const SESSION_CARD_RESULTS& c : Cards())
        if (SameSessionCard(c.id, id))
            return c;
    return std::nullopt;
}

void ClearSessionResults() {
    std::lock_guard<std::mutex> lock(g_mutex);
    Cards().clear();
}
