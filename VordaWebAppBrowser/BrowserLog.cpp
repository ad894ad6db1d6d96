/*
 * Writes one prefixed line to standard error and flushes it immediately.
 */
#include "BrowserLog.h"

#include <cstdio>

namespace vorda::browser {

void logLine(const QString& line)
{
    std::fprintf(stderr, "VordaWebAppBrowser: %s\n", qUtf8Printable(line));
    std::fflush(stderr);
}

} // namespace vorda::browser
