/*
 * Sends log lines to syslog and, if so constructed, to standard error as well. write hands its
 * line to writeAt at Notice priority. writeAt has oneLine escape the control bytes first, so that
 * one call gives one line in both places, and syslogPriority translate the priority.
 */
#include "vorda/SyslogSystemLog.h"

#include <cstdio>
#include <syslog.h>
#include <unistd.h>

namespace vorda {

std::shared_ptr<SystemLog> SystemLog::standard(Destination destination)
{
    return std::make_shared<SyslogSystemLog>(destination == Destination::SyslogAndStandardError);
}

std::string SyslogSystemLog::oneLine(std::string_view line)
{
    std::string out;
    out.reserve(line.size());
    for (const char c : line) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable. The unsigned cast
        // matters here: as a signed char they would compare as negative.
        if (byte >= 0x20 && byte != 0x7f) {
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\x";
            // High half first: byte 0x1b becomes \x1b.
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 0xf]);
        }
    }
    return out;
}

int SyslogSystemLog::syslogPriority(Priority priority)
{
    switch (priority) {
    case Priority::Error:
        return LOG_ERR;
    case Priority::Warning:
        return LOG_WARNING;
    case Priority::Notice:
        return LOG_NOTICE;
    case Priority::Info:
        return LOG_INFO;
    case Priority::Debug:
        return LOG_DEBUG;
    }
    // Reached by a value that no case names.
    return LOG_NOTICE;
}

void SyslogSystemLog::write(std::string_view line)
{
    writeAt(Priority::Notice, line);
}

void SyslogSystemLog::writeAt(Priority priority, std::string_view line)
{
    const std::string text = oneLine(line);
    ::syslog(syslogPriority(priority), "%s", text.c_str());
    if (m_alsoStandardError) {
        // One write call, so lines of several threads do not interleave.
        const std::string withBreak = text + "\n";
        [[maybe_unused]] const ssize_t n =
            ::write(STDERR_FILENO, withBreak.data(), withBreak.size());
    }
}

} // namespace vorda
