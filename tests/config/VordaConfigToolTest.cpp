#include "ConfigTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace vorda::test;
using ::testing::HasSubstr;

namespace {

const std::string kTool = VORDA_CONFIG_PATH;

std::string textForm(const std::string& method, const std::string& text, const char* webApp,
                     const char* encryption, const char* roaming, const std::string& commands)
{
    return "global={authMethod='" + method + "';authText='" + text + "';isWebAppEnabled='" +
           webApp + "';isEncryptionEnabled='" + encryption + "';isDHCPPrintRoamingEnabled='" +
           roaming + "';controlCommands=" + commands + ";};\n";
}

const std::string kDefaults = textForm("password", "", "1", "1", "0", "()");

class VordaConfigTest : public ::testing::Test
{
protected:
    ProcessResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), kTool);
        return runProcess(args, {"VORDA_PREFERENCES_DIR=" + m_dir.str()});
    }

    TempDir m_dir;
};

TEST_F(VordaConfigTest, CommandsChangeOneSettingOrAreRefusedWithUsage)
{
    struct Row
    {
        std::vector<std::string> args;
        int exitCode;
        std::string shownAfter; // `show` output after the command
    };
    const std::vector<Row> rows = {
        {{"show"}, 0, kDefaults},
        {{"set", "authMethod", "owner"}, 0, textForm("owner", "", "1", "1", "0", "()")},
        {{"set", "authMethod", "login"}, 0, textForm("login", "", "1", "1", "0", "()")},
        {{"set", "authMethod", "password"}, 0, kDefaults},
        {{"set", "authText", "Show your badge"},
         0,
         textForm("text", "Show your badge", "1", "1", "0", "()")},
        {{"set", "isWebAppEnabled", "off"}, 0, textForm("password", "", "0", "1", "0", "()")},
        {{"set", "isEncryptionEnabled", "off"}, 0, textForm("password", "", "1", "0", "0", "()")},
        {{"set", "isDHCPPrintRoamingEnabled", "on"},
         0,
         textForm("password", "", "1", "1", "1", "()")},
        {{"set", "controlCommands", "@PJL", " %!PS "},
         0,
         textForm("password", "", "1", "1", "0", "(\"@PJL\",\"%!PS\")")},
        {{"set", "controlCommands"}, 0, kDefaults},
        {{"set", "authMethod", "text"}, 2, kDefaults},
        {{"set", "authMethod", "Owner"}, 2, kDefaults},
        {{"set", "authMethod"}, 2, kDefaults},
        {{"set", "authMethod", "owner", "login"}, 2, kDefaults},
        {{"set", "authText"}, 2, kDefaults},
        {{"set", "isWebAppEnabled", "1"}, 2, kDefaults},
        {{"set", "isWebAppEnabled", "yes"}, 2, kDefaults},
        {{"set", "colour", "blue"}, 2, kDefaults},
        {{"set"}, 2, kDefaults},
        {{"show", "extra"}, 2, kDefaults},
        {{"frobnicate"}, 2, kDefaults},
        {{}, 2, kDefaults},
    };
    for (const Row& row : rows) {
        std::string name;
        for (const std::string& arg : row.args) {
            name += arg + " ";
        }
        SCOPED_TRACE("vorda-config " + name);
        std::filesystem::remove(m_dir.file("com.norvik.VordaBackend.plist"));

        const ProcessResult result = run(row.args);
        EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
        if (row.exitCode == 2) {
            EXPECT_THAT(result.err, ::testing::StartsWith("usage: vorda-config"));
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_FALSE(std::filesystem::exists(m_dir.file("com.norvik.VordaBackend.plist")))
                << "a refused command must not save";
        } else {
            EXPECT_EQ(result.err, "");
        }
        const ProcessResult shown = run({"show"});
        EXPECT_EQ(shown.exitCode, 0);
        EXPECT_EQ(shown.out, row.shownAfter);
    }
}

TEST_F(VordaConfigTest, SetKeepsTheOtherStoredSettings)
{
    ASSERT_EQ(run({"set", "authText", "Badge"}).exitCode, 0);
    ASSERT_EQ(run({"set", "controlCommands", "@PJL"}).exitCode, 0);
    ASSERT_EQ(run({"set", "isWebAppEnabled", "off"}).exitCode, 0);
    EXPECT_EQ(run({"show"}).out, textForm("text", "Badge", "0", "1", "0", "(\"@PJL\")"));
}

TEST_F(VordaConfigTest, HelpDescribesEveryCommand)
{
    const ProcessResult result = run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* word :
         {"show", "authMethod", "authText", "isWebAppEnabled", "isEncryptionEnabled",
          "isDHCPPrintRoamingEnabled", "controlCommands", "VORDA_PREFERENCES_DIR", "Exit status"}) {
        EXPECT_THAT(result.out, HasSubstr(word));
    }
}

TEST_F(VordaConfigTest, SaveRefusedByStorageExitsOneNamingTheFile)
{
    // Run by a user who may not write the folder: root may write anywhere.
    if (::geteuid() != 0 || !unprivilegedUser() || ::access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "needs root, nobody/nogroup and setpriv";
    }
    // A copy of the tool in the folder, so nobody can run it wherever the build tree lives.
    const std::filesystem::path tool = m_dir.file("vorda-config");
    std::filesystem::copy_file(kTool, tool);
    ::chmod(tool.c_str(), 0755);
    ::chmod(m_dir.str().c_str(), 0755);

    const ProcessResult result =
        runProcess({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                    tool.string(), "set", "isWebAppEnabled", "off"},
                   {"VORDA_PREFERENCES_DIR=" + m_dir.str()});
    EXPECT_EQ(result.exitCode, 1) << result.err;
    EXPECT_THAT(result.err, HasSubstr(m_dir.file("com.norvik.VordaBackend.plist").string()));
    EXPECT_THAT(result.err, HasSubstr("Permission denied"));
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("com.norvik.VordaBackend.plist")));
    ::chmod(m_dir.str().c_str(), 0700);
}

} // namespace
