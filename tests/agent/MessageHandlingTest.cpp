#include "MessageHandling.h"
#include "AgentOptions.h"
#include "LanguageCode.h"
#include "PeerPolicy.h"

#include <gtest/gtest.h>

namespace vorda::agent {
namespace {

TEST(TextFromMessage, CutsReadsAndRejects)
{
    struct Case
    {
        const char* name;
        std::string bytes;
        std::optional<std::string> text;
    };
    const std::string k1023(1023, 'a');
    const Case cases[] = {
        {"plain", "abc", "abc"},
        {"empty", "", ""},
        {"1023 bytes whole", k1023, k1023},
        {"1024 bytes cut", k1023 + "b", k1023},
        {"cut at the first NUL", std::string("ab\0cd\0", 6), "ab"},
        {"NUL first", std::string("\0abc", 4), ""},
        {"two-byte character", "gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
        {"four-byte character", "\xF0\x9F\x96\xA8", "\xF0\x9F\x96\xA8"},
        {"stray continuation byte", "a\x80", std::nullopt},
        {"overlong slash", "\xC0\xAF", std::nullopt},
        {"surrogate", "\xED\xA0\x80", std::nullopt},
        {"past U+10FFFF", "\xF4\x90\x80\x80", std::nullopt},
        {"truncated sequence", "ab\xE2\x82", std::nullopt},
        // A character split by the 1023-byte cut leaves invalid text.
        {"character split by the cut", std::string(1022, 'a') + "\xC3\xBC", std::nullopt},
        {"invalid bytes after a NUL are not read", std::string("ok\0\xFF", 4), "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textFromMessage(c.bytes), c.text);
    }
}

TEST(WindowSteps, FollowTheTypeExactly)
{
    using enum WindowStep;
    struct Case
    {
        std::optional<std::string> type;
        std::vector<WindowStep> steps;
    };
    const Case cases[] = {
        {"Login", {ShowWindow}},
        {"LoginRetry", {ShowWindow, ShowRetryMessage}},
        {"LoginAndPassword", {ShowWindow, ShowPasswordTextField}},
        {"LoginAndPasswordRetry", {ShowWindow, ShowPasswordTextField, ShowRetryMessage}},
        {"login", {}},
        {"Login ", {}},
        {"BrowserLink", {}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type.value_or("(absent)"));
        EXPECT_EQ(windowSteps(c.type), c.steps);
    }
}

TEST(LanguageCode, FirstTwoCharactersOrEn)
{
    EXPECT_EQ(languageCode("en_GB"), "en");
    EXPECT_EQ(languageCode("de"), "de");
    EXPECT_EQ(languageCode("C"), "en");
    EXPECT_EQ(languageCode(""), "en");
    EXPECT_EQ(fillInLanguage("a%%%lang%%%b%%%lang%%%", "fr"), "afrbfr");
    EXPECT_EQ(fillInLanguage("%%%lang%%%%%%lang%%%", "fr"), "frfr");
    EXPECT_EQ(fillInLanguage("%%lang%%", "fr"), "%%lang%%");
    EXPECT_EQ(fillInLanguage("", "fr"), "");
}

TEST(HandleRequest, UnknownTypeIsLoggedAndAnsweredWithTheRecord)
{
    const auto outcome = handleRequest(R"({"messageType":"Nope","jobId":"1"})", nullptr);
    EXPECT_FALSE(outcome.replyOwed());
    EXPECT_EQ(outcome.logLine, "Unknown message: Nope");
    EXPECT_EQ(outcome.reply, outcome.record.serialize());
    EXPECT_FALSE(outcome.launchArguments);
}

TEST(HandleRequest, LocaleIsAskedOnlyForBrowserLink)
{
    int asked = 0;
    const auto locale = [&] {
        ++asked;
        return std::string("it_IT");
    };
    handleRequest(R"({"messageType":"Login","browserLink":"%%%lang%%%"})", locale);
    EXPECT_EQ(asked, 0);
    const auto outcome =
        handleRequest(R"({"messageType":"BrowserLink","browserLink":"%%%lang%%%"})", locale);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(outcome.launchArguments, (std::vector<std::string>{"-url", "it"}));
    EXPECT_EQ(outcome.record.browserLink(), "%%%lang%%%");
}

TEST(PeerAddress, UidIsReadFromTheRight)
{
    struct Case
    {
        const char* address;
        std::optional<uid_t> uid;
    };
    const Case cases[] = {
        {":1000:1000:4242", 1000},
        {"host:0:0:1", 0},
        {"a:b:c:65534:65534:7", 65534},
        {"::", std::nullopt},
        {":x:1:2", std::nullopt},
        {"1000:1000", std::nullopt},
        {"", std::nullopt},
        {":-1:0:0", std::nullopt},
        {":99999999999999999999:0:0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(PeerPolicy::uidFromPeerAddress(c.address), c.uid);
    }
}

TEST(PeerPolicy, AllowsOwnRootAndNamedUsers)
{
    const auto policy = PeerPolicy::forUsers(4321, {"nobody", "no-such-user-here"});
    EXPECT_TRUE(policy.isAllowed(4321));
    EXPECT_TRUE(policy.isAllowed(0));
    EXPECT_TRUE(policy.isAllowed(*uidOfUser("nobody")));
    EXPECT_FALSE(policy.isAllowed(4322));
    EXPECT_EQ(policy.unknownUsers(), std::vector<std::string>{"no-such-user-here"});
}

TEST(AgentOptions, ParsesTheCommandLine)
{
    const auto defaults = parseAgentOptions({}, "/usr/libexec/vorda/VordaWebAppBrowser");
    ASSERT_FALSE(defaults.error);
    EXPECT_EQ(defaults.options.requestPace, std::chrono::milliseconds(1000));
    EXPECT_EQ(defaults.options.extraUsers, std::vector<std::string>{"lp"});
    EXPECT_EQ(defaults.options.socketDir, "/tmp");
    EXPECT_EQ(defaults.options.browserPath, "/usr/libexec/vorda/VordaWebAppBrowser");
    EXPECT_EQ(defaults.options.preferencePane, std::nullopt) << "the agent's own window";

    const auto given =
        parseAgentOptions({"--request-pace-ms", "0", "--allow-user", "cups", "--allow-user=daemon",
                           "--browser-path", "/bin/true", "--socket-dir=/run/x", "--version"},
                          "/x");
    ASSERT_FALSE(given.error) << *given.error;
    EXPECT_EQ(given.options.requestPace, std::chrono::milliseconds(0));
    EXPECT_EQ(given.options.extraUsers, (std::vector<std::string>{"cups", "daemon"}));
    EXPECT_EQ(given.options.browserPath, "/bin/true");
    EXPECT_EQ(given.options.socketDir, "/run/x");
    EXPECT_TRUE(given.options.version);

    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--request-pace-ms", "-1"},
          {"--request-pace-ms", "1s"},
          {"--request-pace-ms"},
          {"--browser-path", "VordaWebAppBrowser"},
          {"--socket-dir", "tmp"},
          {"--allow-user", ""},
          {"--frobnicate"}}) {
        SCOPED_TRACE(::testing::PrintToString(wrong));
        EXPECT_TRUE(parseAgentOptions(wrong, "/x").error);
    }
}

} // namespace
} // namespace vorda::agent
