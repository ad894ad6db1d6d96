/*
 * Turns each message for the CUPS scheduler into a single prefixed line on standard error, with
 * every method going through writeLine.
 */
#include "StatusChannel.h"

#include <string>
#include <unistd.h>

namespace vorda::backend {

namespace {

void writeLine(std::string_view prefix, std::string_view message)
{
    std::string line(prefix);
    // The cast keeps UTF-8 text whole: where char is signed, bytes from 0x80 up would compare as
    // negative and turn into blanks.
    for (const char c : message) {
        // One line per message: a line break would start a status line of its own.
        line.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    }
    line.push_back('\n');
    // Unbuffered, so no line is left behind when onTerminate ends the process with _exit; a failed
    // write is ignored.
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

} // namespace

void StandardErrorStatus::info(std::string_view message)
{
    writeLine("INFO: ", message);
}

void StandardErrorStatus::warning(std::string_view message)
{
    writeLine("WARNING: ", message);
}

void StandardErrorStatus::error(std::string_view message)
{
    writeLine("ERROR: ", message);
}

void StandardErrorStatus::debug(std::string_view message)
{
    writeLine("DEBUG: ", message);
}

void StandardErrorStatus::state(std::string_view change)
{
    writeLine("STATE: ", change);
}

void StandardErrorStatus::jobState(std::string_view keyword)
{
    writeLine("JOBSTATE: ", keyword);
}

} // namespace vorda::backend
