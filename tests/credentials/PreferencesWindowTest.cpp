// The agent's preferences window, offscreen, against the real keyring of a private session and
// settings files written by vorda-config.
#include "PreferencesWindow.h"
#include "KeyringTestSupport.h"
#include "SecretServicePasswordStore.h"

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace vorda::agent {
namespace {

// Opens the preferences window offscreen and compares its labels with what the keyring and a
// settings folder hold. Each test starts with a cleared keyring and a temporary folder of its own.
// vordaConfig() writes into that folder through the command line tool, and makeWindow() gives the
// same folder and m_store to a window that it shows at once, so the tests prepare settings before
// calling it. Labels and buttons are looked up by object name, which makes those names part of
// what is tested.
class PreferencesWindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::clearKeyring();
        // mkdtemp() fills in the X characters in place, so it needs a writable string. If it
        // fails, ASSERT_NE returns with m_dir still empty and gtest skips the test body.
        std::string dir = std::filesystem::temp_directory_path() / "vorda-prefs-XXXXXX";
        ASSERT_NE(mkdtemp(dir.data()), nullptr);
        m_dir = dir;
    }
    void TearDown() override
    {
        test::clearKeyring();
        std::filesystem::remove_all(m_dir);
    }

    // The caller owns the window. As a local of the test body it is destroyed before TearDown()
    // removes the folder and before m_store goes away.
    std::unique_ptr<PreferencesWindow> makeWindow()
    {
        PreferencesInfo info;
        info.endpoint = "ipc:///tmp/vorda-tester";
        info.allowedUsers = {"lp", "cupsd"};
        info.version = "9.8.7";
        info.preferencesDirectory = m_dir;
        auto window = std::make_unique<PreferencesWindow>(std::move(info), m_store);
        window->show();
        return window;
    }

    void vordaConfig(const std::vector<std::string>& arguments)
    {
        // Going through env sets VORDA_PREFERENCES_DIR for that one child process and leaves the
        // environment of the test itself alone.
        std::vector<std::string> argv = {"env", "VORDA_PREFERENCES_DIR=" + m_dir,
                                         VORDA_CONFIG_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const auto result = test::runTool(argv);
        // ASSERT_EQ returns from this helper only; the calling test carries on with the failure
        // recorded.
        ASSERT_EQ(result.status, 0) << result.err;
    }

    // A missing label is recorded as a failure and then read as an empty string, so the caller's
    // comparison still runs instead of dereferencing null.
    static QString text(QWidget& window, const char* name)
    {
        auto* label = window.findChild<QLabel*>(name);
        EXPECT_NE(label, nullptr) << name;
        return label ? label->text() : QString();
    }

    static QStringList shownLogins(QWidget& window)
    {
        QStringList logins;
        for (auto* label : window.findChildren<QLabel*>("rememberedLoginLabel")) {
            logins << label->text();
        }
        return logins;
    }

    std::string m_dir;
    SecretServicePasswordStore m_store;
};

TEST_F(PreferencesWindowTest, RememberedLoginAppearsAndForgetRemovesIt)
{
    test::secretToolStore(std::string("alice"), "s3cret");
    auto window = makeWindow();
    EXPECT_EQ(shownLogins(*window), QStringList{"alice"});
    EXPECT_EQ(window->findChild<QLabel*>("noLoginsLabel"), nullptr);

    auto* forget = window->findChild<QPushButton*>("forgetButton");
    ASSERT_NE(forget, nullptr);
    EXPECT_EQ(forget->accessibleName(), "Forget alice");
    // The checks below follow without running the event loop, so deleting the item and rebuilding
    // the list must be finished when the click returns. A row left as a child of the window, even
    // hidden, would still be found by shownLogins().
    QTest::mouseClick(forget, Qt::LeftButton);

    const auto found = test::runTool({"secret-tool", "search", "--all", "service", "VordaClient"});
    EXPECT_EQ(found.out.find("alice"), std::string::npos) << found.out;
    EXPECT_TRUE(test::keyringAccounts().empty());
    EXPECT_TRUE(shownLogins(*window).isEmpty());
    EXPECT_EQ(text(*window, "noLoginsLabel"), "No login is remembered.");

    // Shown again, the window reads the keychain again.
    test::secretToolStore(std::string("bob"), "pw");
    window->hide();
    window->show();
    EXPECT_EQ(shownLogins(*window), QStringList{"bob"});
}

TEST_F(PreferencesWindowTest, SettingsAreShownAsStoredOrAsTheDefaults)
{
    struct Case
    {
        const char* name;
        std::vector<std::vector<std::string>> configure; // vorda-config runs before
        QString method, webApp, encryption, roaming, commands;
        bool filePresent;
    };
    const Case cases[] = {
        {"no settings file: the defaults",
         {},
         "Login and password",
         "On",
         "On",
         "Off",
         "None",
         false},
        {"written by vorda-config",
         {{"set", "authMethod", "login"},
          {"set", "isWebAppEnabled", "off"},
          {"set", "isDHCPPrintRoamingEnabled", "on"},
          {"set", "controlCommands", "@PJL-STATUS", "<b>x</b>"}},
         "Login",
         "Off",
         "On",
         "On",
         "@PJL-STATUS, <b>x</b>",
         true},
        {"the job owner",
         {{"set", "authMethod", "owner"}, {"set", "isEncryptionEnabled", "off"}},
         "The job's owner, without asking",
         "On",
         "Off",
         "Off",
         "None",
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Settings must not carry over between cases: the job owner case sets two keys and expects
        // "Off" for roaming and "None" for the commands, although the case before it changed both.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directories(m_dir);
        for (const auto& arguments : c.configure) {
            vordaConfig(arguments);
        }
        auto window = makeWindow();
        EXPECT_EQ(text(*window, "authMethodValue"), c.method);
        EXPECT_EQ(text(*window, "webAppValue"), c.webApp);
        EXPECT_EQ(text(*window, "encryptionValue"), c.encryption);
        EXPECT_EQ(text(*window, "roamingValue"), c.roaming);
        EXPECT_EQ(text(*window, "controlCommandsValue"), c.commands);
        // One stored command contains markup. text() returns the same characters whatever the
        // format, so only this check shows that the label displays them literally instead of
        // rendering them.
        EXPECT_EQ(window->findChild<QLabel*>("controlCommandsValue")->textFormat(), Qt::PlainText);
        const QString file = QString::fromStdString(m_dir) + "/com.norvik.VordaBackend.plist";
        const QString fileLine = text(*window, "settingsFileLabel");
        EXPECT_TRUE(fileLine.contains(file)) << fileLine.toStdString();
        // Compares two booleans: the first case has no file and must say "not present", the other
        // two must not.
        EXPECT_EQ(fileLine.contains("not present"), !c.filePresent) << fileLine.toStdString();
        EXPECT_TRUE(text(*window, "adminNoteLabel").contains("vorda-config"));
    }
}

TEST_F(PreferencesWindowTest, ShowsTheEndpointWhoMayConnectAndTheVersion)
{
    auto window = makeWindow();
    EXPECT_EQ(text(*window, "endpointValue"), "ipc:///tmp/vorda-tester");
    const QString users = text(*window, "allowedUsersValue");
    // The configured users close the list in the order makeWindow() gave them, so root and the
    // agent's own user have to come before them.
    EXPECT_TRUE(users.endsWith(", lp, cupsd")) << users.toStdString();
    EXPECT_EQ(users.count("root"), 1) << "root once, also when it is the agent's own user";
    EXPECT_TRUE(users.contains("(you)")) << users.toStdString();
    EXPECT_EQ(text(*window, "versionValue"), "9.8.7");
    EXPECT_FALSE(window->windowIcon().isNull());
}

} // namespace
} // namespace vorda::agent
