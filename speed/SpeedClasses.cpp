/*
 * Turns measured speeds into verdicts on the card classes, and keeps the figures of known cards in
 * a text file. ComputeSequentialWrite and TakeRandomIoFigures fill a SPEED_FIGURES,
 * JudgeSpeedClasses holds it against the rule table, and the verdicts go out as text lines, as
 * JSON or through CompareCardClaims. Throughout, a negative figure means not measured and must not
 * be treated as a slow one. The stored figures are read and rewritten under one mutex, under a
 * name built from the card's registers.
 */
#include "speed/SpeedClasses.h"

#include "common/Files.h"
#include "common/Json.h"
#include "device/CardRegisters.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

const char* const kClassEstimateNote =
    "Estimate from figures measured through this reader, not a certification of the card.";

namespace {

struct CLASS_RULE {
    const char* pszClass;
    double dSeqWrite; // MB/s
    double dReadIops; // 0: not part of the class
    double dWriteIops;
    bool bQueued; // judged with 32 transfers in flight
};

// The row order is the order of the verdicts. The last row asks for 10 MB/s sequential write plus
// 4000 reads and 2000 writes per second, both taken from the queued figures.
constexpr CLASS_RULE kRules[] = {
    {"C2", 2, 0, 0, false},       {"C4", 4, 0, 0, false},   {"C6", 6, 0, 0, false},
    {"C10", 10, 0, 0, false},     {"U1", 10, 0, 0, false},  {"U3", 30, 0, 0, false},
    {"V6", 6, 0, 0, false},       {"V10", 10, 0, 0, false}, {"V30", 30, 0, 0, false},
    {"V60", 60, 0, 0, false},     {"V90", 90, 0, 0, false}, {"A1", 10, 1500, 500, false},
    {"A2", 10, 4000, 2000, true},
};

// std::to_chars ignores the locale, so the decimal sign is a point everywhere: 18.2 with two
// decimals gives "18.20". A number too long for the buffer gives "0".
std::string Fixed(double d, int nDecimals) {
    char sz[64];
    auto r = std::to_chars(sz, sz + sizeof sz, d, std::chars_format::fixed, nDecimals);
    return r.ec == std::errc() ? std::string(sz, r.ptr) : "0";
}

std::string Plain(double d) {
    return Fixed(d, 0);
}

// One figure against its threshold; empty when it meets it.
void Check(CLASS_VERDICT& v, const std::string& strWhat, double dValue, double dNeeded, const char* pszUnit,
           int nDecimals) {
    std::string strPart =
        strWhat + " " + Fixed(dValue, nDecimals) + pszUnit + ", needs " + Plain(dNeeded) + pszUnit;
    if (!v.strMeasured.empty())
        v.strMeasured += "; ";
    // Goes in whether or not the threshold is met, so a verdict shows what it was based on.
    v.strMeasured += strPart;
    // Compares the unrounded value: 29.998 misses 30 although it is printed as 30.00. Only the
    // first shortfall is kept.
    if (dValue < dNeeded && v.strShortfall.empty())
        v.strShortfall =
            strWhat + " " + Fixed(dValue, nDecimals) + pszUnit + " (needs " + Plain(dNeeded) + pszUnit + ")";
}

} // namespace

// Averages times, not speeds, because a slow MiB takes up more of the run. Speeds of 10, 10, 10
// and 2 MiB/s take 0.1 + 0.1 + 0.1 + 0.5 = 0.8 s, so the mean is 4 / 0.8 = 5 MiB/s, or 5.24 MB/s,
// where a plain average would claim 8 MiB/s.
void ComputeSequentialWrite(const double* pWrite, uint32_t nCount, SPEED_FIGURES& out) {
    out.dSeqWriteMean = -1.0;
    out.dSeqWriteMin = -1.0;
    if (!pWrite)
        return;
    constexpr double kMiBToMB = 1048576.0 / 1e6;
    // Seconds per MiB of each measured position, in order.
    std::vector<double> times;
    times.reserve(nCount);
    // Positions at 0.0 are dropped, which also avoids a division by zero. The neighbours of a gap
    // become adjacent in times, so a window may span it.
    for (uint32_t k = 0; k < nCount; ++k)
        if (pWrite[k] > 0.0)
            times.push_back(1.0 / pWrite[k]);
    if (times.empty())
        return;
    double dTotal = 0.0;
    for (double t : times)
        dTotal += t;
    out.dSeqWriteMean = double(times.size()) / dTotal * kMiBToMB;
    constexpr size_t kWindow = 4;
    // The mean is already set; only the minimum stays at -1.0, and JudgeSpeedClasses then calls no
    // class measured.
    if (times.size() < kWindow)
        return;
    double dWindow = times[0] + times[1] + times[2] + times[3];
    double dWorst = dWindow;
    for (size_t k = kWindow; k < times.size(); ++k) {
        // Slides the window by one MiB: the time that enters is added and the one four places back
        // is taken off.
        dWindow += times[k] - times[k - kWindow];
        // The window with the longest time is the one with the lowest speed.
        dWorst = std::max(dWorst, dWindow);
    }
    out.dSeqWriteMin = double(kWindow) / dWorst * kMiBToMB;
}

void TakeRandomIoFigures(const RANDOM_IO_RESULT& r, SPEED_FIGURES& out) {
    out.dReadIopsQ1 = r.dIops[RIO_READ_Q1];
    out.dReadIopsQ32 = r.dIops[RIO_READ_Q32];
    out.dWriteIopsQ1 = r.dIops[RIO_WRITE_Q1];
    out.dWriteIopsQ32 = r.dIops[RIO_WRITE_Q32];
}

std::vector<CLASS_VERDICT> JudgeSpeedClasses(const SPEED_FIGURES& f) {
    std::vector<CLASS_VERDICT> verdicts;
    for (const CLASS_RULE& rule : kRules) {
        CLASS_VERDICT v;
        v.strClass = rule.pszClass;
        const double dRead = rule.bQueued ? f.dReadIopsQ32 : f.dReadIopsQ1;
        const double dWrite = rule.bQueued ? f.dWriteIopsQ32 : f.dWriteIopsQ1;
        // For a class without random figures dReadIops is 0, so the sequential write alone
        // decides. A1 and A2 need all three figures.
        v.bMeasured = f.dSeqWriteMin >= 0.0 && (rule.dReadIops == 0 || (dRead >= 0.0 && dWrite >= 0.0));
        if (f.dSeqWriteMin >= 0.0)
            Check(v, "sequential write", f.dSeqWriteMin, rule.dSeqWrite, " MB/s", 2);
        if (rule.dReadIops > 0) {
            const char* pszDepth = rule.bQueued ? " (QD32)" : " (QD1)";
            // A figure that exists is listed even if another one is missing, so a verdict of not
            // measured can still show part of the data.
            if (dRead >= 0.0)
                Check(v, std::string("random 4 KiB read") + pszDepth, dRead, rule.dReadIops, " IOPS", 0);
            if (dWrite >= 0.0)
                Check(v, std::string("random 4 KiB write") + pszDepth, dWrite, rule.dWriteIops, " IOPS", 0);
        }
        // Must follow the Check calls, which fill strShortfall. It needs bMeasured too, since a
        // missing figure leaves no shortfall.
        v.bMeets = v.bMeasured && v.strShortfall.empty();
        verdicts.push_back(std::move(v));
    }
    return verdicts;
}

std::vector<std::string> FormatClassVerdicts(const std::vector<CLASS_VERDICT>& verdicts) {
    std::vector<std::string> lines;
    for (const CLASS_VERDICT& v : verdicts) {
        std::string s = v.strClass;
        // Pads the name to five characters; the three verdict texts below are 15 characters each,
        // so the figures line up.
        s.resize(5, ' ');
        s += !v.bMeasured ? "not measured   " : v.bMeets ? "meets          " : "does not meet  ";
        s += v.strMeasured;
        lines.push_back(s);
    }
    return lines;
}

std::string ClassVerdictsJson(const std::vector<CLASS_VERDICT>& verdicts) {
    std::string s = "[";
    for (size_t i = 0; i < verdicts.size(); ++i) {
        const CLASS_VERDICT& v = verdicts[i];
        s += (i ? "," : "");
        s += "{\"class\":" + JsonString(v.strClass) + ",\"verdict\":\"" +
             (!v.bMeasured ? "not measured"
              : v.bMeets   ? "meets"
                           : "does not meet") +
             "\",\"figures\":" + JsonString(v.strMeasured) + "}";
    }
    return s + "]";
}

// For A1 and A2 this is only the sequential part, 10 MB/s.
double ClassMinimumWrite(const std::string& strClass) {
    for (const CLASS_RULE& rule : kRules)
        if (strClass == rule.pszClass)
            return rule.dSeqWrite;
    return -1.0;
}

// The pointer refers into the caller's vector and is valid only while that vector lives unchanged.
const CLASS_VERDICT* FindVerdict(const std::vector<CLASS_VERDICT>& verdicts, const std::string& strClass) {
    for (const CLASS_VERDICT& v : verdicts)
        if (v.strClass == strClass)
            return &v;
    return nullptr;
}

std::vector<std::string> CompareCardClaims(const CARD_REGISTERS& regs, const SPEED_FIGURES* pMeasured) {
    std::vector<std::string> lines;
    const std::string strClaims = ClaimedClasses(regs);
    if (strClaims.empty())
        return lines;
    std::vector<std::string> claimed;
    // Splits at single spaces: "C10 U3" gives "C10" from 0 to 3, then "U3" from 4 to 6, and nPos =
    // 7 ends the loop.
    for (size_t nPos = 0; nPos < strClaims.size();) {
        size_t nEnd = strClaims.find(' ', nPos);
        if (nEnd == std::string::npos)
            nEnd = strClaims.size();
        claimed.push_back(strClaims.substr(nPos, nEnd - nPos));
        nPos = nEnd + 1;
    }
    std::string s = "The card claims " + strClaims + "; ";
    if (!pMeasured || pMeasured->dSeqWriteMin < 0.0) {
        lines.push_back(s + "no full sequential write was measured on this card to compare.");
        return lines;
    }
    const std::vector<CLASS_VERDICT> verdicts = JudgeSpeedClasses(*pMeasured);
    s += "measured sequential write " + Fixed(pMeasured->dSeqWriteMin, 2) + " MB/s (slowest 4 MiB): ";
    std::string strBelow;
    for (const std::string& strClass : claimed) {
        const double dNeeded = ClassMinimumWrite(strClass);
        // A class name missing from the table returns -1.0 and is passed over instead of being
        // reported as missed.
        if (dNeeded >= 0.0 && pMeasured->dSeqWriteMin < dNeeded)
            strBelow += (strBelow.empty() ? "" : ", ") + strClass + " (" + Plain(dNeeded) + " MB/s)";
    }
    lines.push_back(s + (strBelow.empty() ? "enough for every claimed class." : "below " + strBelow + "."));
    for (const std::string& strClass : claimed) {
        // The sequential line above covers the other classes; only the A classes also depend on
        // random transfers.
        if (strClass[0] != 'A')
            continue;
        const CLASS_VERDICT* pVerdict = FindVerdict(verdicts, strClass);
        if (!pVerdict)
            continue;
        if (!pVerdict->bMeasured)
            lines.push_back(strClass + ": random 4 KiB transfers were not measured on this card.");
        else if (pVerdict->bMeets)
            lines.push_back(strClass + ": measured " + pVerdict->strMeasured + ": meets it.");
        else
            lines.push_back(strClass + ": measured " + pVerdict->strShortfall + ": does not meet it.");
    }
    return lines;
}

namespace {

// One line per card: its name, then the six figures (-1: not measured), tab-separated.
constexpr const char* kCardSpeedsFile = "card-speeds.txt";
constexpr size_t kMaxCards = 200; // the oldest cards are forgotten beyond this

// Held across load, merge and write, so that two threads storing figures cannot undo each other's
// change.
std::mutex g_figuresMutex;

// "03-SD-SU16G-12345678": the card's name from its identification register, in characters that
// are safe in the file.
std::string CardName(const CARD_REGISTERS& regs) {
    char sz[32];
    std::snprintf(sz, sizeof sz, "%02X-", regs.nMakerId);
    std::string s = sz;
    for (const std::string* p : {&regs.strOem, &regs.strProduct}) {
        // Replaces tabs and line ends among others, which would split the name into extra columns
        // or lines. The cast is needed because std::isalnum is undefined for negative char values.
        for (char c : *p)
            s += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        s += '-';
    }
    std::snprintf(sz, sizeof sz, "%08X", regs.nSerial);
    return s + sz;
}

// The figures in the order of the file's columns.
constexpr double SPEED_FIGURES::*kFigures[] = {&SPEED_FIGURES::dSeqWriteMean, &SPEED_FIGURES::dSeqWriteMin,
                                               &SPEED_FIGURES::dReadIopsQ1,   &SPEED_FIGURES::dWriteIopsQ1,
                                               &SPEED_FIGURES::dReadIopsQ32,  &SPEED_FIGURES::dWriteIopsQ32};

// The stored cards, oldest first.
std::vector<std::pair<std::string, SPEED_FIGURES>> LoadCards(const std::string& strPath) {
    // A file that cannot be opened gives an empty list, as on the first run.
    std::vector<std::pair<std::string, SPEED_FIGURES>> cards;
    std::ifstream in(strPath);
    std::string strLine;
    while (std::getline(in, strLine)) {
        std::istringstream fields(strLine);
        std::string strName;
        SPEED_FIGURES f;
        if (!std::getline(fields, strName, '\t') || strName.empty())
            continue;
        bool bOk = true;
        // Columns are matched by position alone, so a new order in kFigures would misread files
        // already stored. A line with fewer than six numbers is dropped, and is gone from the file
        // after the next rewrite.
        for (auto pFigure : kFigures)
            bOk = bOk && static_cast<bool>(fields >> f.*pFigure);
        if (bOk)
            cards.emplace_back(strName, f);
    }
    return cards;
}

} // namespace

void RememberCardSpeedFigures(const CARD_REGISTERS& regs, const SPEED_FIGURES& figures) {
    if (!regs.bCid)
        return;
    std::lock_guard<std::mutex> lock(g_figuresMutex);
    const std::string strPath = GetCacheFolder() + kCardSpeedsFile;
    auto cards = LoadCards(strPath);
    const std::string strName = CardName(regs);
    SPEED_FIGURES merged = figures;
    auto it = std::find_if(cards.begin(), cards.end(), [&](const auto& c) { return c.first == strName; });
    if (it != cards.end()) {
        // After a run with only random tests, for example, the sequential figures stored earlier
        // are carried over. This has to happen before the old entry is erased.
        for (auto pFigure : kFigures)
            if (merged.*pFigure < 0)
                merged.*pFigure = it->second.*pFigure;
        cards.erase(it);
    }
    // Goes to the end even if the card was known, so the list runs from the least to the most
    // recently stored card and the trim below takes from the front: with 201 cards the first one
    // goes.
    cards.emplace_back(strName, merged);
    if (cards.size() > kMaxCards)
        cards.erase(cards.begin(), cards.end() - kMaxCards);
    std::ostringstream out;
    // The stream's default of 6 significant digits would round the figures a little more.
    out.precision(10);
    for (const auto& [strCard, f] : cards) {
        out << strCard;
        for (auto pFigure : kFigures)
            out << '\t' << f.*pFigure;
        out << '\n';
    }
    ReplaceFileContents(strPath, out.str());
}

// Leaves out unchanged when it returns false.
bool RecallCardSpeedFigures(const CARD_REGISTERS& regs, SPEED_FIGURES& out) {
    if (!regs.bCid)
        return false;
    std::lock_guard<std::mutex> lock(g_figuresMutex);
    const std::string strName = CardName(regs);
    for (const auto& [strCard, f] : LoadCards(GetCacheFolder() + kCardSpeedsFile))
        if (strCard == strName) {
            out = f;
            return true;
        }
    return false;
}
