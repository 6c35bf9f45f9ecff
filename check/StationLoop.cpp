#include "check/StationLoop.h"

#include "device/DriveWatcher.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

struct CARD_SLOT {
    DRIVE_INFO drive;
    std::unique_ptr<CCardCheck> pCheck;
    std::thread worker;
    bool bDone = false; // the check has ended (its card may still be in)
    CARD_CHECK_RESULT result;
};

} // namespace

void RunStation(const CARD_CHECK_OPTIONS& options, CAsker& asker, CRunControl& control,
                const STATION_EVENTS& events, const STATION_SYSTEM& system) {
    auto fnEnumerate = system.fnEnumerate ? system.fnEnumerate : [] {
        std::vector<DRIVE_INFO> v;
        for (DRIVE_INFO& d : EnumerateRemovableDrives())
            if (d.bAccessible)
                v.push_back(std::move(d));
        return v;
    };
    std::mutex mutex;
    std::condition_variable cv;
    bool bEvent = false;
    auto Wake = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        bEvent = true;
        cv.notify_all();
    };
    std::string strWatchError;
    // Without a source the station still looks every nPollMs.
    std::unique_ptr<CDriveWatcher> pWatcher =
        CDriveWatcher::Start([&](const DRIVE_EVENT&) { Wake(); }, strWatchError);

    std::map<std::string, std::unique_ptr<CARD_SLOT>> cards; // by drive id: checked, or being checked
    std::map<std::string, DRIVE_INFO> present;               // there first: never checked
    for (const DRIVE_INFO& d : fnEnumerate())
        present[d.strId] = d;
    if (events.fnReady) {
        std::vector<DRIVE_INFO> v;
        for (const auto& [id, d] : present)
            v.push_back(d);
        events.fnReady(v);
    }
    auto Reap = [&] {
        for (auto& [id, pSlot] : cards)
            if (pSlot->bDone && pSlot->worker.joinable()) {
                pSlot->worker.join();
                if (events.fnFinished)
                    events.fnFinished(pSlot->drive, pSlot->result);
                pSlot->pCheck.reset();
            }
    };
    std::mutex doneMutex; // bDone and result, written by the workers
    while (!control.StopRequested()) {
        bool bBusy = false;
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            Reap();
            for (auto& [id, pSlot] : cards)
                bBusy |= !pSlot->bDone;
        }
        std::map<std::string, DRIVE_INFO> now;
        for (const DRIVE_INFO& d : fnEnumerate())
            now[d.strId] = d;
        // Taken out: forgotten, so that the next insertion is checked again. A card whose check
        // still runs stays until the check ends (it fails at once on a card that is gone).
        for (auto it = present.begin(); it != present.end();)
            it = now.count(it->first) ? std::next(it) : present.erase(it);
        {
            std::lock_guard<std::mutex> lock(doneMutex);
            for (auto it = cards.begin(); it != cards.end();) {
                if (!now.count(it->first) && it->second->bDone && !it->second->worker.joinable()) {
                    if (events.fnRemoved)
                        events.fnRemoved(it->second->drive);
                    it = cards.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& [id, d] : now) {
            if (present.count(id) || cards.count(id))
                continue;
            auto pSlot = std::make_unique<CARD_SLOT>();
            pSlot->drive = d;
            if (events.fnInserted)
                events.fnInserted(d);
            pSlot->pCheck = std::make_unique<CCardCheck>(d.strId, options, asker, control);
            if (events.fnStarted)
                events.fnStarted(d, *pSlot->pCheck);
            CARD_SLOT* p = pSlot.get();
            p->worker = std::thread([p, &doneMutex, &Wake] {
                CARD_CHECK_RESULT r = p->pCheck->Run();
                {
                    std::lock_guard<std::mutex> lock(doneMutex);
                    p->result = std::move(r);
                    p->bDone = true;
                }
                Wake();
            });
            cards[id] = std::move(pSlot);
            bBusy = true;
        }
        std::unique_lock<std::mutex> lock(mutex);
        const auto tWait = bBusy && events.fnTick ? std::chrono::milliseconds(250)
                                                  : std::chrono::milliseconds(system.nPollMs);
        // The stop request comes from a signal handler, which cannot notify: look at it often.
        const auto tUntil = std::chrono::steady_clock::now() + tWait;
        while (!bEvent && !control.StopRequested() && std::chrono::steady_clock::now() < tUntil)
            cv.wait_for(lock, std::chrono::milliseconds(100));
        bEvent = false;
        lock.unlock();
        if (bBusy && events.fnTick)
            events.fnTick();
    }
    // Every check in flight has seen the stop request too; each ends after putting back its data.
    for (auto& [id, pSlot] : cards)
        if (pSlot->worker.joinable()) {
            while (true) {
                {
                    std::lock_guard<std::mutex> lock(doneMutex);
                    if (pSlot->bDone)
                        break;
                }
                if (events.fnTick)
                    events.fnTick();
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
    std::lock_guard<std::mutex> lock(doneMutex);
    Reap();
}
