#pragma once

#include <memory>
#include <string_view>

namespace vorda {

/// The system log: free-text diagnostic lines, one line per call, each with a priority.
/// Implementations must be safe to call from several threads at once.
class SystemLog
{
public:
    virtual ~SystemLog() = default;

    /// How much a line matters, as syslog(3) ranks it.
    enum class Priority
    {
        Error,   ///< something failed
        Warning, ///< a job waits or is held
        Notice,  ///< the default of write(line)
        Info,    ///< progress
        Debug,   ///< details only someone looking for a fault needs
    };

    /// Writes one line at Notice. Line breaks inside it must not split it into several lines.
    virtual void write(std::string_view line) = 0;

    /// Writes one line at the given priority. A log without levels keeps the line as write()
    /// does, so it needs to override only write().
    virtual void writeAt(Priority priority, std::string_view line)
    {
        static_cast<void>(priority);
        write(line);
    }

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
