#include "NavigationPolicy.h"

#include <gtest/gtest.h>

#include <optional>

namespace vorda::browser {
namespace {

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

const PolicyCase kPolicyCases[] = {
    {"main view keeps an http link", Main, "http://127.0.0.1:8080/next", true, Load},
    {"main view keeps an https page", Main, "https://print.example.org/release?job=4", true, Load},
    {"main view keeps an http sub-frame", Main, "http://ads.example.org/frame", false, Load},
    {"main view keeps about:blank", Main, "about:blank", true, Load},
    {"main view keeps a data sub-frame", Main, "data:text/html,hi", false, Load},
    {"main view keeps a file page (the engine guards local files)", Main, "file:///tmp/x.html",
     true, Load},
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

TEST(NavigationPolicy, SchemesCompareAfterParsing)
{
    // QUrl lower-cases the scheme, so case games do not slip past the check.
    EXPECT_TRUE(isSafeToHandOver(QUrl(QStringLiteral("HTTPS://Example.org/"))));
    EXPECT_FALSE(isSafeToHandOver(QUrl(QStringLiteral("FILE:///etc/passwd"))));
}

struct SettingCase
{
    const char* name;
    QStringList arguments;
    std::optional<QString> setting;
    QString address;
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
         {"prog", "-url", "-stylesheet=/etc/hostname"},
         QString("-stylesheet=/etc/hostname"),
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
        EXPECT_EQ(addressFromSetting(urlSetting(c.arguments)), QUrl(c.address));
        EXPECT_EQ(urlSettingPositions(c.arguments), c.positions);
    }
}

} // namespace
} // namespace vorda::browser
