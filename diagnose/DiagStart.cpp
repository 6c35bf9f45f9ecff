#include "diagnose/DiagStart.h"

#include "capacity/Stamp.h"
#include "common/Text.h"
#include "device/DeviceQuery.h"
#include "device/DiskAccess.h"
#include "device/JournalOffer.h"
#include "device/PrepareWrite.h"
#include "diagnose/DiagEngine.h"
#include "diagnose/DiagResume.h"

#include <fcntl.h>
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

DIAG_START_RESULT ErrorRefusal(DIAG_START_STATUS eStatus, const std::string& strWhy) {
    DIAG_START_RESULT r =
        Refuse(eStatus, Notice(strWhy.c_str(), ASK_MESSAGE::Warning), strWhy, DIAG_LOG_ERROR);
    r.refusal.bCliLineIsError = true;
    return r;
}

// Why the size of a disk (strDisk, empty when the drive is none) cannot be read: the open's
// reason, or a drive that does not report a sector size (no medium).
std::string NoSizeReason(const std::string& strDrive, const std::string& strDisk) {
    if (strDisk.empty())
        return strDrive + ": not a disk, partition or disk image";
    int nErrno = 0;
    int fd = OpenDiskNode(strDisk, O_RDONLY | O_CLOEXEC, nErrno, false);
    if (fd < 0)
        return strDisk + ": cannot read its size: " + OneLine(DiskAccessErrorText(nErrno));
    ::close(fd);
    return strDisk + ": cannot read its size: the drive reports no sector size (no medium?)";
}

// A drive whose size cannot be read: offered a format when the caller can format, else refused.
DIAG_START_RESULT NoSize(const DIAG_START_REQUEST& request, const std::string& strDisk, CAsker& asker) {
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
    r.refusal.strCliLine = NoSizeReason(request.strDrive, strDisk);
    r.refusal.bCliLineIsError = true;
    return r;
}

// The saved state of a stopped test of the disk that this start continues (into state), asking
// when the request says so; a refusal when the request cannot be served by it.
std::optional<DIAG_START_RESULT> TakeSavedState(const DIAG_START_REQUEST& request, const std::string& strDisk,
                                                const std::string& strStatePath,
                                                const JOURNAL_IDENTITY& identity, CAsker& asker,
                                                std::optional<DIAG_STATE>& state) {
    if (request.eResume != DIAG_RESUME_NEVER)
        state = LoadDiagState(strStatePath, identity);
    // A stopped test that wrote where this one is asked to keep the data, or to only read, is not
    // the run the user asked for: it is never continued in its place.
    const bool bAskedToKeep = request.bKeepData || (request.pOptions && request.pOptions->bReadOnly);
    if (state && bAskedToKeep && !state->bKeepData && !state->options.bReadOnly) {
        if (request.eResume == DIAG_RESUME_REQUIRED)
            return ErrorRefusal(DIAG_START_NO_STATE,
                                "The stopped test of " + strDisk +
                                    " erases the disk; it is not continued as a test that keeps the data.");
        state.reset();
    }
    if (state && request.eResume == DIAG_RESUME_ASK) {
        ASK_MESSAGE q;
        q.eTone = ASK_MESSAGE::Question;
        q.strText = "Continue the stopped test from sector " + std::to_string(state->position.nSector) + "?";
        if (!asker.Ask(q))
            state.reset();
    }
    return std::nullopt;
}

// A preparation for writing that stopped, in the surface test's words.
DIAG_START_RESULT PrepareRefusal(const PREPARED_DISK& disk) {
    switch (disk.eStep) {
    case EPrepareStep::Guard:
        if (disk.bDeclined)
            break;
        return ErrorRefusal(DIAG_START_GUARDED, disk.strError);
    case EPrepareStep::ReadOnly:
        return ErrorRefusal(DIAG_START_GUARDED, disk.strError);
    case EPrepareStep::Journal:
        if (disk.bDeclined)
            return ErrorRefusal(DIAG_START_JOURNAL, disk.strError);
        return ErrorRefusal(DIAG_START_JOURNAL, disk.strError + " The test did not start.");
    case EPrepareStep::Question:
        break;
    case EPrepareStep::Unmount: {
        const std::string strWhy = disk.strError + " The test did not start.";
        return Refuse(DIAG_START_UNMOUNT_FAILED, Notice(strWhy.c_str(), ASK_MESSAGE::Warning), strWhy,
                      DIAG_LOG_ERROR);
    }
    case EPrepareStep::Open: {
        DIAG_START_RESULT r = Refuse(DIAG_START_OPEN_FAILED, Notice("Unable to create device handle!"),
                                     "Unable to create device handle.", DIAG_LOG_ERROR);
        r.refusal.strCliLine = disk.strError;
        r.refusal.bCliLineIsError = true;
        return r;
    }
    case EPrepareStep::NotADisk:
    case EPrepareStep::TooSmall:
    case EPrepareStep::Checks:
    case EPrepareStep::None:
        return ErrorRefusal(DIAG_START_NO_SIZE, disk.strError);
    }
    return Refuse(DIAG_START_DECLINED, {}, "Testing aborted by user.", DIAG_LOG_WARNING, true);
}

} // namespace

DIAG_START_SYSTEM DIAG_START_SYSTEM::Real() {
    DIAG_START_SYSTEM s;
    // Mounts, unmounting, the read-only check and the open are the prepare step's own when unset.
    s.fnLength = [](const std::string& strDisk) { return GetDiskLength(strDisk); };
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
    DISK_SIZE_INFO sizeInfo;
    if (strDisk.empty())
        return NoSize(request, strDisk, asker);

    // The surface test's own checks come between the guard and the question: its geometry, and a
    // stopped test of the disk to continue. Their refusal, if any, lands here.
    DIAG_START_RESULT refused;
    std::optional<JOURNAL_IDENTITY> identity;
    std::string strStatePath;
    std::optional<DIAG_STATE> state;
    bool bKeep = request.bKeepData;
    PREPARE_WRITE_REQUEST prepare;
    prepare.strDriveId = strDisk;
    prepare.strPurpose = "the surface test";
    prepare.bWrites = request.bQuickTest || request.bKeepData || !request.pOptions ||
                      request.pOptions->bReadOnly == 0 || request.eResume != DIAG_RESUME_NEVER;
    prepare.eLeftJournal = ELeftJournal::Offer;
    prepare.system.fnGuard = system.fnGuard;
    prepare.system.fnReadOnly = system.fnReadOnly;
    prepare.system.fnMounts = system.fnMounts;
    prepare.system.fnUnmount = system.fnUnmount;
    prepare.system.fnOpen = system.fnOpen;
    prepare.fnLog = [&events](const std::string& strLine, bool bWarning) {
        Log(events, strLine, bWarning ? DIAG_LOG_WARNING : DIAG_LOG_INFO);
    };
    prepare.fnChecks = [&](const std::string&, ELeftJournal& eLeftJournal) {
        if (!GetDiskSizeInfo(sizeInfo, strDisk)) {
            refused = NoSize(request, strDisk, asker);
            return false;
        }
        if (sizeInfo.TotalSectors == 0) {
            refused =
                Refuse(DIAG_START_NO_CARD,
                       Notice("No flash card was inserted into card reader, please insert one and try again"),
                       "Empty drive detected.", DIAG_LOG_WARNING);
            return false;
        }
        if (system.fnIdentity)
            identity = system.fnIdentity(strDisk);
        if (identity && !request.bQuickTest) {
            strStatePath = DiagStatePathFor(*identity);
            std::optional<DIAG_START_RESULT> stateRefusal =
                TakeSavedState(request, strDisk, strStatePath, *identity, asker, state);
            if (stateRefusal) {
                refused = std::move(*stateRefusal);
                return false;
            }
        }
        if (request.eResume == DIAG_RESUME_REQUIRED && !state) {
            refused =
                Refuse(DIAG_START_NO_STATE, Notice("There is no stopped test of this disk to continue."),
                       "There is no stopped test of this disk to continue.", DIAG_LOG_WARNING);
            refused.refusal.strCliLine = strDisk +
                                         ": no stopped test of this disk to continue (a test that finished "
                                         "leaves none; one of another disk does not match)";
            refused.refusal.bCliLineIsError = true;
            return false;
        }
        bKeep = state ? state->bKeepData : request.bKeepData;
        // What an earlier run that kept the data left unrestored must go back before a run that
        // keeps the data writes; a test that erases the disk may go on without it.
        eLeftJournal = !identity ? ELeftJournal::Ignore
                       : bKeep   ? ELeftJournal::Required
                                 : ELeftJournal::Offer;
        return true;
    };
    prepare.fnQuestion = [&](const std::string&, const std::vector<MOUNT_ENTRY>& mounts) {
        return bKeep ? (mounts.empty() ? std::nullopt : std::optional<ASK_MESSAGE>(UnmountQuestion(mounts)))
                     : std::optional<ASK_MESSAGE>(EraseQuestion(request, strDisk, mounts));
    };
    PREPARED_DISK disk = PrepareDiskForWriting(prepare, asker);
    if (!disk.bOk)
        return disk.eStep == EPrepareStep::Checks ? std::move(refused) : PrepareRefusal(disk);
    std::unique_ptr<PosixBlockDevice> pDevice = std::move(disk.pDevice);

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
