#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace vorda::bench {

/// Console output as usual, and the real and CPU time per iteration of each benchmark kept
/// for the ratios a program prints at the end. Benchmarks are named by their function,
/// followed by "/" and their arguments where they have any ("BM_Echo/idle:1").
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    enum class Time
    {
        Real,
        Cpu,
    };

    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs) {
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) {
                name += "/" + run.run_name.args;
            }
            if (run.run_type == Run::RT_Iteration) {
                m_last[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            } else if (run.aggregate_name == "median") {
                m_median[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    /// The median when repetitions were asked for, else the time of the last run; 0 for a
    /// benchmark that did not run.
    double timeOf(const std::string& name, Time which = Time::Real) const
    {
        if (const auto it = m_median.find(name); it != m_median.end()) {
            return it->second.of(which);
        }
        const auto it = m_last.find(name);
        return it == m_last.end() ? 0 : it->second.of(which);
    }

    /// The median over the repetitions; 0 without repetitions.
    double medianOf(const std::string& name, Time which = Time::Real) const
    {
        const auto it = m_median.find(name);
        return it == m_median.end() ? 0 : it->second.of(which);
    }

private:
    struct Times
    {
        double real = 0;
        double cpu = 0;
        double of(Time which) const { return which == Time::Cpu ? cpu : real; }
    };

    std::map<std::string, Times> m_last;
    std::map<std::string, Times> m_median;
};

/// Takes the benchmark flags out of the command line, runs the chosen benchmarks with
/// `reporter` and shuts the library down. False, with nothing run, when a flag is unknown.
inline bool runBenchmarks(int& argc, char** argv, RatioReporter& reporter)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return false;
    }
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return true;
}

} // namespace vorda::bench
