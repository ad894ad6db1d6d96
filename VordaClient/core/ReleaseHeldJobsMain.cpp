// vorda-release-held-jobs USER MILLISECONDS: releases USER's print jobs that CUPS holds because
// no agent answered, within MILLISECONDS, and writes what it found to its output
// (encodeReleaseReport). The agent runs it once at its start, so that libcups and the
// libraries it brings stay out of the agent's own memory.
#include "HeldJobRelease.h"

#include <charconv>
#include <cstdio>
#include <string_view>

int main(int argc, char** argv)
{
    using namespace vorda::agent;
    long long milliseconds = 0;
    const std::string_view bound = argc == 3 ? argv[2] : "";
    const auto [end, error] =
        std::from_chars(bound.data(), bound.data() + bound.size(), milliseconds);
    if (argc != 3 || argv[1][0] == '\0' || error != std::errc() ||
        end != bound.data() + bound.size() || milliseconds <= 0) {
        std::fprintf(stderr, "usage: vorda-release-held-jobs USER MILLISECONDS\n");
        return 2;
    }
    const HeldJobReleaseReport report = releaseJobsHeldForAgent(
        argv[1], ReleaseClock::now() + std::chrono::milliseconds(milliseconds));
    const std::string output = encodeReleaseReport(report);
    return std::fwrite(output.data(), 1, output.size(), stdout) == output.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}
