#pragma once

#include <QStringList>

#include <string>

namespace vorda::browser {

/// What a start of the program asks for.
enum class StartRequest
{
    ShowWindow,
    PrintHelp,
    PrintVersion,
};

/// "--help"/"-h" or "--version" among the arguments (the first one counts); an address given
/// with "-url" is never read as one of them. Anything else shows the window, as before: the
/// program reads no other argument of its own. arguments[0] is the program.
StartRequest startRequest(const QStringList& arguments);

/// The text of --help.
std::string browserUsage();

} // namespace vorda::browser
