#pragma once

#include "speed/RandomIo.h"

#include <cstdint>
#include <string>
#include <vector>

// What a run measured that the card classes are judged on. MB/s count 10^6 bytes, as the
// classes do; a negative figure was not measured.
struct SPEED_FIGURES {
    double dSeqWriteMean = -1.0; // sustained sequential write over the whole card
    double dSeqWriteMin = -1.0;  // the slowest 4 MiB window of that write
    double dReadIopsQ1 = -1.0;   // random 4 KiB transfers per second
    double dWriteIopsQ1 = -1.0;
    double dReadIopsQ32 = -1.0;
    double dWriteIopsQ32 = -1.0;
};

// The sequential write figures of a full range test: per-MiB write speeds (MB/s of 1048576
// bytes, as the range test stores them; 0.0 = not reached). Only positions the run measured
// count; the windows are 4 consecutive measured MiB, each timed as a whole (4 MiB over the sum
// of its four times), so one slow MiB weighs as it does on the card. Fewer than 4 measured
// positions leave the minimum unmeasured.
void ComputeSequentialWrite(const double* pWrite, uint32_t nCount, SPEED_FIGURES& out);
// The four random-transfer figures of a run into out.
void TakeRandomIoFigures(const RANDOM_IO_RESULT& r, SPEED_FIGURES& out);

struct CLASS_VERDICT {
    std::string strClass;     // "C10", "U3", "V30", "A2"
    bool bMeasured = false;   // every figure the class needs was measured
    bool bMeets = false;      // meaningful only when measured
    std::string strMeasured;  // "sequential write 18.20 MB/s, needs 30 MB/s; ..."
    std::string strShortfall; // the first figure below its threshold, e.g. "sequential write 18.20 MB/s
                              // (needs 30 MB/s)"
};

// One verdict per class in the order C2 C4 C6 C10, U1 U3, V6 V10 V30 V60 V90, A1 A2. Speed,
// UHS and video classes need a minimum sequential write of 2/4/6/10, 10/30 and
// 6/10/30/60/90 MB/s; A1 needs 1500 read and 500 write random 4 KiB transfers per second and
// 10 MB/s sustained, A2 4000 and 2000 and 10 MB/s. A1 is judged one transfer at a time (it has
// no command queue), A2 with 32 in flight (it relies on one). The sustained figure is the
// slowest 4 MiB window.
std::vector<CLASS_VERDICT> JudgeSpeedClasses(const SPEED_FIGURES& figures);

// The sentence every front end puts above the verdicts.
extern const char* const kClassEstimateNote;

// The verdicts as text lines (no line ends), e.g. "U3   does not meet  sequential write ...".
std::vector<std::string> FormatClassVerdicts(const std::vector<CLASS_VERDICT>& verdicts);
// The verdicts as a JSON array.
std::string ClassVerdictsJson(const std::vector<CLASS_VERDICT>& verdicts);
// Minimum sequential write a class name needs ("C10", "U3", "V30", "A1"); negative for unknown.
double ClassMinimumWrite(const std::string& strClass);
// The verdict of one class by name, nullptr when absent.
const CLASS_VERDICT* FindVerdict(const std::vector<CLASS_VERDICT>& verdicts, const std::string& strClass);

struct CARD_REGISTERS;

// The classes a card claims set against what was measured, one sentence per line, e.g. "The card
// claims C10 U3 V30 A2; measured sequential write 18.20 MB/s (slowest 4 MiB): below U3 (30
// MB/s), V30 (30 MB/s)". pMeasured null: says that nothing was measured. Empty when the card
// claims no class.
std::vector<std::string> CompareCardClaims(const CARD_REGISTERS& regs, const SPEED_FIGURES* pMeasured);

// The last figures measured on each SD card, so that the report can set them against the card's
// claims, also in a later run of the program (vornik-cli report). Kept in the cache folder under
// the card's own name from its registers (maker, OEM, product, serial), so another card in the
// same slot never shows them. A figure a run did not measure keeps the one measured before.
// Cards without registers are not remembered: the report has no claims to set them against.
// Safe from any thread; false when nothing is known of the card.
void RememberCardSpeedFigures(const CARD_REGISTERS& regs, const SPEED_FIGURES& figures);
bool RecallCardSpeedFigures(const CARD_REGISTERS& regs, SPEED_FIGURES& out);
