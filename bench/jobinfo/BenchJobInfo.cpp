// The record's read and write of a typical request against a bare nlohmann/json parse and
// pretty dump of the same text. Prints the ratio of the two at the end.
#include "vorda/JobInfo.h"

#include "RatioReporter.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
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

} // namespace

int main(int argc, char** argv)
{
    vorda::bench::RatioReporter reporter;
    if (!vorda::bench::runBenchmarks(argc, argv, reporter))
        return 1;
    // CPU time, because wall time on a shared machine mostly measures the other processes.
    using Time = vorda::bench::RatioReporter::Time;
    const double ours = reporter.timeOf("BM_JobInfo", Time::Cpu);
    const double bare = reporter.timeOf("BM_BareJSON", Time::Cpu);
    if (ours > 0 && bare > 0)
        std::printf("ratio jobinfo/bare: %.2f (aim <= %.1f, CPU time)\n", ours / bare, 1.3);
    return 0;
}
