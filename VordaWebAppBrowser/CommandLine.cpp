/*
 * Turns the arguments into a start request and supplies the help text. The scan stops at the first
 * help or version switch, passing over the positions that urlSettingPositions reports. When it
 * finds neither, the window is shown.
 */
#include "CommandLine.h"

#include "NavigationPolicy.h"

#include <algorithm>

namespace vorda::browser {

StartRequest startRequest(const QStringList& arguments)
{
    // For "prog -url --help --version" this holds 1 and 2, so "--help" counts as the address and
    // index 3 yields PrintVersion.
    const std::vector<int> url = urlSettingPositions(arguments);
    for (int i = 1; i < arguments.size(); ++i) {
        if (std::find(url.begin(), url.end(), i) != url.end()) {
            continue;
        }
        if (arguments[i] == QLatin1String("--help") || arguments[i] == QLatin1String("-h")) {
            return StartRequest::PrintHelp;
        }
        if (arguments[i] == QLatin1String("--version")) {
            return StartRequest::PrintVersion;
        }
    }
    return StartRequest::ShowWindow;
}

std::string browserUsage()
{
    return "Usage: VordaWebAppBrowser -url ADDRESS\n"
           "       VordaWebAppBrowser -url - < FILE\n"
           "The one-window browser that the print agent VordaClient starts for a page of the\n"
           "print service. It shows ADDRESS and hands every other page to the default browser.\n"
           "It keeps nothing between runs. People do not start it themselves.\n"
           "\n"
           "  -url ADDRESS   the address to show: an http or https address with a host\n"
           "                 (about:blank for anything else)\n"
           "  -url -         read the address, one line, from standard input, so that it\n"
           "                 never shows in the process list\n"
           "  --help         this text\n"
           "  --version      the program's version\n";
}

} // namespace vorda::browser
