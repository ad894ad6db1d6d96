#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorda::agent {

/// The agent's command line.
struct AgentOptions
{
    bool help = false;
    bool version = false;
    std::chrono::milliseconds requestPace{1000};
    /// Users besides the agent's own and root allowed on the endpoint; --allow-user
    /// replaces the default list.
    std::vector<std::string> extraUsers{"lp"};
    std::string browserPath;
    std::string socketDir = "/tmp";
    /// Private folder of the agent's lock; main() sets it from the environment
    /// (runtimeDirFor).
    std::string lockDir;
    /// What the preferences item opens instead of the agent's own window.
    std::optional<std::string> preferencePane;
};

struct AgentOptionsResult
{
    AgentOptions options;
    /// Set when the command line is wrong.
    std::optional<std::string> error;
};

/// Reads the arguments after the program name. `defaultBrowserPath` is the built-in path.
AgentOptionsResult parseAgentOptions(const std::vector<std::string>& arguments,
                                     const std::string& defaultBrowserPath);

/// The --help text.
std::string agentUsage(const std::string& programName);

/// Exit codes of the agent.
enum AgentExitCode
{
    kExitOk = 0,
    kExitUsage = 2,
    kExitSecondAgent = 10,
    kExitPathOccupied = 11,
    kExitBindFailed = 12,
};

} // namespace vorda::agent
