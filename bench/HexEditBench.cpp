// Cost of painting the hex view with 4 MiB loaded against the same with 4 KiB loaded. Only the
// rows in view are painted, so the two should cost about the same: the figures printed at the
// end are the ratios (target: at most 1.5).
#include "inspect/CHexEditBase.h"

#include <QApplication>
#include <QImage>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

std::unique_ptr<CHexEditBase> MakeView(uint32_t nBytes) {
    std::vector<uint8_t> data(nBytes);
    for (uint32_t i = 0; i < nBytes; ++i)
        data[i] = static_cast<uint8_t>(i * 37 + (i >> 9));
    auto pView = std::make_unique<CHexEditBase>();
    pView->SetShowAddress(true);
    pView->SetShowAscii(true);
    pView->SetData(data.data(), nBytes);
    pView->resize(760, 560);
    pView->show();
    pView->setFocus();
    // A selection across the rows in view, so its painting is measured too.
    pView->SetSelection(40, 40 + 16 * 20);
    QApplication::processEvents();
    return pView;
}

void BM_PaintPage(benchmark::State& state) {
    auto pView = MakeView(static_cast<uint32_t>(state.range(0)));
    QImage img(pView->viewport()->size(), QImage::Format_RGB32);
    for (auto _ : state) {
        pView->viewport()->render(&img);
        benchmark::DoNotOptimize(img.constBits());
    }
}

void BM_ScrollStep(benchmark::State& state) {
    auto pView = MakeView(static_cast<uint32_t>(state.range(0)));
    QImage img(pView->viewport()->size(), QImage::Format_RGB32);
    const int64_t nMaxTop = 4096 / 16 - pView->GetVisibleRows();
    int64_t nTop = 0;
    for (auto _ : state) {
        nTop = nTop >= nMaxTop ? 0 : nTop + 1;
        pView->SetTopRow(nTop);
        pView->viewport()->render(&img);
        benchmark::DoNotOptimize(img.constBits());
    }
}

BENCHMARK(BM_PaintPage)->Arg(4096)->Arg(4 << 20);
BENCHMARK(BM_ScrollStep)->Arg(4096)->Arg(4 << 20);

// Prints the usual table, then each benchmark's 4 MiB CPU time as a ratio to its 4 KiB CPU time
// (CPU time: the machines that run this are shared, and wall time counts the neighbours).
class CRatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && run.iterations > 0)
                m_times[run.benchmark_name()] = run.GetAdjustedCPUTime();
    }
    void PrintRatios() const {
        for (const char* pszName : {"BM_PaintPage", "BM_ScrollStep"}) {
            auto itSmall = m_times.find(std::string(pszName) + "/4096");
            auto itLarge = m_times.find(std::string(pszName) + "/4194304");
            if (itSmall == m_times.end() || itLarge == m_times.end() || itSmall->second <= 0)
                continue;
            std::printf("%s: 4 MiB / 4 KiB = %.2f CPU time (target <= 1.5)\n", pszName,
                        itLarge->second / itSmall->second);
        }
    }

  private:
    std::map<std::string, double> m_times;
};

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    CRatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
