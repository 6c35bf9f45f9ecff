#pragma once

// A speed result as a run leaves it, for the tests of what the window and the report show.

#include "speed/SpeedResult.h"
#include "speed/SpeedTest.h"

#include <cmath>

// What a run on a 2 GiB card with a class estimate leaves: every figure measured, a slow stretch,
// a card that claims more than it did.
inline SPEED_RESULT SampleSpeedResult() {
    SPEED_RESULT r;
    r.strDrive = "/dev/sdz";
    r.bDirect = true;
    for (int i = 0; i < PACKET_COUNT; ++i) {
        r.packets.dRead[i] = 9.0 * (i + 1);
        r.packets.dWrite[i] = 4.0 * (i + 1);
    }
    r.nMediumMiB = 2048;
    for (int k = 0; k < 2047; ++k) {
        r.rangeRead.push_back(88.0 + 4.0 * std::sin(k / 50.0));
        r.rangeWrite.push_back(k >= 600 && k < 640 ? 3.0 : 21.0 + 2.0 * std::cos(k / 70.0));
    }
    r.bHaveRange = ComputeSpeedStatistics(r.rangeRead.data(), r.rangeWrite.data(), 2047, r.stats);
    r.bRandomIo = r.bClasses = true;
    const double iops[RIO_TEST_COUNT] = {1650.0, 4210.0, 480.0, 1890.0};
    for (int t = 0; t < RIO_TEST_COUNT; ++t)
        r.randomIo.dIops[t] = iops[t];
    ComputeSequentialWrite(r.rangeWrite.data(), 2047, r.figures);
    TakeRandomIoFigures(r.randomIo, r.figures);
    r.verdicts = JudgeSpeedClasses(r.figures);
    r.strCardClaims = "C10 U3 V30 A2";
    r.claimLines = {
        "The card claims C10 U3 V30 A2; measured sequential write 3.10 MB/s (slowest 4 MiB): below "
        "C10 (10 MB/s), U3 (30 MB/s), V30 (30 MB/s)"};
    return r;
}
