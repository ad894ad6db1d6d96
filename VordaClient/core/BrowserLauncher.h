#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vorda::agent {

struct LaunchResult
{
    bool started = false;
    /// Why the program did not start.
    std::string error;
};

/// What to start a program with.
struct LaunchRequest
{
    std::vector<std::string> arguments;
    /// One line the child reads on its standard input (a pipe closed after it), so that it
    /// never shows in the child's command line; absent: the child keeps the caller's input.
    std::optional<std::string> standardInput;

    bool operator==(const LaunchRequest&) const = default;
};

/// At most this many bytes go through a child's standard input: a pipe holds them whole, so
/// writing never waits for the child.
inline constexpr std::size_t kMaxStandardInputBytes = 4095;

/// Starts a program by its absolute path (argv[0] is the path).
using Launcher = std::function<LaunchResult(const std::string& path, const LaunchRequest& request)>;

/// posix_spawn without a shell; the environment and working folder are the caller's, and so
/// are the standard streams except for a given standard input. The child starts with no
/// signal blocked and every signal at its default action, whatever the calling thread has.
/// It is not waited for; a detached thread reaps it so no zombie is left.
LaunchResult spawnDetached(const std::string& path, const LaunchRequest& request);

} // namespace vorda::agent
