#pragma once

#include <functional>
#include <string>

namespace vorda::agent {

/// Where the agent's system-log lines go: one call per line. The program writes them to
/// syslog and standard error; tests capture them. May be called from any thread.
using LogSink = std::function<void(const std::string& line)>;

} // namespace vorda::agent
