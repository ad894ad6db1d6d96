// vorda-release-held-jobs USER MILLISECONDS: releases USER's print jobs that CUPS holds because
// no agent answered, within MILLISECONDS, and writes what it found to its output
// (encodeReleaseReport). The agent runs it once at its start, so that libcups and the
// libraries it brings stay out of the agent's own memory.
// vorda-release-held-jobs --check-job USER JOB MILLISECONDS: whether JOB is USER's and a vorda
// queue prints it now (encodeJobCheck), before a window opens for a request of another peer.
#include "HeldJobRelease.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

std::optional<long long> milliseconds(std::string_view bound)
{
    long long value = 0;
    const auto [end, error] = std::from_chars(bound.data(), bound.data() + bound.size(), value);
    if (error != std::errc() || end != bound.data() + bound.size() || value <= 0) {
        return std::nullopt;
    }
    return value;
}

int write(const std::string& output)
{
    return std::fwrite(output.data(), 1, output.size(), stdout) == output.size() &&
                   std::fflush(stdout) == 0
               ? 0
               : 1;
}

} // namespace

int main(int argc, char** argv)
{
    using namespace vorda::agent;
    if (argc == 5 && std::string_view(argv[1]) == "--check-job" && argv[2][0] != '\0') {
        if (const auto bound = milliseconds(argv[4])) {
            return write(encodeJobCheck(foreignRequestRefusal(
                argv[2], argv[3], ReleaseClock::now() + std::chrono::milliseconds(*bound))));
        }
    }
    const auto bound = argc == 3 ? milliseconds(argv[2]) : std::nullopt;
    if (argc != 3 || argv[1][0] == '\0' || argv[1][0] == '-' || !bound) {
        std::fprintf(stderr, "usage: vorda-release-held-jobs USER MILLISECONDS\n"
                             "       vorda-release-held-jobs --check-job USER JOB MILLISECONDS\n");
        return 2;
    }
    return write(encodeReleaseReport(
        releaseJobsHeldForAgent(argv[1], ReleaseClock::now() + std::chrono::milliseconds(*bound))));
}
