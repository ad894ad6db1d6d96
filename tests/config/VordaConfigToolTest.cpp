#include "ConfigTestSupport.h"

#include "vorda/BackendConfiguration.h"

#include "vorda/PropertyList.h"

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
           roaming + "';controlCommands=" + commands +
           ";};\nagentWaitSeconds=300\nprintServerTimeoutSeconds=60\npinnedCertificates=\n"
           "serverWaitSeconds=3600\nkerberosServiceName=HTTP\n";
}

const std::string kDefaults = textForm("password", "", "1", "1", "0", "()");

// Stored settings that differ from the defaults in every key, so a command that changes
// nothing, or saves the defaults, shows.
const std::string kChangedFile = vorda::PropertyList::toXml(vorda::PropertyDictionary{
    {"global", vorda::PropertyDictionary{{"authMethod", "text"},
                                         {"authText", "Badge"},
                                         {"isWebAppEnabled", "0"},
                                         {"isEncryptionEnabled", "0"},
                                         {"isDHCPPrintRoamingEnabled", "1"},
                                         {"controlCommands", vorda::PropertyArray{"@OLD"}}}}});
const std::string kChanged = textForm("text", "Badge", "0", "0", "1", "(\"@OLD\")");

class VordaConfigTest : public ::testing::Test
{
protected:
    // Takes the arguments by value because the tool's path is put in front of them. An empty list
    // therefore runs the tool with no arguments, which the usage case relies on.
    ProcessResult run(std::vector<std::string> args)
    {
        args.insert(args.begin(), kTool);
        return runProcess(args, {"VORDA_PREFERENCES_DIR=" + m_dir.str()});
    }

    std::filesystem::path settingsFile() const
    {
        return m_dir.file("com.norvik.VordaBackend.plist");
    }

    // GoogleTest builds a new fixture for each TEST_F, so tests do not see each other's folder.
    // Rows looped over inside one test do share it and have to clear the settings file themselves.
    TempDir m_dir;
};

TEST_F(VordaConfigTest, CommandsChangeOneSetting)
{
    struct Row
    {
        std::vector<std::string> args;
        bool fromChanged; // start from kChangedFile; otherwise from no file
        int exitCode;
        std::string shownAfter; // `show` output after the command
    };
    const std::vector<Row> rows = {
        {{"show"}, false, 0, kDefaults},
        {{"show"}, true, 0, kChanged},
        {{"set", "authMethod", "owner"},
         true,
         0,
         textForm("owner", "Badge", "0", "0", "1", "(\"@OLD\")")},
        {{"set", "authMethod", "kerberos"},
         true,
         0,
         textForm("kerberos", "Badge", "0", "0", "1", "(\"@OLD\")")},
        {{"set", "authMethod", "login"},
         true,
         0,
         textForm("login", "Badge", "0", "0", "1", "(\"@OLD\")")},
        {{"set", "authMethod", "password"},
         true,
         0,
         textForm("password", "Badge", "0", "0", "1", "(\"@OLD\")")},
        {{"set", "authText", "Show your badge"},
         false,
         0,
         textForm("text", "Show your badge", "1", "1", "0", "()")},
        {{"set", "authText", "Card"},
         true,
         0,
         textForm("text", "Card", "0", "0", "1", "(\"@OLD\")")},
        {{"set", "isWebAppEnabled", "off"},
         false,
         0,
         textForm("password", "", "0", "1", "0", "()")},
        {{"set", "isWebAppEnabled", "on"},
         true,
         0,
         textForm("text", "Badge", "1", "0", "1", "(\"@OLD\")")},
        {{"set", "isEncryptionEnabled", "off"},
         false,
         0,
         textForm("password", "", "1", "0", "0", "()")},
        {{"set", "isEncryptionEnabled", "on"},
         true,
         0,
         textForm("text", "Badge", "0", "1", "1", "(\"@OLD\")")},
        {{"set", "isDHCPPrintRoamingEnabled", "on"},
         false,
         0,
         textForm("password", "", "1", "1", "1", "()")},
        {{"set", "isDHCPPrintRoamingEnabled", "off"},
         true,
         0,
         textForm("text", "Badge", "0", "0", "0", "(\"@OLD\")")},
        {{"set", "controlCommands", "@PJL", " %!PS "},
         true,
         0,
         textForm("text", "Badge", "0", "0", "1", "(\"@PJL\",\"%!PS\")")},
        {{"set", "controlCommands"}, true, 0, textForm("text", "Badge", "0", "0", "1", "()")},
    };
    for (const Row& row : rows) {
        std::string name;
        for (const std::string& arg : row.args) {
            name += arg + " ";
        }
        SCOPED_TRACE("vorda-config " + name +
                     (row.fromChanged ? "(changed settings)" : "(no file)"));
        std::filesystem::remove(settingsFile());
        if (row.fromChanged) {
            writeFile(settingsFile(), kChangedFile);
        }

        const ProcessResult result = run(row.args);
        EXPECT_EQ(result.exitCode, row.exitCode) << result.err;
        EXPECT_EQ(result.err, "");
        const ProcessResult shown = run({"show"});
        EXPECT_EQ(shown.exitCode, 0);
        EXPECT_EQ(shown.out, row.shownAfter);
    }
}

TEST_F(VordaConfigTest, WrongCommandsAndValuesAreRefusedSayingWhatIsAllowed)
{
    // Each refusal says, on one line, what is wrong and what is allowed, and saves nothing.
    struct Refusal
    {
        std::vector<std::string> args;
        std::string error;
    };
    const std::string settings = "the settings are authMethod, authText, isWebAppEnabled, "
                                 "isEncryptionEnabled, isDHCPPrintRoamingEnabled, "
                                 "controlCommands, agentWaitSeconds, printServerTimeoutSeconds, "
                                 "pinnedCertificates, serverWaitSeconds, kerberosServiceName";
    const std::string methods = "allowed: password, login, owner or kerberos (a fixed name: set "
                                "authText TEXT)";
    const std::string wait = "allowed: whole seconds from 1 to 86400";
    const std::string pin = "pinnedCertificates cannot hold ";
    const std::string pinAllowed = "allowed: HOST:PORT=SHA256, the certificate's SHA-256 "
                                   "fingerprint in hex";
    const std::vector<Refusal> refusals = {
        {{"set", "authMethod", "bogus"}, "authMethod cannot be \"bogus\"; " + methods},
        {{"set", "authMethod", "text"}, "authMethod cannot be \"text\"; " + methods},
        {{"set", "authMethod", "Owner"}, "authMethod cannot be \"Owner\"; " + methods},
        {{"set", "authMethod"}, "authMethod takes one value (password, login, owner or kerberos"},
        {{"set", "authMethod", "Kerberos"}, "authMethod cannot be \"Kerberos\"; " + methods},
        {{"set", "kerberosServiceName", "HTTP/print"},
         "kerberosServiceName cannot be \"HTTP/print\"; allowed: letters, digits"},
        {{"set", "kerberosServiceName", ""}, "kerberosServiceName cannot be \"\"; allowed: "},
        {{"set", "kerberosServiceName", std::string(65, 'a')}, "kerberosServiceName cannot be"},
        {{"set", "authMethod", "owner", "login"}, "authMethod takes one value ("},
        {{"set", "authText"}, "authText takes one value (one text, the name every job"},
        {{"set", "isWebAppEnabled", "1"}, "isWebAppEnabled cannot be \"1\"; allowed: on or off"},
        {{"set", "isWebAppEnabled", "yes"},
         "isWebAppEnabled cannot be \"yes\"; allowed: on or off"},
        {{"set", "isEncryptionEnabled", "true"},
         "isEncryptionEnabled cannot be \"true\"; allowed: on or off"},
        {{"set", "colour", "blue"}, "unknown setting \"colour\"; " + settings},
        {{"set", "agentWaitSeconds", "0"}, "agentWaitSeconds cannot be \"0\"; " + wait},
        {{"set", "agentWaitSeconds", "86401"}, "agentWaitSeconds cannot be \"86401\"; " + wait},
        {{"set", "agentWaitSeconds", "-5"}, "agentWaitSeconds cannot be \"-5\"; " + wait},
        {{"set", "agentWaitSeconds", "5s"}, "agentWaitSeconds cannot be \"5s\"; " + wait},
        {{"set", "agentWaitSeconds"}, "agentWaitSeconds takes one value (whole seconds"},
        {{"set", "printServerTimeoutSeconds", "3601"},
         "printServerTimeoutSeconds cannot be \"3601\"; allowed: whole seconds from 1 to 3600"},
        {{"set", "printServerTimeoutSeconds", "0"},
         "printServerTimeoutSeconds cannot be \"0\"; allowed: whole seconds from 1 to 3600"},
        {{"set", "serverWaitSeconds", "10001"},
         "serverWaitSeconds cannot be \"10001\"; allowed: whole seconds from 1 to 10000"},
        {{"set", "serverWaitSeconds", "0"},
         "serverWaitSeconds cannot be \"0\"; allowed: whole seconds from 1 to 10000"},
        {{"set", "pinnedCertificates", "h:631"}, pin + "\"h:631\"; " + pinAllowed},
        {{"set", "pinnedCertificates", "h=" + std::string(64, 'a')}, pin},
        {{"set", "pinnedCertificates", ":631=" + std::string(64, 'a')}, pin},
        {{"set", "pinnedCertificates", "h:63x=" + std::string(64, 'a')}, pin},
        {{"set", "pinnedCertificates", "h:631=" + std::string(63, 'a')}, pin},
        {{"set", "pinnedCertificates", "h:631=" + std::string(63, 'a') + "g"}, pin},
        {{"set", "pinnedCertificates", "h:631=" + std::string(64, 'a'), "bad"}, pin + "\"bad\""},
        {{"set"}, "set needs a setting and its value; " + settings},
        {{"show", "extra"}, "show takes nothing after it, or pinnedCertificates, not \"extra\""},
        {{"get", "authMethod"}, "unknown command \"get\"; the commands are show and set"},
        {{"frobnicate"}, "unknown command \"frobnicate\"; the commands are show and set"},
        {{}, "usage: vorda-config show | set authMethod"},
    };
    for (const Refusal& refusal : refusals) {
        for (const bool fromChanged : {true, false}) {
            std::string name;
            for (const std::string& arg : refusal.args) {
                name += arg + " ";
            }
            SCOPED_TRACE("vorda-config " + name +
                         (fromChanged ? "(changed settings)" : "(no file)"));
            std::filesystem::remove(settingsFile());
            if (fromChanged) {
                writeFile(settingsFile(), kChangedFile);
            }
            const ProcessResult result = run(refusal.args);
            EXPECT_EQ(result.exitCode, 2);
            const std::string prefix = refusal.args.empty() ? "" : "vorda-config: ";
            EXPECT_THAT(result.err, ::testing::StartsWith(prefix + refusal.error));
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(readFile(settingsFile()),
                      fromChanged ? std::optional<std::string>(kChangedFile) : std::nullopt)
                << "a refused command must not save";
        }
    }
}

// The backend's wait is not part of the text form: `show` gives it on a line of its own, and
// it is checked in the stored file.
TEST_F(VordaConfigTest, SetAgentWaitSecondsStoresTheNumberAndKeepsTheRest)
{
    writeFile(settingsFile(), kChangedFile);
    const ProcessResult result = run({"set", "agentWaitSeconds", "45"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string shown = kChanged;
    // The part replaced is 20 characters long, agentWaitSeconds=300 as textForm() writes it. If
    // that default changes there, find() gives npos and replace() throws, so the test fails
    // instead of comparing a wrong text.
    shown.replace(shown.find("agentWaitSeconds=300"), 20, "agentWaitSeconds=45");
    EXPECT_EQ(run({"show"}).out, shown);
    // Read through the library class as well, because set and show could agree with each other on
    // a wrong key or form, and their output alone would not tell.
    vorda::BackendConfiguration configuration(std::make_shared<CapturingSystemLog>(), m_dir.str());
    configuration.load();
    EXPECT_EQ(configuration.agentWaitSeconds(), 45);
}

// Pins and the silence limit are not part of the text form: `show` gives each on a line of its
// own, `show pinnedCertificates` lists the pins, and the settings store reads them back.
TEST_F(VordaConfigTest, SetPinnedCertificatesAndTheSilenceLimit)
{
    writeFile(settingsFile(), kChangedFile);
    const std::string a = "printer.example:631=" + std::string(64, 'A');
    const std::string b = "[::1]:8631=" + std::string(32, 'b') + ":" + std::string(32, 'c');
    ASSERT_EQ(run({"set", "pinnedCertificates", a, b}).exitCode, 0);
    ASSERT_EQ(run({"set", "printServerTimeoutSeconds", "15"}).exitCode, 0);
    ASSERT_EQ(run({"set", "serverWaitSeconds", "600"}).exitCode, 0);
    std::string shown = kChanged;
    shown.replace(shown.find("printServerTimeoutSeconds=60"), 28, "printServerTimeoutSeconds=15");
    shown.replace(shown.find("serverWaitSeconds=3600"), 22, "serverWaitSeconds=600");
    shown.replace(shown.find("pinnedCertificates=\n"), 20,
                  "pinnedCertificates=" + a + " " + b + "\n");
    EXPECT_EQ(run({"show"}).out, shown);
    EXPECT_EQ(run({"show", "pinnedCertificates"}).out, a + "\n" + b + "\n");
    vorda::BackendConfiguration configuration(std::make_shared<CapturingSystemLog>(), m_dir.str());
    configuration.load();
    EXPECT_EQ(configuration.pinnedCertificates(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(configuration.printServerTimeoutSeconds(), 15);
    EXPECT_EQ(configuration.serverWaitSeconds(), 600);

    ASSERT_EQ(run({"set", "pinnedCertificates"}).exitCode, 0) << "none clears them";
    EXPECT_EQ(run({"show", "pinnedCertificates"}).out, "");
}

// The ticket's service name is not part of the text form either; the store reads it back.
TEST_F(VordaConfigTest, SetKerberosServiceName)
{
    writeFile(settingsFile(), kChangedFile);
    ASSERT_EQ(run({"set", "kerberosServiceName", "ipp_print-2"}).exitCode, 0);
    std::string shown = kChanged;
    shown.replace(shown.find("kerberosServiceName=HTTP"), 24, "kerberosServiceName=ipp_print-2");
    EXPECT_EQ(run({"show"}).out, shown);
    vorda::BackendConfiguration configuration(std::make_shared<CapturingSystemLog>(), m_dir.str());
    configuration.load();
    EXPECT_EQ(configuration.kerberosServiceName(), "ipp_print-2");
}

// "set controlCommands" without commands stores an empty list (as its help says, none clears
// them): the key stays, holding no entries, and the other settings stay as stored.
TEST_F(VordaConfigTest, SetControlCommandsWithoutCommandsStoresAnEmptyList)
{
    writeFile(settingsFile(), kChangedFile);
    const ProcessResult result = run({"set", "controlCommands"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    const std::optional<std::string> bytes = readFile(settingsFile());
    ASSERT_TRUE(bytes);
    const std::optional<vorda::PropertyValue> root = vorda::PropertyList::parse(*bytes);
    ASSERT_TRUE(root && root->get<vorda::PropertyDictionary>());
    const vorda::PropertyValue& global = root->get<vorda::PropertyDictionary>()->at("global");
    ASSERT_TRUE(global.get<vorda::PropertyDictionary>());
    // The chain of calls leads through pointers into the temporary that parse() returns, which
    // lives only until the end of this statement. Copying into a dictionary keeps the data; a
    // reference or pointer here would dangle.
    vorda::PropertyDictionary expected = *vorda::PropertyList::parse(kChangedFile)
                                              ->get<vorda::PropertyDictionary>()
                                              ->at("global")
                                              .get<vorda::PropertyDictionary>();
    expected.insert_or_assign("controlCommands", vorda::PropertyArray{});
    // Compares the whole dictionary, so a lost or an added key fails too, and a missing
    // controlCommands is told apart from one that holds an empty array.
    EXPECT_EQ(*global.get<vorda::PropertyDictionary>(), expected);
}

TEST_F(VordaConfigTest, SetKeepsTheOtherStoredSettings)
{
    // Starts from no file, so what a run has to keep is what the runs before it stored. Encryption
    // and roaming are never set and are expected at their defaults, 1 and 0.
    ASSERT_EQ(run({"set", "authText", "Badge"}).exitCode, 0);
    ASSERT_EQ(run({"set", "controlCommands", "@PJL"}).exitCode, 0);
    ASSERT_EQ(run({"set", "isWebAppEnabled", "off"}).exitCode, 0);
    EXPECT_EQ(run({"show"}).out, textForm("text", "Badge", "0", "1", "0", "(\"@PJL\")"));
}

TEST_F(VordaConfigTest, HelpDescribesEveryCommand)
{
    const ProcessResult result = run({"--help"});
    EXPECT_EQ(result.exitCode, 0);
    for (const char* word : {"show", "authMethod", "authText", "isWebAppEnabled",
                             "isEncryptionEnabled", "isDHCPPrintRoamingEnabled", "controlCommands",
                             "agentWaitSeconds", "printServerTimeoutSeconds", "pinnedCertificates",
                             "serverWaitSeconds", "VORDA_PREFERENCES_DIR", "Exit status"}) {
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
    // The modes set below, 0755, let another user enter the folder and run the copy, while only
    // its owner, root, may create files in it. So it is the save that fails, and not the start of
    // the tool.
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
