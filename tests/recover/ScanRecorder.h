#pragma once

#include "recover/CScanReceiver.h"
#include "recover/JpegScan.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// Records a scan's events in order, with the percentage the scan had published at each find.
// Each recorder comes with the control of its scan: pass Control() to ScanThreadProc.
class CScanRecorder : public CScanReceiver {
  public:
    void OnImageFound(FoundImage image) override {
        m_percents.push_back(m_pControl->Progress().nPercent);
        m_found.push_back(std::move(image));
        m_events.push_back("found");
        if (m_fnOnFound)
            m_fnOnFound(m_found.size(), *m_pControl);
    }
    void OnImageChecked(const FIND_CHECK& check) override {
        m_events.push_back("checked");
        if (check.nFind >= 0 && size_t(check.nFind) < m_found.size())
            m_found[size_t(check.nFind)].ApplyCheck(check);
        ++m_nChecks;
    }
    void OnScanFinished() override { m_events.push_back("finished"); }
    void OnScanAborted() override { m_events.push_back("aborted"); }

    CRunControl& Control() { return *m_pControl; }

    std::function<void(size_t nFound, CRunControl& control)> m_fnOnFound; // runs on the scan's thread
    std::vector<FoundImage> m_found;
    std::vector<int> m_percents;
    std::vector<std::string> m_events;
    size_t m_nChecks = 0;
    std::shared_ptr<CRunControl> m_pControl = std::make_shared<CRunControl>();
    // "finished" or "aborted" when exactly one of them came, and last.
    std::string Ending() const {
        int nEnds = 0;
        for (const auto& e : m_events)
            nEnds += e != "found" && e != "checked";
        return nEnds == 1 && !m_events.empty() && m_events.back() != "found" && m_events.back() != "checked"
                   ? m_events.back()
                   : "bad ending";
    }
};
