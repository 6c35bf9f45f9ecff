#pragma once

#include "recover/CScanReceiver.h"
#include "recover/JpegScan.h"

#include <functional>
#include <string>
#include <vector>

// Records a scan's events in order, with the percentage the scan had published at each find.
class CScanRecorder : public CScanReceiver {
  public:
    void OnImageFound(FoundImage image) override {
        m_percents.push_back(g_nScanPercent);
        m_found.push_back(std::move(image));
        m_events.push_back("found");
        if (m_fnOnFound)
            m_fnOnFound(m_found.size());
    }
    void OnScanFinished() override { m_events.push_back("finished"); }
    void OnScanAborted() override { m_events.push_back("aborted"); }

    std::function<void(size_t nFound)> m_fnOnFound; // runs on the scan's thread
    std::vector<FoundImage> m_found;
    std::vector<int> m_percents;
    std::vector<std::string> m_events;
    // "finished" or "aborted" when exactly one of them came, and last.
    std::string Ending() const {
        int nEnds = 0;
        for (const auto& e : m_events)
            nEnds += e != "found";
        return nEnds == 1 && !m_events.empty() && m_events.back() != "found" ? m_events.back() : "bad ending";
    }
};
