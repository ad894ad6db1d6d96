#include "AgentTestSupport.h"
#include "AppDelegate.h"
#include "QtMainQueue.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include <cstdlib>

namespace vorda::agent::test {
namespace {

/// The shell with the real Qt queue, a captured log and a captured opener.
class AgentShellTest : public ::testing::Test
{
protected:
    AgentOptions options()
    {
        AgentOptions o;
        o.socketDir = m_dir.path().string();
        o.lockDir = m_dir.path().string();
        o.requestPace = std::chrono::milliseconds(0);
        o.browserPath = "/bin/true";
        return o;
    }

    std::unique_ptr<AppDelegate> makeDelegate(AgentOptions o)
    {
        return std::make_unique<AppDelegate>(
            std::move(o), m_queue, m_center, [] { return std::unique_ptr<CredentialPrompt>(); },
            m_log.sink(),
            [this](const QUrl& url) {
                m_opened.push_back(url);
                return true;
            });
    }

    static bool expectTray() { return std::getenv("VORDA_EXPECT_TRAY") != nullptr; }

    TempDir m_dir;
    QtMainQueue m_queue;
    NotificationCenter m_center;
    LogCapture m_log;
    std::vector<QUrl> m_opened;
};

TEST_F(AgentShellTest, MenuOpensThePreferencePaneByItsFileAddress)
{
    auto o = options();
    o.preferencePane = "/opt/panes/Client Preferences.prefPane";
    auto delegate = makeDelegate(o);
    delegate->awakeFromNib();
    const BindResult bound = delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(bound.ok()) << bound.message;
    const VDBackendListener* listener = delegate->backend();
    const std::vector<std::string> logBefore = m_log.lines();
    ASSERT_NE(delegate->statusMenu(), nullptr);
    EXPECT_EQ(delegate->statusItem()->contextMenu(), delegate->statusMenu());

    auto* preferences = delegate->statusMenu()->findChild<QAction*>("preferencesAction");
    ASSERT_NE(preferences, nullptr);
    EXPECT_TRUE(delegate->statusMenu()->actions().contains(preferences));
    EXPECT_NE(delegate->statusMenu()->findChild<QAction*>("quitAction"), nullptr);

    preferences->trigger();
    ASSERT_EQ(m_opened.size(), 1u);
    EXPECT_TRUE(m_opened[0].isLocalFile());
    EXPECT_EQ(m_opened[0].toLocalFile(), "/opt/panes/Client Preferences.prefPane");
    EXPECT_EQ(m_opened[0].toEncoded(), "file:///opt/panes/Client%20Preferences.prefPane");

    // The menu does nothing else: the same listener serves on, and nothing is logged.
    EXPECT_EQ(delegate->backend(), listener);
    EXPECT_EQ(m_log.lines(), logBefore);
    Peer peer(delegate->backend()->endpoint());
    peer.send(R"({"messageType":"BrowserLink","jobId":"8"})");
    const auto reply = peer.receive();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("\"jobId\": \"8\""), std::string::npos) << *reply;
}

TEST_F(AgentShellTest, DefaultPaneIsTheFixedPath)
{
    auto delegate = makeDelegate(options());
    delegate->awakeFromNib();
    delegate->preferencesMenuItemClicked();
    ASSERT_EQ(m_opened.size(), 1u);
    EXPECT_EQ(m_opened[0], QUrl("file:///Library/PreferencePanes/ClientPreferences.prefPane"));
}

TEST_F(AgentShellTest, IconIsShownAt16By16)
{
    auto delegate = makeDelegate(options());
    delegate->awakeFromNib();
    ASSERT_FALSE(delegate->statusImage().isNull());
    EXPECT_EQ(delegate->statusImage().availableSizes(), QList<QSize>{QSize(16, 16)});
}

TEST_F(AgentShellTest, IconIsRegisteredWithATrayHost)
{
    if (!expectTray()) {
        GTEST_SKIP() << "runs under a virtual display with a tray host";
    }
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    auto delegate = makeDelegate(options());
    delegate->awakeFromNib();
    EXPECT_TRUE(delegate->statusItem()->isVisible());
    // The host embeds the icon's window; only then does the icon get a place on screen.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return delegate->statusItem()->geometry().isValid(); }, 5000));
    EXPECT_EQ(m_log.count("No system tray"), 0u);
}

// The order in which main calls the two is checked on the real program
// (agent_without_tray.sh), by the order of their log lines.
TEST_F(AgentShellTest, ServesTheEndpointAfterLaunching)
{
    auto delegate = makeDelegate(options());
    delegate->awakeFromNib();
    if (!expectTray()) {
        EXPECT_EQ(m_log.count("No system tray"), 1u);
    }
    const BindResult result = delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(result.ok()) << result.message;

    Peer peer(delegate->backend()->endpoint());
    peer.send(R"({"messageType":"BrowserLink","jobId":"7"})");
    const auto reply = peer.receive();
    ASSERT_TRUE(reply);
    EXPECT_NE(reply->find("\"jobId\": \"7\""), std::string::npos) << *reply;
}

} // namespace
} // namespace vorda::agent::test

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
