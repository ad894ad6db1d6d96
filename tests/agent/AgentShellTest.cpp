/*
 * Tests the agent's shell: the tray icon and its menu, the preferences window, the notice given
 * when there is no tray, and the endpoint that answers peers. Tests build an AppDelegate through
 * the fixture, which records log lines and opened URLs, call awakeFromNib and mostly let the event
 * loop run until the status item exists. Those that talk to the endpoint also call
 * applicationDidFinishLaunching first. The main at the end supplies the QApplication that all of
 * this runs in.
 */
#include "AgentTestSupport.h"
#include "AppDelegate.h"
#include "QtMainQueue.h"
#include "SessionBus.h"
#include "VordaIcons.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTest>

#include <array>
#include <cstdlib>
#include <functional>

namespace vorda::agent::test {
namespace {

using vorda::test::kWaitMs;

/// The shell with the real Qt queue, a captured log and a captured opener.
class AgentShellTest : public ::testing::Test
{
protected:
    // Socket and lock both go into the fixture's temporary folder, and gtest builds a new fixture
    // for each test.
    AgentOptions options()
    {
        AgentOptions o;
        o.socketDir = m_dir.path().string();
        o.lockDir = m_dir.path().string();
        o.requestPace = std::chrono::milliseconds(0);
        // This program exits with success and does nothing, so no real browser appears if it is
        // started.
        o.browserPath = "/bin/true";
        return o;
    }

    // The prompt factory yields a null pointer, and the opener records the URL and reports success
    // without opening anything. The opener captures the fixture, so the delegate must not outlive
    // it.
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

    // Only the presence of the variable counts, whatever its value. It tells the tests whether the
    // run has a tray host.
    static bool expectTray() { return std::getenv("VORDA_EXPECT_TRAY") != nullptr; }

    TempDir m_dir;
    QtMainQueue m_queue;
    NotificationCenter m_center;
    LogCapture m_log;
    std::vector<QUrl> m_opened;
};

// The menu must exist as soon as awakeFromNib returns, the status item only after the event loop
// has turned. Checking for null before the wait is what pins down that order.
TEST_F(AgentShellTest, TrayIconIsMadeOnceTheEventLoopRuns)
{
    auto delegate = makeDelegate(options());
    delegate->awakeFromNib();
    ASSERT_NE(delegate->statusMenu(), nullptr);
    EXPECT_EQ(delegate->statusItem(), nullptr) << "made before the event loop";
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->statusItem() != nullptr; }, kWaitMs));
    EXPECT_EQ(delegate->statusItem()->contextMenu(), delegate->statusMenu());
    EXPECT_TRUE(delegate->statusItem()->isVisible());
    auto* preferences = delegate->statusMenu()->findChild<QAction*>("preferencesAction");
    ASSERT_NE(preferences, nullptr);
    // findChild searches the object tree, which an action can belong to without being shown in the
    // menu, so its place among the menu's actions is checked separately.
    EXPECT_TRUE(delegate->statusMenu()->actions().contains(preferences));
    EXPECT_NE(delegate->statusMenu()->findChild<QAction*>("quitAction"), nullptr);
}

TEST_F(AgentShellTest, TrayIsGivenTheThemeIconDrawnSharpAtEverySize)
{
    struct Case
    {
        const char* name;
        QStringList themePaths; // where the hicolor theme is looked up
        QString expectedName;   // what a host that takes names receives
    };
    // The search paths are shared by the whole process, so they are kept here and put back after
    // the loop.
    const QStringList savedPaths = QIcon::themeSearchPaths();
    const Case cases[] = {
        // The theme's index comes from the system, the icons from the source tree.
        {"installed in the theme",
         {VORDA_ICON_THEME_DIR, "/usr/share/icons"},
         icons::kTrayIconDarkName},
        {"missing from the theme: the resources", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the delegate is made and looks its icon up, or the case would run
        // with the paths of the one before.
        QIcon::setThemeSearchPaths(c.themePaths);
        auto delegate = makeDelegate(options());
        delegate->awakeFromNib();
        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->statusItem() != nullptr; }, kWaitMs));
        const QIcon given = delegate->statusItem()->icon();
        ASSERT_FALSE(given.isNull());
        // The test's palette is light: the dark glyph.
        EXPECT_EQ(given.name(), c.expectedName);
        for (const int size : {16, 22, 24, 32, 48, 64}) {
            SCOPED_TRACE(size);
            // A small bitmap would come back at its own size: a blur on larger panels.
            EXPECT_EQ(given.pixmap(QSize(size, size)).size(), QSize(size, size));
        }
        // Pixel (8, 8) lies at the middle of the 16 by 16 image. The alpha check has to go with
        // the lightness check: a fully transparent pixel usually reads as black and would pass for
        // a dark glyph.
        const QColor glyph = given.pixmap(QSize(16, 16)).toImage().pixelColor(8, 8);
        EXPECT_EQ(glyph.alpha(), 255);
        EXPECT_LT(glyph.lightness(), 128) << "a dark glyph";

        QPalette dark;
        // Equal channels of 0x20 give a lightness of 32, below the 128 under which trayIcon picks
        // the light glyph.
        dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
        const QIcon forDark = icons::trayIcon(dark);
        // An icon taken from the resources carries no theme name, so the fallback case expects an
        // empty one here too.
        EXPECT_EQ(forDark.name(),
                  c.expectedName.isEmpty() ? QString() : QString(icons::kTrayIconLightName));
        const QColor lightGlyph = forDark.pixmap(QSize(16, 16)).toImage().pixelColor(8, 8);
        EXPECT_EQ(lightGlyph.alpha(), 255);
        EXPECT_GT(lightGlyph.lightness(), 128) << "a light glyph";
        EXPECT_FALSE(icons::applicationIcon().pixmap(QSize(48, 48)).isNull());
    }
    QIcon::setThemeSearchPaths(savedPaths);
}

// Crosses the two ways of opening, menu item and icon click, with a pane given or not. Every case
// opens twice: a given pane goes to the opener both times, while the agent's own window is built
// once and then reused.
TEST_F(AgentShellTest, PreferencesOpenTheAgentsOwnWindowUnlessAPaneIsGiven)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> pane;
        std::function<void(AppDelegate&)> open;
    };
    const auto viaMenu = [](AppDelegate& d) {
        d.statusMenu()->findChild<QAction*>("preferencesAction")->trigger();
    };
    const auto viaClick = [](AppDelegate& d) {
        // Emits the signal Qt sends for a plain click, so these cases need neither a pointer nor a
        // tray host.
        emit d.statusItem()->activated(QSystemTrayIcon::Trigger);
    };
    const Case cases[] = {
        {"menu item, no pane", std::nullopt, viaMenu},
        {"click on the icon, no pane", std::nullopt, viaClick},
        {"menu item, a pane given", "/opt/panes/Client Preferences.prefPane", viaMenu},
        {"click on the icon, a pane given", "/opt/panes/Client Preferences.prefPane", viaClick},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so URLs left from an earlier case would upset the count of
        // 2 below.
        m_opened.clear();
        // A folder per case: each case is a new agent, and the one before may not have
        // let go of its lock in every process yet (a child forked meanwhile holds it until
        // it execs).
        const TempDir caseDir;
        auto o = options();
        o.socketDir = caseDir.path().string();
        o.lockDir = caseDir.path().string();
        o.preferencePane = c.pane;
        auto delegate = makeDelegate(o);
        int made = 0;
        // Stands in for the real window and counts how often one is built.
        delegate->setPreferencesWindowFactory([&] {
            ++made;
            auto window = std::make_unique<QWidget>();
            window->setObjectName("preferencesWindow");
            return window;
        });
        delegate->awakeFromNib();
        const BindResult bound = delegate->applicationDidFinishLaunching();
        ASSERT_TRUE(bound.ok()) << bound.message;
        // Kept to compare addresses later: another pointer after the openings would mean the
        // listener had been replaced.
        const VDBackendListener* listener = delegate->backend();
        ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->statusItem() != nullptr; }, kWaitMs));
        // Taken after launching, so that the lines logged on the way up do not count as a
        // difference.
        const std::vector<std::string> logBefore = m_log.lines();
        c.open(*delegate);
        c.open(*delegate);

        // Nothing else happens: the same listener serves on, and nothing is logged.
        EXPECT_EQ(delegate->backend(), listener);
        EXPECT_EQ(m_log.lines(), logBefore);
        // The unchanged pointer does not show that the listener still answers; a round trip over
        // its socket does.
        Peer peer(delegate->backend()->endpoint());
        peer.send(R"({"messageType":"BrowserLink","jobId":"8"})");
        const auto reply = peer.receive();
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->find("\"jobId\": \"8\""), std::string::npos) << *reply;
        if (c.pane) {
            ASSERT_EQ(m_opened.size(), 2u);
            EXPECT_TRUE(m_opened[0].isLocalFile());
            EXPECT_EQ(m_opened[0].toLocalFile(), "/opt/panes/Client Preferences.prefPane");
            // The space in the path must be percent-encoded in the URL, yet toLocalFile has to
            // give it back as a space.
            EXPECT_EQ(m_opened[0].toEncoded(), "file:///opt/panes/Client%20Preferences.prefPane");
            EXPECT_EQ(made, 0);
        } else {
            EXPECT_TRUE(m_opened.empty());
            EXPECT_EQ(made, 1) << "one window, shown again";
            ASSERT_NE(delegate->preferencesWindow(), nullptr);
            EXPECT_TRUE(delegate->preferencesWindow()->isVisible());

            // Closed, it goes; the next opening builds a fresh one.
            QPointer<QWidget> first = delegate->preferencesWindow();
            first->close();
            EXPECT_EQ(delegate->preferencesWindow(), nullptr);
            ASSERT_TRUE(QTest::qWaitFor([&] { return first.isNull(); }, kWaitMs));
            c.open(*delegate);
            // One build served the first two openings, and this third one adds the second.
            EXPECT_EQ(made, 2);
            ASSERT_NE(delegate->preferencesWindow(), nullptr);
            EXPECT_TRUE(delegate->preferencesWindow()->isVisible());
        }
    }
}

// Right and middle clicks arrive through the same signal as a plain click, with a different
// reason, and must leave the window factory uncalled.
TEST_F(AgentShellTest, OtherClicksOnTheIconOpenNothing)
{
    auto delegate = makeDelegate(options());
    int made = 0;
    delegate->setPreferencesWindowFactory([&] {
        ++made;
        return std::make_unique<QWidget>();
    });
    delegate->awakeFromNib();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->statusItem() != nullptr; }, kWaitMs));
    emit delegate->statusItem()->activated(QSystemTrayIcon::Context);
    emit delegate->statusItem()->activated(QSystemTrayIcon::MiddleClick);
    EXPECT_EQ(made, 0);
}

/// Counts the notifications instead of sending them.
class CountingNotifier : public DesktopNotifier
{
public:
    explicit CountingNotifier(SessionBus& bus) : DesktopNotifier(bus) {}
    void notify(const QString& summary, const QString& body, const QString& icon) override
    {
        sent.push_back({summary, body, icon});
    }
    // One entry per notification, holding summary, body and icon in that order; the test below
    // reads them by index.
    std::vector<std::array<QString, 3>> sent;
};

// The expected outcome depends on the run: with a tray host there is neither log line nor
// notification, without one there is exactly one of each.
TEST_F(AgentShellTest, WithoutATrayOneLogLineAndOneNotification)
{
    SessionBus bus;
    // The delegate receives a bare pointer to this notifier, so it and the bus are declared first:
    // locals are destroyed in reverse order, which lets both outlive the delegate.
    CountingNotifier notifier(bus);
    auto delegate = makeDelegate(options());
    // Set before awakeFromNib, so that it is in place by the time a missing tray is noticed.
    delegate->setDesktopNotifier(&notifier);
    delegate->awakeFromNib();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->statusItem() != nullptr; }, kWaitMs));
    // Leaves time for a repeated log line or notification to turn up, which the exact counts below
    // would then catch.
    QTest::qWait(50);
    if (expectTray()) {
        EXPECT_EQ(m_log.count("No system tray"), 0u);
        EXPECT_TRUE(notifier.sent.empty());
        return;
    }
    EXPECT_EQ(m_log.count("No system tray"), 1u);
    ASSERT_EQ(notifier.sent.size(), 1u);
    EXPECT_EQ(notifier.sent[0][0], AppDelegate::noTraySummary());
    EXPECT_TRUE(notifier.sent[0][1].contains("applications menu"))
        << notifier.sent[0][1].toStdString();
    EXPECT_EQ(notifier.sent[0][2], QString(icons::kApplicationIconName));
}

TEST_F(AgentShellTest, IconIsRegisteredWithATrayHost)
{
    if (!expectTray()) {
        GTEST_SKIP() << "runs under a virtual display with a tray host";
    }
    ASSERT_TRUE(QSystemTrayIcon::isSystemTrayAvailable());
    auto delegate = makeDelegate(options());
    delegate->awakeFromNib();
    ASSERT_TRUE(QTest::qWaitFor([&] { return delegate->statusItem() != nullptr; }, kWaitMs));
    // This tells only that the icon was asked to show itself; it is the geometry check after it
    // that needs a host.
    EXPECT_TRUE(delegate->statusItem()->isVisible());
    // The host embeds the icon's window; only then does the icon get a place on screen.
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return delegate->statusItem()->geometry().isValid(); }, kWaitMs));
    EXPECT_EQ(m_log.count("No system tray"), 0u);
}

// The order in which main calls the two is checked on the real program
// (agent_without_tray.sh), by the order of their log lines.
TEST_F(AgentShellTest, ServesTheEndpointAfterLaunching)
{
    auto delegate = makeDelegate(options());
    delegate->awakeFromNib();
    const BindResult result = delegate->applicationDidFinishLaunching();
    ASSERT_TRUE(result.ok()) << result.message;

    Peer peer(delegate->backend()->endpoint());
    peer.send(R"({"messageType":"BrowserLink","jobId":"7"})");
    const auto reply = peer.receive();
    ASSERT_TRUE(reply);
    // The request has no space after the colon but the expected text does, so a plain echo of the
    // request would not match.
    EXPECT_NE(reply->find("\"jobId\": \"7\""), std::string::npos) << *reply;
}

} // namespace
} // namespace vorda::agent::test

int main(int argc, char** argv)
{
    // Has to exist before any test makes a widget, menu or pixmap, and lives until the last one
    // has run.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
