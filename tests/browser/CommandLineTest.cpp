/*
 * Checks how an argument list is turned into one start request. A table pairs each list with the
 * request it must give, and a single loop runs every row.
 */
#include "CommandLine.h"

#include <gtest/gtest.h>

namespace vorda::browser {
namespace {

struct StartCase
{
    const char* name;
    QStringList arguments;
    StartRequest expected;
};

TEST(BrowserCommandLineTest, HelpAndVersionAreNeverTakenFromTheAddress)
{
    // Element 0 of each list stands for the program's name, so {"--help"} alone still shows the
    // window. The word after -url is an address, so "--help" counts in {"B", "-url", "x",
    // "--help"} but not in {"B", "-url", "--help"}.
    const StartCase cases[] = {
        {"the agent's start shows the window",
         {"B", "-url", "https://print.example.org/"},
         StartRequest::ShowWindow},
        {"no argument shows the window", {"B"}, StartRequest::ShowWindow},
        {"--help prints help", {"B", "--help"}, StartRequest::PrintHelp},
        {"-h prints help", {"B", "-h"}, StartRequest::PrintHelp},
        {"--version prints the version", {"B", "--version"}, StartRequest::PrintVersion},
        {"an address --help is an address", {"B", "-url", "--help"}, StartRequest::ShowWindow},
        {"an address --version is an address",
         {"B", "-url", "--version"},
         StartRequest::ShowWindow},
        {"--help after the pair counts", {"B", "-url", "x", "--help"}, StartRequest::PrintHelp},
        {"the first of the two counts", {"B", "--version", "--help"}, StartRequest::PrintVersion},
        {"the program's own name is not an argument", {"--help"}, StartRequest::ShowWindow},
    };
    for (const StartCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(startRequest(c.arguments), c.expected);
    }
}

} // namespace
} // namespace vorda::browser
