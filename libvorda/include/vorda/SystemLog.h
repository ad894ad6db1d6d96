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

    /// Where a program's lines go. A CUPS backend's standard error is its status channel to
    /// the scheduler, so a backend keeps its lines to syslog.
    enum class Destination
    {
        SyslogAndStandardError,
        SyslogOnly,
    };

    /// The log of a program (SyslogSystemLog): syslog(3) and, by default, standard error.
    static std::shared_ptr<SystemLog>
    standard(Destination destination = Destination::SyslogAndStandardError);
};

} // namespace vorda
