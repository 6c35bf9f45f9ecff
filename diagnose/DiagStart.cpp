#include "diagnose/DiagStart.h"

#include "capacity/Stamp.h"
#include "common/Text.h"
#include "device/DeviceQuery.h"
#include "device/JournalOffer.h"
#include "device/PrepareWrite.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagResume.h"

#include <unistd.h>

#include <future>
#include <random>
#include <thread>

namespace {

DIAG_START_RESULT Refuse(DIAG_START_STATUS eStatus, ASK_MESSAGE box, std::string strLog, DIAG_LOG_TONE eTone,
                         bool bLogOnStartOnly = false) {
    DIAG_START_RESULT r;
    r.eStatus = eStatus;
    r.refusal.box = std::move(box);
    r.refusal.strLog = std::move(strLog);
    r.refusal.eLogTone = eTone;
    r.refusal.bLogOnStartOnly = bLogOnStartOnly;
    r.refusal.strCliLine = r.refusal.strLog;
    return r;
}

ASK_MESSAGE Notice(const char* pszText, ASK_MESSAGE::Tone eTone = ASK_MESSAGE::Plain) {
    ASK_MESSAGE m;
    m.strText = pszText;
    m.eTone = eTone;
    return m;
}

ASK_MESSAGE EraseQuestion(const DIAG_START_REQUEST& request, const std::string& strDisk,
                          const std::vector<MOUNT_ENTRY>& mounts) {
    ASK_MESSAGE m;
    m.eTone = ASK_MESSAGE::Warning;
    m.eButtons = ASK_MESSAGE::OkCancel;
    const bool bNamed = static_cast<bool>(request.fnNameDisk);
    m.strText = "Test will erase ALL your data on the card/disk" +
                (bNamed ? " " + request.fnNameDisk(strDisk) : std::string()) + ", continue any way?";
    // Raw writes under a mounted file system would corrupt it: the one question also covers
    // unmounting.
    if (!mounts.empty())
        m.strText += "\n\n" + std::string("Its mounted file systems will be unmounted first: ") +
                     JoinMountPoints(mounts) + ".";
    return m;
}

ASK_MESSAGE UnmountQuestion(const std::vector<MOUNT_ENTRY>& mounts) {
    ASK_MESSAGE m;
    m.eTone = ASK_MESSAGE::Warning;
    m.eButtons = ASK_MESSAGE::OkCancel;
    m.strText = "The test keeps the data, but its mounted file systems will be unmounted first: " +
                JoinMountPoints(mounts) + ".";
    return m;
}

void Log(const DIAG_START_EVENTS& events, const std::string& strText, DIAG_LOG_TONE eTone) {
    if (events.fnLog)
        events.fnLog(strText, eTone);
}

} // namespace

DIAG_START_SYSTEM DIAG_START_SYSTEM::Real() {
    DIAG_START_SYSTEM s;
    s.fnMounts = [](const std::string& strDisk) { return GetDiskMounts(strDisk); };
    s.fnReadOnly = [](const std::string& strDisk) { return ReadOnlyRefusal(strDisk, "the surface test"); };
    s.fnUnmount = [](const std::string& strDisk, std::string& strError) {
        return UnmountDisk(strDisk, strError);
    };
    s.fnLength = [](const std::string& strDisk) { return GetDiskLength(strDisk); };
    s.fnOpen = [](const std::string& strDisk, int& nErrno) {
        return PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadWrite, nErrno);
    };
    s.fnIdentity = [](const std::string& strDisk) -> std::optional<JOURNAL_IDENTITY> {
        int nErrno = 0;
        auto p = PosixBlockDevice::Open(strDisk, PosixBlockDevice::ReadOnly, nErrno);
        if (!p)
            return std::nullopt;
        return GetJournalIdentity(strDisk, *p);
    };
    return s;
}

uint8_t RandomPatternByte() {
    return static_cast<uint8_t>(std::random_device{}() & 0xFF);
}

uint64_t QueryDiskLengthWithin(const std::string& strDisk,
                               const std::function<uint64_t(const std::string&)>& fnLength, int nTicks,
                               std::chrono::milliseconds tTick, const std::function<void(int)>& onTick) {
    // The result lives in the shared state, which outlives a query that never returns.
    auto pResult = std::make_shared<std::promise<uint64_t>>();
    std::future<uint64_t> result = pResult->get_future();
    std::thread([strDisk, fnLength, pResult] { pResult->set_value(fnLength(strDisk)); }).detach();
    for (int i = 1;; ++i) {
        if (onTick)
            onTick(i);
        if (i > nTicks)
            return 0;
        if (result.wait_for(tTick) == std::future_status::ready)
            return result.get();
    }
}

DIAG_START_RESULT PrepareDiagRun(const DIAG_START_REQUEST& request, CAsker& asker,
                                 const DIAG_START_EVENTS& events, const DIAG_START_SYSTEM& system) {
    if (request.strDrive.empty())
        return Refuse(DIAG_START_NO_DRIVE, Notice("No selected drive!"), "No drives selected.",
                      DIAG_LOG_WARNING, true);

    const std::string strDisk = GetWholeDisk(request.strDrive);
    if (!strDisk.empty()) {
        DISK_GUARD_RESULT guard =
            system.fnGuard ? system.fnGuard(strDisk, asker) : GuardDiskForWriting(strDisk, asker);
        if (guard.bDeclined)
            return Refuse(DIAG_START_DECLINED, {}, "Testing aborted by user.", DIAG_LOG_WARNING, true);
        if (!guard.bOk) {
            ASK_MESSAGE box;
            box.strText = guard.strError;
            box.eTone = ASK_MESSAGE::Warning;
            DIAG_START_RESULT r = Refuse(DIAG_START_GUARDED, box, guard.strError, DIAG_LOG_ERROR);
            r.refusal.bCliLineIsError = true;
            return r;
        }
        // A write-protected card accepts the open and fails every write: refused before the
        // question, or the test would call every sector of a sound card write-failing.
        const bool bWrites = request.bQuickTest || request.bKeepData || !request.pOptions ||
                             request.pOptions->bReadOnly == 0 || request.eResume != DIAG_RESUME_NEVER;
        if (const std::string strWhy =
                bWrites && system.fnReadOnly ? system.fnReadOnly(strDisk) : std::string();
            !strWhy.empty()) {
            DIAG_START_RESULT r = Refuse(DIAG_START_GUARDED, Notice(strWhy.c_str(), ASK_MESSAGE::Warning),
                                         strWhy, DIAG_LOG_ERROR);
            r.refusal.bCliLineIsError = true;
            return r;
        }
    }
    DISK_SIZE_INFO sizeInfo;
    if (strDisk.empty() || !GetDiskSizeInfo(sizeInfo, strDisk)) {
        if (request.bOfferFormat) {
            ASK_MESSAGE format;
            format.strText =
                "Unable to get total sectors, disk may be unformatted, would you like to format now?";
            format.strCaption = "Probelm";
            format.eTone = ASK_MESSAGE::Warning;
            if (asker.Ask(format)) {
                DIAG_START_RESULT r;
                r.eStatus = DIAG_START_FORMAT;
                return r;
            }
        }
        DIAG_START_RESULT r = Refuse(DIAG_START_NO_SIZE, Notice("Unable to get total sectors!"),
                                     "Unable to get total sectors.", DIAG_LOG_ERROR);
        if (strDisk.empty()) {
            r.refusal.strCliLine = request.strDrive + ": not a disk, partition or disk image";
            r.refusal.bCliLineIsError = true;
        }
        return r;
    }
    if (sizeInfo.TotalSectors == 0)
        return Refuse(DIAG_START_NO_CARD,
                      Notice("No flash card was inserted into card reader, please insert one and try again"),
                      "Empty drive detected.", DIAG_LOG_WARNING);

    std::optional<JOURNAL_IDENTITY> identity;
    if (system.fnIdentity)
        identity = system.fnIdentity(strDisk);
    std::string strStatePath;
    std::optional<DIAG_STATE> state;
    if (identity && !request.bQuickTest) {
        strStatePath = DiagStatePathFor(*identity);
        if (request.eResume != DIAG_RESUME_NEVER)
            state = LoadDiagState(strStatePath, *identity);
        // A stopped test that wrote where this one is asked to keep the data, or to only read,
        // is not the run the user asked for: it is never continued in its place.
        const bool bAskedToKeep = request.bKeepData || (request.pOptions && request.pOptions->bReadOnly);
        if (state && bAskedToKeep && !state->bKeepData && !state->options.bReadOnly) {
            if (request.eResume == DIAG_RESUME_REQUIRED) {
                const std::string strWhy =
                    "The stopped test of " + strDisk +
                    " erases the disk; it is not continued as a test that keeps the data.";
                DIAG_START_RESULT r =
                    Refuse(DIAG_START_NO_STATE, Notice(strWhy.c_str(), ASK_MESSAGE::Warning), strWhy,
                           DIAG_LOG_WARNING);
                r.refusal.bCliLineIsError = true;
                return r;
            }
            state.reset();
        }
        if (state && request.eResume == DIAG_RESUME_ASK) {
            ASK_MESSAGE q;
            q.eTone = ASK_MESSAGE::Question;
            q.strText =
                "Continue the stopped test from sector " + std::to_string(state->position.nSector) + "?";
            if (!asker.Ask(q))
                state.reset();
        }
    }
    if (request.eResume == DIAG_RESUME_REQUIRED && !state) {
        DIAG_START_RESULT r =
            Refuse(DIAG_START_NO_STATE, Notice("There is no stopped test of this disk to continue."),
                   "There is no stopped test of this disk to continue.", DIAG_LOG_WARNING);
        r.refusal.strCliLine = strDisk + ": no stopped test of this disk to continue (a test that finished "
                                         "leaves none; one of another disk does not match)";
        r.refusal.bCliLineIsError = true;
        return r;
    }
    const bool bKeep = state ? state->bKeepData : request.bKeepData;

    // What an earlier run that kept the data left unrestored goes back before anything is written;
    // a journal a live run holds means that run is writing to the disk now.
    if (identity) {
        LEFT_JOURNAL_CHECK left = PutBackLeftJournal(strDisk, asker);
        if (!left.bOk && (left.bInUse || bKeep)) {
            std::string strWhy = left.strError + (left.bInUse ? " The test did not start." : "");
            ASK_MESSAGE box = Notice(strWhy.c_str(), ASK_MESSAGE::Warning);
            DIAG_START_RESULT r = Refuse(DIAG_START_JOURNAL, box, strWhy, DIAG_LOG_ERROR);
            r.refusal.bCliLineIsError = true;
            return r;
        }
        if (!left.bOk)
            Log(events, left.strError, DIAG_LOG_WARNING);
    }

    const std::vector<MOUNT_ENTRY> mounts = system.fnMounts(strDisk);
    if (bKeep ? !mounts.empty() && !asker.Ask(UnmountQuestion(mounts))
              : !asker.Ask(EraseQuestion(request, strDisk, mounts)))
        return Refuse(DIAG_START_DECLINED, {}, "Testing aborted by user.", DIAG_LOG_WARNING, true);
    if (!mounts.empty()) {
        std::string strError;
        if (!system.fnUnmount(strDisk, strError)) {
            std::string strWhy = strError + "; the test did not start.";
            ASK_MESSAGE box;
            box.strText = strWhy;
            box.eTone = ASK_MESSAGE::Warning;
            return Refuse(DIAG_START_UNMOUNT_FAILED, box, strWhy, DIAG_LOG_ERROR);
        }
        for (const auto& m : mounts)
            Log(events, "Unmounted " + m.strMountPoint + ".", DIAG_LOG_INFO);
    }

    Log(events, "Trying to determine addressable size of media.", DIAG_LOG_INFO);
    if (events.fnSizeWaitBegin)
        events.fnSizeWaitBegin();
    const uint64_t nLength = QueryDiskLengthWithin(strDisk, system.fnLength, system.nSizeTicks,
                                                   system.tSizeTick, events.fnSizeTick);
    if (events.fnSizeWaitEnd)
        events.fnSizeWaitEnd();
    // A length of 0 is a failed query, not an empty medium: the geometry totals stay.
    if (ApplyAddressableSize(sizeInfo, nLength))
        Log(events, FormatAddressableSizeText(nLength), DIAG_LOG_INFO);
    else
        Log(events, "Unable to determine addressable size.", DIAG_LOG_ERROR);

    int nErrno = 0;
    std::unique_ptr<PosixBlockDevice> pDevice = system.fnOpen(strDisk, nErrno);
    if (!pDevice) {
        DIAG_START_RESULT r = Refuse(DIAG_START_OPEN_FAILED, Notice("Unable to create device handle!"),
                                     "Unable to create device handle.", DIAG_LOG_ERROR);
        r.refusal.strCliLine += " " + OneLine(GetSystemErrorText(nErrno));
        return r;
    }
    if (pDevice->IsBuffered())
        Log(events, strDisk + ": direct I/O is not available here; every write is synced instead.",
            DIAG_LOG_WARNING);

    DIAG_START_RESULT r;
    r.eStatus = DIAG_START_READY;
    DIAG_RUN& run = r.run;
    run.strDisk = strDisk;
    run.job.SizeInfo = sizeInfo;
    run.job.hDevice = pDevice.get();
    run.job.pOptions = request.pOptions;
    run.pDevice = std::move(pDevice);
    run.job.nRequestBytes = kDiagRequestBytes;
    run.job.bProbeFailures = true;
    if (request.bQuickTest) {
        AddQuickTestPasses(run.job);
        run.job.nCycles = 1;
    } else if (state) {
        run.bResumed = true;
        run.pResumedOptions = std::make_shared<TEST_OPTIONS>(state->options);
        run.job.pOptions = run.pResumedOptions.get();
        run.bAddress = state->bAddress;
        run.byPattern = state->byPattern;
        run.bKeepData = state->bKeepData;
        run.job.nCycles = state->nCycles;
        run.job.nStampSalt = state->nStampSalt;
        run.job.startAt = state->position;
        Log(events,
            "Continuing the stopped test from sector " + std::to_string(state->position.nSector) + ".",
            DIAG_LOG_INFO);
    } else {
        run.bAddress = request.bAddress;
        run.byPattern = request.byPattern ? *request.byPattern : RandomPatternByte();
        run.bKeepData = request.bKeepData;
        run.job.nCycles = request.nCycles;
        if (run.bAddress || run.bKeepData)
            run.job.nStampSalt = MakeStampSalt(); // fixed now, so a continued run writes the same stamps
    }
    if (!request.bQuickTest) {
        run.bKeepData = run.bKeepData && run.job.pOptions->bReadOnly == 0; // reading alone keeps it anyway
        if (run.bKeepData) {
            // Stamps are what make a write that is put back at once worth checking; the read pass
            // would find the original data, so there is none.
            TEST_OPTIONS keepOptions = *run.job.pOptions;
            keepOptions.bWriteOnly = 1;
            AddStartPasses(run.job, keepOptions, run.byPattern, true);
            run.job.bKeepData = true;
            run.job.strJournalPath = JournalPathFor(strDisk);
            run.job.journalIdentity = identity ? *identity : GetJournalIdentity(strDisk, *run.pDevice);
        } else {
            AddStartPasses(run.job, *run.job.pOptions, run.byPattern, run.bAddress);
        }
        // A run that writes says whether the card holds what it claims, so it measures that
        // first. Stamps over the whole card measure it too, but the error rule may end such a run
        // at the first lost sector, long before it can tell a fake card from a bad one.
        run.job.bCheckCapacity = run.job.pOptions->bReadOnly == 0;
    }
    if (run.bResumed && run.job.startAt.nPass >= run.job.nPassCount) {
        // A saved position no run of these passes reaches: an edited or foreign state.
        DeleteDiagState(strStatePath);
        DIAG_START_RESULT bad =
            Refuse(DIAG_START_NO_STATE, Notice("There is no stopped test of this disk to continue."),
                   "The saved state of the stopped test does not fit its own passes; it was dropped.",
                   DIAG_LOG_WARNING);
        bad.refusal.bCliLineIsError = true;
        return bad;
    }
    if (!strStatePath.empty()) {
        if (!state)
            DeleteDiagState(strStatePath); // a fresh run makes an older stopped one meaningless
        run.strStatePath = strStatePath;
        DIAG_STATE saved;
        saved.identity = *identity;
        saved.options = *run.job.pOptions;
        saved.byPattern = run.byPattern;
        saved.bAddress = run.bAddress;
        saved.bKeepData = run.bKeepData;
        saved.nCycles = run.job.nCycles;
        saved.nStampSalt = run.job.nStampSalt;
        run.job.fnCheckpoint = [saved, strStatePath](const DIAG_POSITION& pos) mutable {
            if (pos.bFinished) {
                DeleteDiagState(strStatePath);
                return;
            }
            saved.position = pos;
            SaveDiagState(strStatePath, saved);
        };
    }
    return r;
}
