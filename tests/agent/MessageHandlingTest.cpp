/*
 * Follows a request from its raw bytes to the outcome, with no socket, window or browser involved.
 * The bytes become checked text, the message type selects window steps, and handleRequest()
 * returns a value that holds the reply, an optional log line and an optional browser launch, which
 * the tests compare field by field. Further tests cover who may connect, by the uid in the peer
 * address and the policy made from user names, and how the command line is parsed. The tests share
 * no state, and most tables name the failing row through SCOPED_TRACE.
 */
#include "MessageHandling.h"
#include "AgentOptions.h"
#include "LanguageCode.h"
#include "PeerPolicy.h"

#include <gtest/gtest.h>

namespace vorda::agent {
namespace {

// The order of the steps decides the result: the bytes are cut to 1023, reading stops at the first
// NUL, and only what remains has to be valid UTF-8. So a bad byte after a NUL does no harm, while
// a good character that the cut splits makes the whole text invalid.
TEST(TextFromMessage, CutsReadsAndRejects)
{
    struct Case
    {
        const char* name;
        // A std::string, so that a row can hold NUL bytes. Such rows give the length explicitly,
        // because construction from a bare literal would stop at the first NUL.
        std::string bytes;
        // nullopt means the bytes were rejected; an empty string is a valid, empty text.
        std::optional<std::string> text;
    };
    // The longest text that survives whole. With 1022 letters and a two-byte character, the first
    // byte of the character is number 1023 and stays, the second is number 1024 and is lost.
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

// The type must match to the letter: another case or a trailing space gives no steps at all. The
// vectors are compared in order, so the window has to come before the field or message shown in
// it.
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

// A name shorter than two characters, such as "C", falls back to "en". Every marker in a text is
// replaced, and a marker needs three percent signs on each side.
TEST(LanguageCode, FirstTwoCharactersOrEn)
{
    EXPECT_EQ(languageCode("en_GB"), "en");
    EXPECT_EQ(languageCode("de"), "de");
    EXPECT_EQ(languageCode("C"), "en");
    EXPECT_EQ(languageCode(""), "en");
    EXPECT_EQ(fillInLanguage("a%%%lang%%%b%%%lang%%%", "fr"), "afrbfr");
    // Two markers back to back: the first takes ten characters, and the remaining ten form a
    // complete second marker.
    EXPECT_EQ(fillInLanguage("%%%lang%%%%%%lang%%%", "fr"), "frfr");
    EXPECT_EQ(fillInLanguage("%%lang%%", "fr"), "%%lang%%");
    EXPECT_EQ(fillInLanguage("", "fr"), "");
}

// The locale function is null here, which works because an unknown type never asks for the locale.
// The reply text is filled in even though replyOwed() is false.
TEST(HandleRequest, UnknownTypeIsLoggedAndAnsweredWithTheRecord)
{
    const auto outcome = handleRequest(R"({"messageType":"Nope","jobId":"1"})", nullptr);
    EXPECT_FALSE(outcome.replyOwed());
    EXPECT_EQ(outcome.logLine, "Unknown message: Nope");
    EXPECT_EQ(outcome.reply, outcome.record.serialize());
    EXPECT_FALSE(outcome.launch);
}

// The Login request carries a marker in its link too, so it is the message type, not the marker,
// that decides whether the locale is asked for.
TEST(HandleRequest, LocaleIsAskedOnlyForBrowserLink)
{
    int asked = 0;
    const auto locale = [&] {
        ++asked;
        return std::string("it_IT");
    };
    handleRequest(R"({"messageType":"Login","browserLink":"%%%lang%%%"})", locale);
    EXPECT_EQ(asked, 0);
    const auto outcome = handleRequest(
        R"({"messageType":"BrowserLink","browserLink":"https://w.example/%%%lang%%%"})", locale);
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(outcome.launch, (LaunchRequest{{"-url", "-"}, "https://w.example/it"}));
    // Only the launch gets the filled-in address. The record, and with it the reply, keeps the
    // marker as it was sent.
    EXPECT_EQ(outcome.record.browserLink(), "https://w.example/%%%lang%%%");
}

TEST(BrowserAddress, OnlyHttpAndHttpsWithAHostStartTheBrowser)
{
    struct Case
    {
        const char* address;
        bool web;
        const char* scheme;
    };
    const Case cases[] = {
        {"https://print.example/release?job=4&t=secret", true, "https"},
        {"http://127.0.0.1:8080/", true, "http"},
        {"HTTPS://Print.Example/", true, "https"},
        {"https://user:pw@host.example/", true, "https"},
        {"http://[::1]:631/jobs", true, "http"},
        {"https://host.example", true, "https"},
        {"https://h\xC3\xB6st.example/\xC3\xBC", true, "https"},
        {"file:///etc/passwd", false, "file"},
        {"FILE://localhost/etc/passwd", false, "file"},
        {"data:text/html,<script>alert(1)</script>", false, "data"},
        {"javascript:alert(1)", false, "javascript"},
        {"blob:https://host.example/0f2c", false, "blob"},
        {"ftp://host.example/x", false, "ftp"},
        {"vorda-custom+x.1:payload", false, "vorda-custom+x.1"},
        {"-stylesheet=/etc/hostname", false, ""},
        {"--no-sandbox", false, ""},
        {"print.example/release", false, ""},
        {"//print.example/release", false, ""},
        {"", false, ""},
        {":http://x", false, ""},
        {"1http://x", false, ""},
        {"https:/print.example/", false, "https"},
        {"https:print.example", false, "https"},
        {"https://", false, "https"},
        {"https:///etc/passwd", false, "https"},
        {"https://user@/x", false, "https"},
        {"https://:443/x", false, "https"},
        {"https://[]/x", false, "https"},
        {"https://[::1/x", false, "https"},
        {"https://host.example/a b", false, "https"},
        {"https://host.example/\nfile:///etc/passwd", false, "https"},
        {"https://host.example/\t", false, "https"},
        {"https://host.example/\x7F", false, "https"},
        {"https-evil://host.example/", false, "https-evil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(isWebAddress(c.address), c.web);
        EXPECT_EQ(addressScheme(c.address), c.scheme);
    }
}

// The reply is the same whether or not a browser starts. A missing and an empty address both start
// the browser with "-url" alone; an address that is present but refused starts nothing and is
// logged.
TEST(HandleRequest, BrowserLinkAnswersFirstAndStartsOnlyForWebAddresses)
{
    const auto locale = [] { return std::string("de_DE"); };
    struct Case
    {
        const char* name;
        std::string request;
        // Two levels of optional: an empty `launch` means no browser start, while a LaunchRequest
        // whose second member is empty means a start with nothing on standard input.
        std::optional<LaunchRequest> launch;
        std::optional<std::string> logLine;
    };
    const std::string notWeb =
        "Not starting the browser: the address is not an http or https address with a host ";
    const Case cases[] = {
        {"a web address goes through standard input",
         R"({"messageType":"BrowserLink","jobId":"1","browserLink":"https://w.example/%%%lang%%%?t=s3cret"})",
         LaunchRequest{{"-url", "-"}, "https://w.example/de?t=s3cret"}, std::nullopt},
        {"no address starts -url alone", R"({"messageType":"BrowserLink","jobId":"1"})",
         LaunchRequest{{"-url"}, std::nullopt}, std::nullopt},
        {"a local file starts nothing",
         R"({"messageType":"BrowserLink","browserLink":"file:///home/u/.ssh/id_rsa"})",
         std::nullopt, notWeb + "(scheme: file)"},
        {"an option starts nothing",
         R"({"messageType":"BrowserLink","browserLink":"-stylesheet=/etc/x?t=s3cret"})",
         std::nullopt, notWeb + "(scheme: none)"},
        {"an empty address is no address", R"({"messageType":"BrowserLink","browserLink":""})",
         LaunchRequest{{"-url"}, std::nullopt}, std::nullopt},
        {"the address is checked after the language is filled in",
         R"({"messageType":"BrowserLink","browserLink":"%%%lang%%%://x"})", std::nullopt,
         notWeb + "(scheme: de)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = handleRequest(c.request, locale);
        EXPECT_EQ(outcome.reply, JobInfo::initWithJSON(c.request).serialize());
        EXPECT_EQ(outcome.launch, c.launch);
        EXPECT_EQ(outcome.logLine, c.logLine);
        // An address may carry a token in its query, so a refusal must not copy the address into
        // the log.
        if (outcome.logLine) {
            EXPECT_EQ(outcome.logLine->find("s3cret"), std::string::npos);
        }
    }
}

// The uid is the third field from the right, so colons in the part before it do not shift it:
// "a:b:c:65534:65534:7" gives 65534. A negative number or one too large for a uid gives nullopt
// instead of wrapping round to some other user.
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

// The agent's own uid and root are allowed without being named. A name the system does not know is
// collected in unknownUsers() and does not stop the policy from being made. The system running the
// test must have a user "nobody".
TEST(PeerPolicy, AllowsOwnRootAndNamedUsers)
{
    const auto policy = PeerPolicy::forUsers(4321, {"nobody", "no-such-user-here"});
    EXPECT_TRUE(policy.isAllowed(4321));
    EXPECT_TRUE(policy.isAllowed(0));
    EXPECT_TRUE(policy.isAllowed(*uidOfUser("nobody")));
    EXPECT_FALSE(policy.isAllowed(4322));
    EXPECT_EQ(policy.unknownUsers(), std::vector<std::string>{"no-such-user-here"});
}

// The second argument is the browser path used when the command line gives none. Values may follow
// as the next argument or after "=". The first --allow-user replaces the default "lp", and further
// ones add to the list.
TEST(AgentOptions, ParsesTheCommandLine)
{
    const auto defaults = parseAgentOptions({}, "/usr/libexec/vorda/VordaWebAppBrowser");
    ASSERT_FALSE(defaults.error);
    EXPECT_EQ(defaults.options.requestPace, std::chrono::milliseconds(1000));
    EXPECT_EQ(defaults.options.extraUsers, std::vector<std::string>{"lp"});
    EXPECT_EQ(defaults.options.socketDir, "/tmp");
    EXPECT_EQ(defaults.options.browserPath, "/usr/libexec/vorda/VordaWebAppBrowser");
    EXPECT_EQ(defaults.options.preferencePane, kDefaultPreferencePane);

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

    // Refused are a negative pace, a pace with a unit, a missing value, relative paths, an empty
    // user name and an unknown option. The first row spells out its type because the compiler
    // cannot deduce one from nested braces alone.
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
