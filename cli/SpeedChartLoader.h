#pragma once

#include "speed/PacketResults.h"
#include "speed/SpeedReport.h"
#include "speed/SpeedResult.h"

#include <cstdint>
#include <string>

// Opens the chart module (speed/SpeedChartModule.h) for `speed --html`: first where an install
// puts it relative to this program, then beside this program (the build folder). It stays loaded
// until the process ends, as Qt expects of the libraries it brings in.
class CSpeedChartLoader {
  public:
    // False with Error() saying which files were tried and why none could be used.
    bool Load();
    const std::string& Error() const { return m_strError; }

    // Draws both images of the report strReport for the result, as the window draws them
    // (loading the module if that was not done); false with Error() naming the report when
    // either image was not written.
    bool Draw(const SPEED_REPORT_FILES& files, const SPEED_RESULT& result, const std::string& strReport);

  private:
    void* m_pEntry = nullptr;
    std::string m_strError;
};
