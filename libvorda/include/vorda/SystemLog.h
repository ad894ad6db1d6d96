#pragma once

#include <memory>
#include <string_view>

namespace vorda {

/// The system log: free-text diagnostic lines with no levels, one line per call.
/// Implementations must be safe to call from several threads at once.
class SystemLog
{
public:
    virtual ~SystemLog() = default;

    /// Writes one line. Line breaks inside it must not split it into several lines.
    virtual void write(std::string_view line) = 0;

    /// The log of a program: syslog(3) and standard error (SyslogSystemLog).
    static std::shared_ptr<SystemLog> standard();
};

} // namespace vorda
