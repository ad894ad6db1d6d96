#pragma once

#include <QString>

namespace vorda::browser {

/// One line on standard error, prefixed with the program's name. Never give it a whole
/// address: one may carry a session token.
void logLine(const QString& line);

} // namespace vorda::browser
