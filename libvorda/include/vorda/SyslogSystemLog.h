#pragma once

#include "vorda/SystemLog.h"

#include <string>

namespace vorda {

/// Writes each line to syslog(3) at its priority (write(): LOG_NOTICE), under the facility
/// and tag of the program's openlog(3) (without one: LOG_USER and the program's name; the
/// journal picks it up) and, unless switched off, to standard error. Line breaks and other control
/// characters in a line are written as "\n", "\r", "\t" or "\xNN" so that one call stays
/// one line.
class SyslogSystemLog : public SystemLog
{
public:
    explicit SyslogSystemLog(bool alsoStandardError = true) : m_alsoStandardError(alsoStandardError)
    {}

    void write(std::string_view line) override;
    void writeAt(Priority priority, std::string_view line) override;

    /// The syslog(3) priority of a line, without a facility: openlog(3)'s applies.
    static int syslogPriority(Priority priority);

    /// The line as it is written: control characters escaped.
    static std::string oneLine(std::string_view line);

private:
    bool m_alsoStandardError;
};

} // namespace vorda
