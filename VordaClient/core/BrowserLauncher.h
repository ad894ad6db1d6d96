#pragma once

#include <functional>
#include <string>
#include <vector>

namespace vorda::agent {

struct LaunchResult
{
    bool started = false;
    /// Why the program did not start.
    std::string error;
};

/// Starts a program by its absolute path with the given arguments (argv[0] is the path).
using Launcher =
    std::function<LaunchResult(const std::string& path, const std::vector<std::string>& arguments)>;

/// posix_spawn without a shell; the environment, working folder and standard streams are the
/// caller's. The child is not waited for; a detached thread reaps it so no zombie is left.
LaunchResult spawnDetached(const std::string& path, const std::vector<std::string>& arguments);

} // namespace vorda::agent
