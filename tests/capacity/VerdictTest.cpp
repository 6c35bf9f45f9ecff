/*
 * Pins the exact wording of a check's verdict, for people and as JSON. Cases() fills VERDICT
 * values by hand, with no card involved, and pairs each with the kind and text it must give; one
 * test runs them all through VerdictKindName and VerdictText. A second test checks VerdictJson,
 * first with a measured real size and then with an open one. Changing a sentence, a unit or the
 * order of lines in the verdict text means changing the expected strings here too.
 */
#include "capacity/Verdict.h"

#include <gtest/gtest.h>

namespace {

constexpr uint64_t kMiBytes = 1ull << 20;

// Sets only the claimed size and the sector size. Whatever a case doesn't set stays at VERDICT's
// defaults, which the expected texts therefore depend on as well.
VERDICT Claim(uint64_t nBytes, uint32_t nSector = 512) {
    VERDICT v;
    v.nClaimedBytes = nBytes;
    v.nSectorSize = nSector;
    return v;
}

struct TEXT_CASE {
    const char* pszName;
    // Held by value, so a block in Cases() can push v, change it and push it again without
    // altering the case already stored.
    VERDICT v;
    const char* pszKind;
    const char* pszText;
};

std::vector<TEXT_CASE> Cases() {
    std::vector<TEXT_CASE> c;
    {
        VERDICT v = Claim(256 * kMiBytes);
        // This flag alone turns "read back as written" into "holds the 256.0 MiB it claims"; the
        // next case is the same card without it.
        v.bCapacityChecked = true;
        c.push_back({"genuine", v, "no-errors", "No errors: the card holds the 256.0 MiB it claims."});
    }
    // A clean run claims only what it established.
    c.push_back({"clean, capacity not checked", Claim(256 * kMiBytes), "no-errors",
                 "No errors: every sector of the 256.0 MiB read back as written. This test does not check "
                 "the capacity (the ADDRESS pattern or the capacity probe does)."});
    {
        // A run that only reads, or only writes, saw nothing come back as written.
        VERDICT v = Claim(256 * kMiBytes);
        v.eChecked = VERDICT::EChecked::ReadOnly;
        c.push_back({"clean, read only", v, "no-errors",
                     "No errors: every sector of the 256.0 MiB could be read (nothing was compared). This "
                     "test does not check the capacity (the ADDRESS pattern or the capacity probe does)."});
        v.eChecked = VERDICT::EChecked::WriteOnly;
        c.push_back({"clean, write only", v, "no-errors",
                     "No errors: every sector of the 256.0 MiB took the writes (nothing was read back). This "
                     "test does not check the capacity (the ADDRESS pattern or the capacity probe does)."});
        // v still has WriteOnly from the case before, so the text must join both statements: the
        // capacity holds, but nothing was read back.
        v.bCapacityChecked = true;
        c.push_back({"clean, write only, capacity checked", v, "no-errors",
                     "No errors: the card holds the 256.0 MiB it claims, and every sector took the writes "
                     "(nothing was read back)."});
    }
    {
        VERDICT v = Claim(256 * kMiBytes);
        v.bCapacityChecked = true; // what the part it reached showed is no verdict on the rest
        v.bIncomplete = true;
        // Gives the "after 192.0 MiB of 256.0 MiB" in the text. The put-back case further down
        // sets no such amount, and its line about stopping names none.
        v.nCheckedBytes = 192 * kMiBytes;
        c.push_back({"stopped with nothing found", v, "stopped",
                     "The check was stopped before it was complete, after 192.0 MiB of 256.0 MiB: nothing "
                     "wrong was found so far, and the rest of the card was not checked."});
    }
    {
        VERDICT v = Claim(256 * kMiBytes);
        v.bCapacityChecked = true;
        // Errors without a bad range still rule out "no-errors", even with the capacity checked.
        v.nOtherErrors = 2;
        c.push_back({"errors no range accounts for", v, "errors",
                     "2 errors were seen that no bad range accounts for: the card cannot be called sound."});
    }
    {
        VERDICT v = Claim(256 * kMiBytes);
        // Outranks the stop: with bIncomplete set as well the kind is "errors", not "stopped", and
        // the stop only adds a second line.
        v.bPutBackFailed = true;
        v.bIncomplete = true;
        c.push_back({"put-back failed", v, "errors",
                     "The data saved from the card could not all be put back: it stays in the journal.\n"
                     "The check was stopped before it was complete."});
    }
    {
        VERDICT v = Claim(256 * kMiBytes);
        v.eFake = EFakeKind::Wraparound;
        // 64 MiB / 512 = 131072, the first sector past the real end, which the text names.
        v.nRealBytes = 64 * kMiBytes;
        c.push_back(
            {"wraparound", v, "fake-capacity",
             "The card holds only 64.0 MiB of the 256.0 MiB it claims: data written from sector 131072 on "
             "comes back at sector 0 (wraparound)."});
    }
    {
        // A check stopped after it proved the card fake, before it had narrowed the end.
        VERDICT v = Claim(256 * kMiBytes);
        v.eFake = EFakeKind::Wraparound;
        // With the size open the text must give no sector where the loss begins, and no "holds
        // only".
        v.bRealSizeOpen = true;
        v.bIncomplete = true;
        c.push_back({"wraparound, stopped before the size was measured", v, "fake-capacity",
                     "The card does not hold the 256.0 MiB it claims: data written past its real end comes "
                     "back at lower sectors (wraparound); its real size was not measured.\n"
                     "The check was stopped before it was complete."});
        v.eFake = EFakeKind::Limbo;
        // bRealSizeOpen is still set from the case above, so these 48 MiB are worded as "at
        // least", not as the real size.
        v.nRealBytes = 48 * kMiBytes;
        c.push_back({"limbo, stopped with a lower bound", v, "fake-capacity",
                     "The card does not hold the 256.0 MiB it claims: data written past its real end is "
                     "lost (limbo); it holds at least 48.0 MiB, but its real size was not measured.\n"
                     "The check was stopped before it was complete."});
    }
    {
        // Sector numbers of a card with 4096-byte sectors say so: they are not the usual 512 bytes.
        VERDICT v = Claim(32ull << 30, 4096);
        v.eFake = EFakeKind::Limbo;
        // 4 GiB / 4096 = sector 1048576; counted in 512-byte sectors it would be 8388608.
        v.nRealBytes = 4ull << 30;
        // The arguments are first sector, count and kind: 37500 and 2 give 37500-37501. The range
        // lies below the real end, so it is reported besides the fake capacity.
        v.AddBadSectors(37500, 2, BAD_RANGE::Unreadable);
        c.push_back({"limbo and bad sectors, 4096-byte sectors", v, "fake-capacity-and-bad-sectors",
                     "The card holds only 4.0 GiB of the 32.0 GiB it claims: data written from 4096-byte "
                     "sector 1048576 on is lost (limbo).\n"
                     "4096-byte sectors 37500-37501 cannot be read (unreadable).\n"
                     "The card is fake and has bad sectors besides."});
    }
    {
        VERDICT v = Claim(256 * kMiBytes);
        v.eFake = EFakeKind::Mixed;
        v.nRealBytes = 100 * kMiBytes;
        // Where the data comes back. The plain wraparound case leaves this unset and its text says
        // sector 0.
        v.nAliasedToSector = 8;
        v.AddBadSectors(10, 2, BAD_RANGE::Unreadable);
        c.push_back(
            {"wraparound and limbo, with a bad sector", v, "fake-capacity-and-bad-sectors",
             "The card holds only 100.0 MiB of the 256.0 MiB it claims: data written from sector 204800 on "
             "partly comes back at sector 8 and is partly lost (wraparound and limbo).\n"
             "Sectors 10-11 cannot be read (unreadable).\n"
             "The card is fake and has bad sectors besides."});
    }
    {
        VERDICT v = Claim(64 * kMiBytes);
        // Covers 1002-1003. The next call adds 1000-1001 in front of it, so merging has to work
        // when ranges arrive out of order, giving 1000-1003.
        v.AddBadSectors(1002, 2, BAD_RANGE::WriteFailing);
        v.AddBadSectors(1000, 2, BAD_RANGE::WriteFailing); // touching: merged
        v.AddBadSectors(1001, 1, BAD_RANGE::Unreadable);   // other kind: kept apart
        v.AddBadSectors(5000, 1, BAD_RANGE::Mismatching);
        c.push_back({"bad ranges, merged per kind", v, "bad-sectors",
                     "Sectors 1000-1003 cannot be written (write-failing).\n"
                     "Sector 1001 cannot be read (unreadable).\n"
                     "Sector 5000 does not give back what was written (mismatching)."});
    }
    {
        // A flaky area fails in scattered sectors: more places of one kind than anyone reads
        // through are one line, the few of another kind stay listed.
        VERDICT v = Claim(64 * kMiBytes);
        // Nine places starting at 50000, 50010 and so on to 50080. The five with even n have one
        // sector and the four with odd n have two: 5 + 8 = 13 sectors.
        for (uint64_t n = 0; n < 9; ++n)
            v.AddBadSectors(50000 + 10 * n, 1 + n % 2, BAD_RANGE::Unreadable);
        // Lies inside the span 50000-50080 but is of another kind, so it keeps its own line and
        // isn't counted among the 13.
        v.AddBadSectors(50003, 1, BAD_RANGE::Unstable);
        // Added last but listed first: the lines follow the sector numbers, not the order of the
        // calls.
        v.AddBadSectors(7, 1, BAD_RANGE::Mismatching);
        c.push_back({"many scattered sectors", v, "bad-sectors",
                     "Sector 7 does not give back what was written (mismatching).\n"
                     "Sectors 50000-50080: 13 of them, in 9 places, cannot be read (unreadable).\n"
                     "Sector 50003 failed to read once and read when tried again (unstable)."});
    }
    {
        VERDICT v = Claim(64 * kMiBytes);
        v.bDamaged = true;
        v.nDamagedSector = 77;
        // 5 is EIO on Linux, whose system text is the "Input/output error" in the expected line.
        v.nDamagedErrno = 5;
        c.push_back(
            {"damaged", v, "damaged",
             "The card is damaged: an I/O error at sector 77 (Input/output error) kept the check from going "
             "on."});
    }
    {
        VERDICT v = Claim(64 * kMiBytes);
        v.bVanished = true;
        v.nVanishedSector = 4096;
        // Multiplied before dividing: 3 MiB / 2 = 1572864 bytes, shown as 1.5 MiB.
        v.nVanishedAfterBytes = 3 * kMiBytes / 2;
        // After a card has vanished this reads "could not go on from there" instead of "was
        // stopped before it was complete", since nobody stopped the check. The stopped-storing
        // case below expects the same line.
        v.bIncomplete = true;
        c.push_back(
            {"vanished", v, "vanished",
             "The card stopped responding at sector 4096 after 1.5 MiB (removed, or its controller failed).\n"
             "The check could not go on from there: the rest of the card was not checked."});
    }
    {
        VERDICT v = Claim(256 * kMiBytes);
        v.bStoppedStoring = true;
        v.nStoppedStoringAfterBytes = 100 * kMiBytes;
        v.bIncomplete = true;
        c.push_back({"stopped storing writes", v, "stopped-storing",
                     "The card stopped storing writes after 100.0 MiB were written: nothing written since is "
                     "kept — typical of a worn-out card that went read-only.\n"
                     "The check could not go on from there: the rest of the card was not checked."});
    }
    return c;
}

TEST(Verdict, TextsAndKinds) {
    // The range-for keeps the returned vector alive for the whole loop, so c stays valid.
    for (const TEXT_CASE& c : Cases()) {
        SCOPED_TRACE(c.pszName);
        EXPECT_EQ(VerdictKindName(c.v), c.pszKind);
        EXPECT_EQ(VerdictText(c.v), c.pszText);
    }
}

TEST(Verdict, Json) {
    VERDICT v = Claim(256 * kMiBytes);
    v.eFake = EFakeKind::Wraparound;
    v.nRealBytes = 64 * kMiBytes;
    v.AddBadSectors(3, 1, BAD_RANGE::Unreadable);
    std::string s = VerdictJson(v);
    // rfind with position 0 can match only at the start, so this is a prefix test. It fixes the
    // order of the fields up to "text", whose content is left open.
    EXPECT_EQ(s.rfind("{\"verdict\":\"fake-capacity-and-bad-sectors\",\"claimed_bytes\":268435456,"
                      "\"sector_size\":512,\"complete\":true,\"capacity_checked\":false,\"fake\":"
                      "\"wraparound\",\"real_bytes\":67108864,"
                      "\"real_sectors\":131072,\"aliased_to_sector\":0,"
                      "\"bad_ranges\":[{\"first_sector\":3,\"sectors\":1,\"kind\":\"unreadable\"}],\"text\":",
                      0),
              0u)
        << s;
    EXPECT_NE(s.find("(wraparound).\\u000aSector 3 cannot be read"), std::string::npos) << s;
    // A size that was not measured is given only as what was seen stored, and says so.
    v.bRealSizeOpen = true;
    // Same verdict with the size now open: "real_sectors" and "aliased_to_sector" drop out, as
    // "real_size_measured" is followed directly by "bad_ranges".
    s = VerdictJson(v);
    EXPECT_NE(s.find("\"real_bytes\":67108864,\"real_size_measured\":false,\"bad_ranges\""),
              std::string::npos)
        << s;
}

} // namespace
