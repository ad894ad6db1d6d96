#pragma once

#include "vorda/SystemLog.h"

#include <string>

namespace vorda {

/// Writes each line to syslog(3) (facility LOG_USER, priority LOG_NOTICE; the journal picks
/// it up) and, unless switched off, to standard error. Line breaks and other control
/// characters in a line are written as "\n", "\r", "\t" or "\xNN" so that one call stays
/// one line.
class SyslogSystemLog : public SystemLog
{
public:
    explicit SyslogSystemLog(bool alsoStandardError = true) : m_alsoStandardError(alsoStandardError)
    {}

    void write(std::string_view line) override;

    /// The line as it is written: control characters escaped.
    static std::string oneLine(std::string_view line);

private:
    bool m_alsoStandardError;
};

} // namespace vorda
