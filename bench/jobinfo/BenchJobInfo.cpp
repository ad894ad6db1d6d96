// The record's read and write of a typical request against a bare nlohmann/json parse and
// pretty dump of the same text. Prints the ratio of the two at the end.
#include "vorda/JobInfo.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <string>

namespace {

// A credential request as the backend sends it, about 300 bytes.
const std::string kRequest = R"({
    "messageType": "LoginAndPasswordRetry",
    "jobId": "1234567",
    "login": "anna.kowalski",
    "password": "",
    "browserLink": "https://print.example.test/web/release?job=1234567&lang=%%%lang%%%&session=0f8e2a9c4b7d41e6a3c5b2d1e9f07a68b3c4d5e6"
})";

void BM_JobInfo(benchmark::State& state)
{
    for (auto _ : state) {
        std::string out = vorda::JobInfo::initWithJSON(kRequest).serialize();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_JobInfo);

void BM_BareJSON(benchmark::State& state)
{
    for (auto _ : state) {
        std::string out = nlohmann::json::parse(kRequest).dump(4);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRequest.size()));
}
BENCHMARK(BM_BareJSON);

// Console output as usual, and the CPU time per iteration of each benchmark kept for the
// ratio (the median when repetitions are asked for). CPU time, because wall time on a shared
// machine mostly measures the other processes.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            const std::string& name = run.run_name.function_name;
            if (run.run_type == Run::RT_Iteration)
                m_last[name] = run.GetAdjustedCPUTime();
            else if (run.aggregate_name == "median")
                m_median[name] = run.GetAdjustedCPUTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void printRatio(const std::string& ours, const std::string& baseline, double aim) const
    {
        const double a = timeOf(ours);
        const double b = timeOf(baseline);
        if (a <= 0 || b <= 0)
            return;
        std::printf("ratio jobinfo/bare: %.2f (aim <= %.1f, CPU time)\n", a / b, aim);
    }

private:
    double timeOf(const std::string& name) const
    {
        if (const auto it = m_median.find(name); it != m_median.end())
            return it->second;
        const auto it = m_last.find(name);
        return it == m_last.end() ? 0 : it->second;
    }

    std::map<std::string, double> m_last;
    std::map<std::string, double> m_median;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    reporter.printRatio("BM_JobInfo", "BM_BareJSON", 1.3);
    return 0;
}
