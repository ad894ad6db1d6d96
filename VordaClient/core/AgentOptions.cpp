/*
 * Turns the argument list into an AgentOptionsResult in one pass from left to right, starting from
 * the defaults in AgentOptions and the given browser path. The first wrong argument ends the pass
 * with the error set, and the options then hold only what was read before it, so a caller has to
 * look at the error first. A repeated option overrides its earlier value, except that user names
 * are collected. Nothing is printed here; the usage text is returned as a string.
 */
#include "AgentOptions.h"

#include <charconv>

namespace vorda::agent {

namespace {

bool isAbsolute(const std::string& path)
{
    // The emptiness test comes first because front() on an empty string is undefined; an empty
    // value such as "--socket-dir=" is therefore refused as not absolute.
    return !path.empty() && path.front() == '/';
}

} // namespace

AgentOptionsResult parseAgentOptions(const std::vector<std::string>& arguments,
                                     const std::string& defaultBrowserPath)
{
    AgentOptionsResult result;
    AgentOptions& options = result.options;
    options.browserPath = defaultBrowserPath;
    bool usersGiven = false;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::optional<std::string> inlineValue;
        // Splits at the first '=' only, so the value may hold more of them: "--socket-dir=/a=b"
        // gives "--socket-dir" and "/a=b". Arguments without the leading "--" stay whole.
        if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            inlineValue = name.substr(eq + 1);
            name.resize(eq);
        }
        // Takes the inline value, even an empty one, or else the next argument, whatever it looks
        // like. Taking the next one advances i, so that the loop does not read it again as an
        // option; call this once per option.
        auto value = [&]() -> std::optional<std::string> {
            if (inlineValue) {
                return inlineValue;
            }
            if (i + 1 < arguments.size()) {
                return arguments[++i];
            }
            result.error = name + " needs a value";
            return std::nullopt;
        };
        if (name == "--help" || name == "-h") {
            options.help = true;
        } else if (name == "--version") {
            options.version = true;
        } else if (name == "--request-pace-ms") {
            const auto text = value();
            if (!text) {
                return result;
            }
            long long ms = -1;
            const auto [end, error] =
                std::from_chars(text->data(), text->data() + text->size(), ms);
            // from_chars stops at the first character that is no digit, so "10ms" parses as 10 and
            // is caught only by the end check. An overflowing number sets the error, and "-5"
            // fails the range test.
            if (error != std::errc{} || end != text->data() + text->size() || ms < 0 ||
                ms > 3'600'000) {
                result.error = "--request-pace-ms takes a whole number of milliseconds from 0 "
                               "to 3600000, not \"" +
                               *text + "\"";
                return result;
            }
            options.requestPace = std::chrono::milliseconds(ms);
        } else if (name == "--allow-user") {
            const auto text = value();
            if (!text) {
                return result;
            }
            if (text->empty()) {
                result.error = "--allow-user needs a user name";
                return result;
            }
            // Only the first use drops the default list: "--allow-user ann --allow-user bob"
            // leaves ann and bob, without "lp".
            if (!usersGiven) {
                options.extraUsers.clear();
                usersGiven = true;
            }
            options.extraUsers.push_back(*text);
        } else if (name == "--browser-path" || name == "--socket-dir" ||
                   name == "--preferences-pane") {
            const auto text = value();
            if (!text) {
                return result;
            }
            if (!isAbsolute(*text)) {
                result.error = name + " takes an absolute path, not \"" + *text + "\"";
                return result;
            }
            (name == "--browser-path" ? options.browserPath
             : name == "--socket-dir" ? options.socketDir
                                      : options.preferencePane) = *text;
        } else {
            result.error = "unknown argument \"" + arguments[i] + "\"";
            return result;
        }
    }
    return result;
}

// The defaults and exit codes appear here as plain text, so a change to AgentOptions or
// AgentExitCode has to be repeated here.
std::string agentUsage(const std::string& programName)
{
    return "Usage: " + programName +
           " [options]\n"
           "The per-user print agent: serves the print backend on ipc://DIR/vorda-LOGIN.\n"
           "\n"
           "  --request-pace-ms N     pause after each request, in ms (default 1000)\n"
           "  --allow-user NAME       user whose peers may connect besides the agent's own\n"
           "                          and root; repeatable, replaces the default \"lp\"\n"
           "  --browser-path PATH     absolute path of the browser program\n"
           "  --socket-dir DIR        folder of the endpoint's socket (default /tmp)\n"
           "  --preferences-pane PATH\n"
           "                          what the preferences item opens\n"
           "  --help, --version\n"
           "\n"
           "Exit codes: 0 ended normally; 2 wrong command line; 10 another agent serves\n"
           "the endpoint; 11 something not ours lies at the socket path; 12 the endpoint\n"
           "could not be bound safely.\n";
}

} // namespace vorda::agent
