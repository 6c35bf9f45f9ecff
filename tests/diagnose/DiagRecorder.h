#pragma once

#include "diagnose/CDiagReceiver.h"

#include <vector>

// Keeps every event a surface test reports, for the tests to look at afterwards.
class CDiagRecorder : public CDiagReceiver {
  public:
    void OnDiagError(TEST_ERROR e) override { errors.push_back(e); }
    void OnDiagFinished() override { ++nFinished; }
    void OnDiagAborted() override { ++nAborted; }
    void OnDiagSummary(const DIAG_SUMMARY& s) override { summaries.push_back(s); }

    std::vector<TEST_ERROR> errors;
    int nFinished = 0;
    int nAborted = 0;
    std::vector<DIAG_SUMMARY> summaries;
};
