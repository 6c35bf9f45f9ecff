#pragma once

#include "check/CardCheck.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

// The certificate of a checked card: what the check established, as facts (a label and a
// value each) in a fixed order, and a SHA-256 of those facts so that a changed copy can be told.
// The facts' text is "label: value" lines ending in LF, exactly as the HTML shows them in its
// <pre id="facts"> block; the hash is of that text in UTF-8 (`sha256sum` of the block's text
// gives the same). The PDF is drawn from the same HTML by the certificate module
// (CertificatePdf.h), so both files carry the same facts and hash.
//
// The facts: card identity (maker, model, firmware, serial, and the CID fields where the card's
// registers are visible), claimed and verified capacity, bad and unstable ranges, slow regions,
// the measured speeds against the classes the card claims, the verdict, when it was checked (UTC)
// and the Vornik version. Only what a run measured is stated; what none did says so.

struct CERTIFICATE {
    std::vector<std::pair<std::string, std::string>> facts;
    std::string strFactsText; // "label: value\n" per fact
    std::string strSha256;    // of strFactsText, 64 lowercase hex digits
};

CERTIFICATE BuildCertificate(const CARD_CHECK_RESULT& r, const std::string& strVersion);
// What this run of the program measured on the card now in a disk, as a check result for its
// certificate (the window's "Save certificate..."), from check/SessionResults.h: the verdict of
// its last surface test (bad and unstable ranges, slow regions), the capacity its last probe or
// ADDRESS surface test established, the figures and class judgements of its last speed run, and
// the card's identity and registers. Stopped and failed runs count as what they are. False when
// nothing was measured on this card since the program started.
bool SessionCheckResult(const std::string& strDrive, CARD_CHECK_RESULT& out);
// The certificate as a self-contained HTML page (UTF-8, no outside files).
std::string CertificateHtml(const CERTIFICATE& c);
// SHA-256 of bytes, as 64 lowercase hex digits.
std::string Sha256Hex(const std::string& strBytes);
