/*
 * Pins down which addresses may be loaded, handed to another program or dropped, and how the start
 * address is read from the arguments or from a file descriptor. The tests are tables: each row
 * holds an input and its expected result, and SCOPED_TRACE adds the row's name to a failure. The
 * navigation tests turn the text into a QUrl and call one decision function, while the start-up
 * test feeds the same argument list to three functions whose results must agree. The last test
 * drives real pipes, so it also depends on when the write end is closed.
 */
#include "NavigationPolicy.h"
#include "StandardInput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include <unistd.h>

namespace vorda::browser {
namespace {

// Keeps the address as plain characters; the QUrl is built inside the test, so this static table
// creates no Qt object before main() runs.
struct PolicyCase
{
    const char* name;
    NavigationOrigin origin;
    const char* url;
    bool isMainFrame;
    NavigationDecision expected;
};

constexpr auto Main = NavigationOrigin::MainView;
constexpr auto Other = NavigationOrigin::OtherView;
constexpr auto Load = NavigationDecision::Load;
constexpr auto HandOver = NavigationDecision::OpenInDefaultBrowser;
constexpr auto Drop = NavigationDecision::Drop;

// The frame matters for the main view: a data or blob address loads in a sub-frame but is dropped
// at the top, and a mail link is handed over only from the top. For web addresses the scheme alone
// is not enough, since "http:/path-only" parses with a path but no host and must be dropped in
// both views.
const PolicyCase kPolicyCases[] = {
    {"main view keeps an http link", Main, "http://127.0.0.1:8080/next", true, Load},
    {"main view keeps an https page", Main, "https://print.example.org/release?job=4", true, Load},
    {"main view keeps an http sub-frame", Main, "http://ads.example.org/frame", false, Load},
    {"main view keeps about:blank", Main, "about:blank", true, Load},
    {"main view keeps a data sub-frame", Main, "data:text/html,hi", false, Load},
    {"main view keeps a blob sub-frame", Main, "blob:http://127.0.0.1:8080/0f2c", false, Load},
    {"main view keeps an about:srcdoc sub-frame", Main, "about:srcdoc", false, Load},
    {"main view never loads a file page", Main, "file:///tmp/x.html", true, Drop},
    {"main view never loads a file sub-frame", Main, "file:///etc/passwd", false, Drop},
    {"main view never shows a data page at the top", Main, "data:text/html,<b>bank</b>", true,
     Drop},
    {"main view never shows a blob page at the top", Main, "blob:http://127.0.0.1:8080/0f2c", true,
     Drop},
    {"main view drops http without a host", Main, "http:/path-only", true, Drop},
    {"main view hands a mail link over", Main, "mailto:help@example.org", true, HandOver},
    {"main view drops a mail address in a sub-frame", Main, "mailto:help@example.org", false, Drop},
    {"main view drops a custom scheme", Main, "vorda-custom:run?x=1", true, Drop},
    {"main view drops a desktop handler scheme", Main, "ssh://host", true, Drop},
    {"main view drops javascript", Main, "javascript:alert(1)", true, Drop},
    {"main view drops an empty address", Main, "", true, Drop},
    {"other view hands http over", Other, "http://127.0.0.1:8080/opened", true, HandOver},
    {"other view hands https over", Other, "https://example.org/a?b=c#d", true, HandOver},
    {"other view hands mailto over", Other, "mailto:help@example.org?subject=hi", true, HandOver},
    {"other view hands over whatever the frame", Other, "https://example.org/", false, HandOver},
    {"other view drops file", Other, "file:///etc/passwd", true, Drop},
    {"other view drops a custom scheme", Other, "vorda-custom:payload", true, Drop},
    {"other view drops javascript", Other, "javascript:alert(1)", true, Drop},
    {"other view drops data", Other, "data:text/html,<b>x</b>", true, Drop},
    {"other view drops about:blank", Other, "about:blank", true, Drop},
    {"other view drops http without a host", Other, "http:/path-only", true, Drop},
    {"other view drops mailto without a recipient", Other, "mailto:", true, Drop},
    {"other view drops scheme look-alikes", Other, "https-evil://example.org", true, Drop},
    {"other view drops ftp", Other, "ftp://example.org/file", true, Drop},
};

TEST(NavigationPolicy, DecidesByViewSchemeAndFrame)
{
    for (const auto& c : kPolicyCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decideNavigation(c.origin, QUrl(QString::fromUtf8(c.url)), c.isMainFrame),
                  c.expected);
    }
}

// Looks at the address that is passed on, not just at the decision. Mail addresses come back with
// only some of their fields: "?attach=...&subject=s&attachment=..." must shrink to "?subject=s".
TEST(NavigationPolicy, HandsOverOnlyWebAndRebuiltMailAddresses)
{
    const struct
    {
        const char* name;
        const char* url;
        // Holds nullopt when the address must not be handed over at all, otherwise the exact
        // encoded text expected.
        std::optional<const char*> handedOver;
    } cases[] = {
        {"a web address as it is", "https://example.org/a?b=c#d", "https://example.org/a?b=c#d"},
        // QUrl lower-cases the scheme, so case games do not slip past the check.
        {"scheme case does not matter", "HTTPS://Example.org/", "https://example.org/"},
        {"FILE is still file", "FILE:///etc/passwd", std::nullopt},
        {"a plain mail address", "mailto:help@example.org", "mailto:help@example.org"},
        {"mail fields are kept", "mailto:a@example.org?subject=Hi%20there&body=x&cc=b@example.org",
         "mailto:a@example.org?subject=Hi%20there&body=x&cc=b@example.org"},
        {"attachments are dropped",
         "mailto:a@example.org?attach=/home/u/.ssh/id_rsa&subject=s&attachment=/etc/shadow",
         "mailto:a@example.org?subject=s"},
        {"field names are compared without case", "mailto:a@example.org?SUBJECT=s&Attach=/x",
         "mailto:a@example.org?subject=s"},
        {"other fields are dropped", "mailto:a@example.org?in-reply-to=x&bcc=c@example.org",
         "mailto:a@example.org?bcc=c@example.org"},
        {"an encoded & in a value stays inside it", "mailto:a@example.org?body=x%26attach%3D/etc/x",
         "mailto:a@example.org?body=x%26attach%3D%2Fetc%2Fx"},
        {"an encoded ? in the recipient stays inside it", "mailto:a@example.org%3Fattach=/etc/x",
         "mailto:a@example.org%3Fattach%3D%2Fetc%2Fx"},
        {"a fragment is dropped", "mailto:a@example.org#attach=/x", "mailto:a@example.org"},
        {"several recipients", "mailto:a@example.org,b@example.org",
         "mailto:a@example.org,b@example.org"},
        {"mailto without a recipient", "mailto:?attach=/etc/passwd", std::nullopt},
        {"javascript", "javascript:alert(1)", std::nullopt},
        {"a custom scheme", "vorda-custom:x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto address = handOverAddress(QUrl(QString::fromUtf8(c.url)));
        // An ASSERT, because the next step dereferences both optionals: once the two has_value()
        // results are equal, a present address guarantees a present expectation.
        ASSERT_EQ(address.has_value(), c.handedOver.has_value());
        if (address) {
            // The fully encoded form keeps a separator inside a value apart from one between
            // fields: "body=x%26attach%3D%2Fetc%2Fx" is one body field, whereas a bare & would
            // start a second field. The left side is a std::string, so the comparison is by
            // characters and not by pointer.
            EXPECT_EQ(address->toString(QUrl::FullyEncoded).toStdString(), *c.handedOver);
        }
    }
}

TEST(NavigationPolicy, OnlyAUsersClickOpensAWindow)
{
    using enum NewWindowDecision;
    // Inside this test Drop comes from the using enum above, which hides the file-wide constant of
    // the same name. The same address appears with and without a click where the click decides:
    // "about:blank" is held after a click and dropped without one.
    const struct
    {
        const char* name;
        const char* url;
        bool userInitiated;
        NewWindowDecision expected;
    } cases[] = {
        {"a clicked link to a web page", "https://example.org/", true, OpenInDefaultBrowser},
        {"a clicked mail link", "mailto:a@example.org?attach=/x", true, OpenInDefaultBrowser},
        {"a click's empty window waits for its address", "about:blank", true, HoldForAddress},
        {"a click's window with no address at all", "", true, HoldForAddress},
        {"a click's javascript window", "javascript:alert(1)", true, Drop},
        {"a click's file window", "file:///etc/passwd", true, Drop},
        {"a click's data window", "data:text/html,x", true, Drop},
        {"a page's own web window", "https://example.org/", false, Drop},
        {"a page's own mail window", "mailto:a@example.org", false, Drop},
        {"a page's own empty window", "about:blank", false, Drop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decideNewWindow(QUrl(QString::fromUtf8(c.url)), c.userInitiated), c.expected);
    }
}

// One argument list with the results of three functions: the raw setting, the address to open, and
// the places the switch takes up in the list.
struct SettingCase
{
    const char* name;
    QStringList arguments;
    // Has no value when there is no complete pair. An empty string is a different result: the pair
    // was there, but its address was empty.
    std::optional<QString> setting;
    // What is opened in the end; it differs from the setting wherever the setting is missing or
    // not acceptable, and is then about:blank.
    QString address;
    // Indexes into arguments, counting the program's name as 0. Every -url and its value are
    // listed, even when a later pair has no effect: two pairs after "prog" give {1, 2, 3, 4}. A
    // lone -url gives just its own index.
    std::vector<int> positions;
};

TEST(StartupSetting, ReadsOnlyTheUrlPair)
{
    const QString page = QStringLiteral("http://127.0.0.1:1/page?lang=en");
    const QString blank = QStringLiteral("about:blank");
    const SettingCase cases[] = {
        {"the pair gives the address", {"prog", "-url", page}, page, page, {1, 2}},
        {"other arguments are ignored",
         {"prog", "--disable-gpu", "-url", page, "-other", "x"},
         page,
         page,
         {2, 3}},
        {"no arguments", {"prog"}, std::nullopt, blank, {}},
        {"a lone -url gives nothing", {"prog", "-url"}, std::nullopt, blank, {1}},
        {"the first pair counts",
         {"prog", "-url", page, "-url", "http://other/"},
         page,
         page,
         {1, 2, 3, 4}},
        {"--url is not the pair", {"prog", "--url", page}, std::nullopt, blank, {}},
        {"the program name is never the switch", {"-url", page}, std::nullopt, blank, {}},
        {"an empty address opens an empty page", {"prog", "-url", ""}, QString(""), blank, {1, 2}},
        {"a relative address opens an empty page",
         {"prog", "-url", "just some words"},
         QString("just some words"),
         blank,
         {1, 2}},
        {"an address that is an option stays an address",
         {"prog", "-url", "-reverse"},
         QString("-reverse"),
         blank,
         {1, 2}},
        {"a dash asks for standard input", {"prog", "-url", "-"}, QString("-"), blank, {1, 2}},
        {"a local file opens an empty page",
         {"prog", "-url", "file:///etc/passwd"},
         QString("file:///etc/passwd"),
         blank,
         {1, 2}},
        {"a data page opens an empty page",
         {"prog", "-url", "data:text/html,<b>bank</b>"},
         QString("data:text/html,<b>bank</b>"),
         blank,
         {1, 2}},
        {"javascript opens an empty page",
         {"prog", "-url", "javascript:alert(1)"},
         QString("javascript:alert(1)"),
         blank,
         {1, 2}},
        {"http without a host opens an empty page",
         {"prog", "-url", "http:/etc/passwd"},
         QString("http:/etc/passwd"),
         blank,
         {1, 2}},
        {"a broken address opens an empty page",
         {"prog", "-url", "http://[::1"},
         QString("http://[::1"),
         blank,
         {1, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(urlSetting(c.arguments), c.setting);
        // Passes the result of urlSetting() straight on, so a missing setting is covered along
        // with the unusable ones.
        EXPECT_EQ(addressFromSetting(urlSetting(c.arguments)), QUrl(c.address));
        EXPECT_EQ(urlSettingPositions(c.arguments), c.positions);
    }
}

// Each row writes its bytes into a fresh pipe and then reads a line back from it. A line may end
// at a newline or at the end of the input; with neither, the read must give up and return nothing.
TEST(StandardInput, ReadsOneBoundedLine)
{
    using namespace std::chrono_literals;
    // Exactly at the limit. The newline is not counted, so this text plus "\n" is accepted, while
    // one more "a" before the newline is refused.
    const std::string longest(kMaxAddressLineBytes, 'a');
    const struct
    {
        const char* name;
        std::string written;
        // True closes the write end before reading, so the reader meets the end of the input.
        // False keeps it open, as with a writer that is still running.
        bool closeWriter;
        std::optional<QString> line;
    } cases[] = {
        {"a line", "https://a.example/x\n", false, QString("https://a.example/x")},
        {"only the first line", "https://a.example/\nfile:///etc/passwd\n", false,
         QString("https://a.example/")},
        {"a carriage return is no part of it", "https://a.example/\r\n", false,
         QString("https://a.example/")},
        {"the end of the input ends the line", "https://a.example/", true,
         QString("https://a.example/")},
        {"an empty input is an empty line", "", true, QString("")},
        {"UTF-8 text", "https://a.example/gr\xC3\xBC\xC3\x9F\n", false,
         QString::fromUtf8("https://a.example/gr\xC3\xBC\xC3\x9F")},
        {"the longest line", longest + "\n", false, QString::fromStdString(longest)},
        {"one byte too long", longest + "a\n", false, std::nullopt},
        {"too long without an end", std::string(3 * kMaxAddressLineBytes, 'a'), false,
         std::nullopt},
        {"a writer that never writes", "", false, std::nullopt},
        {"a writer that never ends its line", "https://a.example/", false, std::nullopt},
        {"bytes that are not UTF-8", "https://a.example/\xFF\n", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // Everything is written before anyone reads, on the same thread, so the longest row, three
        // times the limit, has to fit into the pipe's buffer; otherwise write() would wait for a
        // reader that never gets its turn.
        ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()),
                  static_cast<ssize_t>(c.written.size()));
        if (c.closeWriter) {
            ::close(fds[1]);
        }
        // A steady clock, so that a change of the system time during the read cannot spoil the
        // measured duration.
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(readLine(fds[0], kMaxAddressLineBytes, 300ms), c.line);
        // Bounded, not blocked: generous for a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
        ::close(fds[0]);
        // The write end must stay open until the read is over. Closed earlier, "a writer that
        // never writes" would look like an empty input and give an empty line instead of nothing.
        // The condition also prevents closing the same descriptor twice.
        if (!c.closeWriter) {
            ::close(fds[1]);
        }
    }
    // An invalid descriptor must give no value, not an empty line, which would mean that input was
    // there and ended.
    EXPECT_EQ(readLine(-1, kMaxAddressLineBytes, 300ms), std::nullopt) << "no input at all";
}

} // namespace
} // namespace vorda::browser
