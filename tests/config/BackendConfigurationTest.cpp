/*
 * Runs the settings store against a real property list in a temporary folder and checks the values
 * it answers with, the lines it logs and what is left on disk. The usual path is to write a file,
 * load it into a working copy, change that copy through setters or defaults(), save, and then
 * parse the file directly instead of asking the store. Several stores on one folder stand for
 * several programs, so the order of load and save calls decides what each of them knows. Cases
 * that need another user, a resource limit or true concurrency fork a child, which reports by exit
 * status or pipe because its memory is only a copy. The closing test is apart from this and looks
 * at what the system log writes to standard error.
 */
#include "ConfigTestSupport.h"

#include "vorda/BackendConfiguration.h"
#include "vorda/PropertyList.h"
#include "vorda/SyslogSystemLog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vorda;
using namespace vorda::test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

// The text form when all six settings have their defaults. Tests compare it literally, so key
// order, quotes and semicolons count. A row of loadCases() that expects it together with "No
// configuration found" says that the file was treated as if there were none.
const std::string kDefaultText =
    "global={authMethod='password';authText='';isWebAppEnabled='1';isEncryptionEnabled='1';"
    "isDHCPPrintRoamingEnabled='0';controlCommands=();};";

// Takes a PropertyValue, so a test can pass a dictionary or a list; the rows whose top level or
// "global" has the wrong kind depend on that.
std::string xmlOf(const PropertyValue& root)
{
    return PropertyList::toXml(root);
}

/// A whole file whose "global" holds the given dictionary.
std::string fileWithGlobal(PropertyDictionary global)
{
    return xmlOf(PropertyDictionary{{"global", std::move(global)}});
}

// Each test gets its own folder and its own log. Stores made by store() share both, so the log
// lines of several stores end up in one list in call order; a test that looks at a single step
// calls m_log->clear() before it.
class ConfigurationTest : public ::testing::Test
{
protected:
    // The file name is the domain name, as given to PreferencesDomain further down, plus ".plist".
    // The lock file and the copy kept of a broken file add their endings to this name, and the
    // tests spell those names out.
    std::filesystem::path settingsFile() const
    {
        return m_dir.file("com.norvik.VordaBackend.plist");
    }

    // Gives a store that has loaded nothing yet. Two calls give two independent working copies of
    // the same file, which is how the merge tests play two programs within one process.
    BackendConfiguration store() { return BackendConfiguration(m_log, m_dir.str()); }

    /// The stored top-level dictionary, parsed straight from the file.
    PropertyDictionary storedRoot() const
    {
        // The checks here are EXPECT, not ASSERT, because a gtest ASSERT returns without a value
        // and so cannot stand in a function that returns one. After a failure the function goes on
        // with an empty text and gives back an empty dictionary.
        std::optional<std::string> bytes = readFile(settingsFile());
        EXPECT_TRUE(bytes.has_value());
        std::optional<PropertyValue> root = PropertyList::parse(bytes.value_or(""));
        EXPECT_TRUE(root && root->get<PropertyDictionary>());
        return root && root->get<PropertyDictionary>() ? *root->get<PropertyDictionary>()
                                                       : PropertyDictionary{};
    }

    TempDir m_dir;
    // Shared with the stores, so the fixture can still read the lines after a store is gone. A
    // forked child writes only to its own copy of this object, which is why the children make a
    // log of their own.
    std::shared_ptr<CapturingSystemLog> m_log = std::make_shared<CapturingSystemLog>();
};

// What load makes of the file, row by row.
struct LoadCase
{
    const char* name;
    std::optional<std::string> file; // nullopt: no file at all
    // The exact lines of one load, in order. The method is logged as it was read, so "Password"
    // and an empty method show up unchanged.
    std::vector<std::string> log;
    // Expected result of getAsDefaultsString(). Command entries that are empty after trimming are
    // left out of this form.
    std::string text;
    // Expected result of controlCommands(). Unlike the text form it keeps an entry that is empty
    // after trimming, so positions still match the stored list: four stored entries give "lpr -x",
    // "", "" and "@PJL" here, but only the two commands in the text.
    std::vector<std::string> commands;
};

// Keeps the first half of the bytes, so the beginning still looks like a property list and the
// reader must notice the missing end. A binary property list has its trailer in the last bytes, so
// the half has lost it.
std::string truncated(std::string bytes)
{
    bytes.resize(bytes.size() / 2);
    return bytes;
}

// Makes the binary form with libplist itself, by way of the XML form, so the binary rows hold the
// same values an XML row would.
std::string binaryOf(const PropertyValue& root)
{
    plist_t node = nullptr;
    // Each xmlOf() result is a temporary that lives to the end of this statement, so the pointer
    // stays valid during the call. The size comes from a second, equal text.
    plist_from_memory(xmlOf(root).data(), static_cast<uint32_t>(xmlOf(root).size()), &node);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    // Copied with its length, since binary data may contain zero bytes. The buffer belongs to
    // libplist and is given back with plist_to_bin_free once the copy exists.
    std::string out(bin, length);
    plist_to_bin_free(bin);
    plist_free(node);
    return out;
}

std::vector<LoadCase> loadCases()
{
    // What load logs when the file is of no use as a whole. A missing, damaged, oversized or
    // wrongly shaped file gives the same two lines, so the log does not tell these cases apart.
    const std::vector<std::string> none = {"No configuration found",
                                           "Authentication method: password"};
    // Holds one of the six settings and one foreign key. The truncated row uses it because a
    // half-read file that got through would show "owner" in place of the default "password".
    const std::string owner = fileWithGlobal({{"authMethod", "owner"}, {"site", "north"}});
    // The rows follow a few rules. Without a dictionary under "global" all defaults apply. With
    // one, a missing setting gets its default, but a setting that is present is kept even if it is
    // empty or of the wrong kind. A switch is on only for the text "1": "true", " 1", the number 1
    // and the boolean true all read as off. A method stored as the number 5 reads as "5", a list
    // as the text reads as empty, and a command entry that is not a text becomes an empty entry.
    return {
        {"no file", std::nullopt, none, kDefaultText, {}},
        {"empty file", "", none, kDefaultText, {}},
        {"file that is not a plist", "authMethod=owner\n", none, kDefaultText, {}},
        {"truncated XML plist", truncated(owner), none, kDefaultText, {}},
        {"truncated binary plist",
         truncated(
             binaryOf(PropertyDictionary{{"global", PropertyDictionary{{"authMethod", "owner"}}}})),
         none,
         kDefaultText,
         {}},
        {"lists nested far too deep", nestedXml(20000), none, kDefaultText, {}},
        // libplist itself would overflow its stack on these.
        {"XML lists nested 200,000 deep", nestedXml(200000), none, kDefaultText, {}},
        {"binary lists nested 200,000 deep", nestedBinary(200000), none, kDefaultText, {}},
        {"file over the size limit",
         fileWithGlobal({{"authMethod", "owner"},
                         {"padding", std::string(PreferencesDomain::kMaxFileSize, 'x')}}),
         none,
         kDefaultText,
         {}},
        {"top level is a list", xmlOf(PropertyArray{"global"}), none, kDefaultText, {}},
        {"empty domain dictionary", xmlOf(PropertyDictionary{}), none, kDefaultText, {}},
        {"global is a text",
         xmlOf(PropertyDictionary{{"global", "authMethod=owner"}}),
         none,
         kDefaultText,
         {}},
        {"global is a list",
         xmlOf(PropertyDictionary{{"global", PropertyArray{"owner"}}}),
         none,
         kDefaultText,
         {}},
        {"only owner and a foreign key",
         owner,
         {"Configuration found", "Authentication method: owner"},
         "global={authMethod='owner';authText='';isWebAppEnabled='1';isEncryptionEnabled='1';"
         "isDHCPPrintRoamingEnabled='0';controlCommands=();};",
         {}},
        {"binary plist",
         binaryOf(PropertyDictionary{
             {"global", PropertyDictionary{{"authMethod", "login"},
                                           {"isDHCPPrintRoamingEnabled", "1"},
                                           {"controlCommands", PropertyArray{"@PJL"}}}}}),
         {"Configuration found", "Authentication method: login"},
         "global={authMethod='login';authText='';isWebAppEnabled='1';isEncryptionEnabled='1';"
         "isDHCPPrintRoamingEnabled='1';controlCommands=(\"@PJL\");};",
         {"@PJL"}},
        {"switches as \"true\", \" 1\" and \"1 \"",
         fileWithGlobal({{"isWebAppEnabled", "true"},
                         {"isEncryptionEnabled", " 1"},
                         {"isDHCPPrintRoamingEnabled", "1 "}}),
         {"Configuration found", "Authentication method: password"},
         "global={authMethod='password';authText='';isWebAppEnabled='0';isEncryptionEnabled='0';"
         "isDHCPPrintRoamingEnabled='0';controlCommands=();};",
         {}},
        {"switches as number 1 and boolean true",
         fileWithGlobal({{"isWebAppEnabled", 1}, {"isEncryptionEnabled", true}}),
         {"Configuration found", "Authentication method: password"},
         "global={authMethod='password';authText='';isWebAppEnabled='0';isEncryptionEnabled='0';"
         "isDHCPPrintRoamingEnabled='0';controlCommands=();};",
         {}},
        {"method in another letter case",
         fileWithGlobal({{"authMethod", "Password"}}),
         {"Configuration found", "Authentication method: Password"},
         "global={authMethod='Password';authText='';isWebAppEnabled='1';isEncryptionEnabled='1';"
         "isDHCPPrintRoamingEnabled='0';controlCommands=();};",
         {}},
        {"method and text of other kinds",
         fileWithGlobal({{"authMethod", 5}, {"authText", PropertyArray{"x"}}}),
         {"Configuration found", "Authentication method: 5"},
         "global={authMethod='5';authText='';isWebAppEnabled='1';isEncryptionEnabled='1';"
         "isDHCPPrintRoamingEnabled='0';controlCommands=();};",
         {}},
        {"empty values stay, no default replaces them",
         fileWithGlobal({{"authMethod", ""}, {"controlCommands", PropertyArray{}}}),
         {"Configuration found", "Authentication method: "},
         "global={authMethod='';authText='';isWebAppEnabled='1';isEncryptionEnabled='1';"
         "isDHCPPrintRoamingEnabled='0';controlCommands=();};",
         {}},
        {"command list stored as a text",
         fileWithGlobal({{"controlCommands", "@PJL"}}),
         {"Configuration found", "Authentication method: password"},
         kDefaultText,
         {}},
        {"command list with entries that are not texts",
         fileWithGlobal({{"controlCommands", PropertyArray{7, "@PJL", PropertyArray{"x"}}}}),
         {"Configuration found", "Authentication method: password"},
         "global={authMethod='password';authText='';isWebAppEnabled='1';isEncryptionEnabled='1';"
         "isDHCPPrintRoamingEnabled='0';controlCommands=(\"@PJL\");};",
         {"", "@PJL", ""}},
        {"four entries: blanks around, empty, blanks only, line break after",
         fileWithGlobal({{"controlCommands", PropertyArray{"  lpr -x ", "", "   ", "@PJL\n"}}}),
         {"Configuration found", "Authentication method: password"},
         "global={authMethod='password';authText='';isWebAppEnabled='1';isEncryptionEnabled='1';"
         "isDHCPPrintRoamingEnabled='0';controlCommands=(\"lpr -x\",\"@PJL\");};",
         {"lpr -x", "", "", "@PJL"}},
        {"quotation marks, backslash and line break in values",
         fileWithGlobal({{"authMethod", "text"},
                         {"authText", "Card 'A'\\B\nnext"},
                         {"controlCommands", PropertyArray{"say \"hi\""}}}),
         {"Configuration found", "Authentication method: text"},
         "global={authMethod='text';authText='Card \\'A\\'\\\\B\\nnext';isWebAppEnabled='1';"
         "isEncryptionEnabled='1';isDHCPPrintRoamingEnabled='0';"
         "controlCommands=(\"say \\\"hi\\\"\");};",
         {"say \"hi\""}},
    };
}

TEST_F(ConfigurationTest, LoadReadsEveryKindOfFileIntoTheSameSixSettings)
{
    for (const LoadCase& row : loadCases()) {
        SCOPED_TRACE(row.name);
        // The rows share one folder, so the file of the row before has to go; otherwise a row
        // without a file would read that one.
        std::filesystem::remove(settingsFile());
        if (row.file) {
            writeFile(settingsFile(), *row.file);
        }
        m_log->clear();
        BackendConfiguration configuration = store();
        configuration.load();
        EXPECT_EQ(m_log->lines(), row.log);
        EXPECT_EQ(configuration.getAsDefaultsString(), row.text);
        EXPECT_EQ(configuration.controlCommands(), row.commands);
        // Guards the dereference in the loop below. The loop shows that load puts the defaults
        // into the dictionary itself, so a later save can write them, and does not merely let the
        // getters answer with them.
        ASSERT_TRUE(configuration.defaults().has_value());
        for (const char* key : {"authMethod", "authText", "isWebAppEnabled", "isEncryptionEnabled",
                                "isDHCPPrintRoamingEnabled", "controlCommands"}) {
            EXPECT_TRUE(configuration.defaults()->contains(key)) << key;
        }
    }
}

// After a load without a file the text is present but empty, so getAuthText() gives "" and not
// nullopt. Before any load it gives nullopt, as BeforeLoadNothingMatchesAndSaveLeavesStorageAlone
// expects.
TEST_F(ConfigurationTest, EmptyDomainAnswersWithTheDefaults)
{
    BackendConfiguration configuration = store();
    configuration.load();
    EXPECT_TRUE(configuration.isAuthMethodLoginAndPassword());
    EXPECT_FALSE(configuration.isAuthMethodLogin());
    EXPECT_FALSE(configuration.isAuthMethodOwner());
    EXPECT_FALSE(configuration.isAuthMethodText());
    EXPECT_TRUE(configuration.isWebAppEnabled());
    EXPECT_TRUE(configuration.isEncryptionEnabled());
    EXPECT_FALSE(configuration.isDHCPPrintRoamingEnabled());
    EXPECT_EQ(configuration.getAuthText(), std::optional<std::string>(""));
    EXPECT_TRUE(configuration.controlCommands().empty());
    EXPECT_FALSE(std::filesystem::exists(settingsFile())) << "load must write nothing";
}

TEST_F(ConfigurationTest, TrimsEachWhiteSpaceAndLineBreakKindAtBothEndsOnly)
{
    struct Row
    {
        const char* name;
        std::string stored;
        std::string expected;
    };
    // Trimming goes by whole characters, not bytes. U+200A and U+200B differ only in their last
    // UTF-8 byte (8A and 8B), yet the first is trimmed and the second stays. In the last row the
    // lead byte C2 is followed by a blank: the blank must still be trimmed, and the broken bytes
    // FF C2 must survive as text.
    const std::vector<Row> rows = {
        {"space", " cmd ", "cmd"},
        {"tab to carriage return", "\t\n\v\f\rcmd\r\f\v\n\t", "cmd"},
        {"next line U+0085", "\u0085cmd\u0085", "cmd"},
        {"no-break space U+00A0", "\u00a0cmd\u00a0", "cmd"},
        {"ogham space U+1680", "\u1680cmd\u1680", "cmd"},
        {"en quad U+2000", "\u2000cmd\u2000", "cmd"},
        {"hair space U+200A", "\u200acmd\u200a", "cmd"},
        {"line separator U+2028", "\u2028cmd\u2028", "cmd"},
        {"paragraph separator U+2029", "\u2029cmd\u2029", "cmd"},
        {"narrow no-break space U+202F", "\u202fcmd\u202f", "cmd"},
        {"medium mathematical space U+205F", "\u205fcmd\u205f", "cmd"},
        {"ideographic space U+3000", "\u3000cmd\u3000", "cmd"},
        {"inside stays", " a \u3000 b ", "a \u3000 b"},
        {"zero width space U+200B is no white space", "\u200bcmd\u200b", "\u200bcmd\u200b"},
        {"byte order mark U+FEFF is no white space", "\ufeffcmd", "\ufeffcmd"},
        {"non-ASCII command", " \u00e9t\u00e9\n", "\u00e9t\u00e9"},
        {"white space only", "\u3000 \t\u2028", ""},
        {"invalid UTF-8 counts as text", " \xff\xc2 ", "\xff\xc2"},
    };
    PropertyArray stored;
    std::vector<std::string> expected;
    // All rows go into one stored list, so a single load covers them and the row number is also
    // the index of the command. This works only because an entry trimmed down to nothing stays in
    // the list as an empty text.
    for (const Row& row : rows) {
        stored.emplace_back(row.stored);
        expected.push_back(row.expected);
    }
    writeFile(settingsFile(), fileWithGlobal({{"controlCommands", stored}}));
    BackendConfiguration configuration = store();
    configuration.load();
    const std::vector<std::string> commands = configuration.controlCommands();
    // Must stop the test on a mismatch, because the loop below uses the row index on both lists.
    ASSERT_EQ(commands.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_EQ(commands[i], rows[i].expected);
    }
    // Trimming gives a new list; the working copy keeps the stored entries.
    EXPECT_EQ(configuration.defaults()->at("controlCommands"), PropertyValue(stored));
}

TEST_F(ConfigurationTest, SaveWritesAllSettingsAndKeepsForeignKeys)
{
    // Value kinds the six settings do not use: a date, raw bytes including 0 and 255, a fraction
    // and a negative integer. Save rewrites the file with another top-level key in it, so each
    // kind has to survive being read and written again. The value 0.5 is exact in binary, so
    // comparing for equality is sound.
    PropertyDictionary otherDomainValue{{"when", PropertyDate{700000000, 0}},
                                        {"blob", PropertyData{{0, 1, 2, 255}}},
                                        {"ratio", 0.5},
                                        {"big", std::int64_t{-3}}};
    writeFile(settingsFile(),
              xmlOf(PropertyDictionary{
                  {"global", PropertyDictionary{{"authMethod", "owner"}, {"site", "north"}}},
                  {"other", otherDomainValue}}));
    ::umask(077); // the file must stay readable for every process anyway
    BackendConfiguration configuration = store();
    configuration.load();
    // Drops the lines of load, so that only those of save are compared below.
    m_log->clear();
    ASSERT_TRUE(configuration.save());
    ::umask(022);
    // Save logs the stored method, then the result of the write, then the stored method again. The
    // two "Read" lines speak of the storage and not of the working copy, which the failing cases
    // further down rely on.
    EXPECT_THAT(m_log->lines(), ElementsAre("Read owner", "Update values - ok", "Read owner"));

    const PropertyDictionary root = storedRoot();
    EXPECT_EQ(root.at("other"), PropertyValue(otherDomainValue));
    const PropertyDictionary& global = *root.at("global").get<PropertyDictionary>();
    // Seven is the six settings plus the foreign key "site". The file held only "authMethod" and
    // "site"; the other five came from the defaults that load filled in.
    EXPECT_EQ(global.size(), 7u);
    EXPECT_EQ(global.at("site"), PropertyValue("north"));
    EXPECT_EQ(global.at("authMethod"), PropertyValue("owner"));
    EXPECT_EQ(global.at("isDHCPPrintRoamingEnabled"), PropertyValue("0"));
    EXPECT_EQ(global.at("controlCommands"), PropertyValue(PropertyArray{}));

    struct stat st
    {};
    ASSERT_EQ(::stat(settingsFile().c_str(), &st), 0);
    // Under the umask 077 a file created with mode 0644 would end up as 0600. Expecting 0644 means
    // that the umask of the saving process must not show in the result.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ConfigurationTest, SettersChangeOnlyTheWorkingCopyUntilSave)
{
    BackendConfiguration configuration = store();
    configuration.load();
    // Sets the method and its text together. The call after it switches only the method, so the
    // text stays in the dictionary and is still returned while another method is active.
    configuration.setAuthMethodText(std::string("Show your badge"));
    configuration.setAuthMethodLogin();
    EXPECT_TRUE(configuration.isAuthMethodLogin());
    EXPECT_FALSE(configuration.isAuthMethodText());
    EXPECT_EQ(configuration.getAuthText(), std::optional<std::string>("Show your badge"));

    configuration.setWebAppEnabled(false);
    configuration.setEncryptionEnabled(false);
    configuration.setDHCPPrintRoamingEnabled(true);
    // Stored as given, blanks included. The text form below shows only "raw", because it trims
    // each entry and drops the empty one, while the check of the saved file further down finds
    // both entries unchanged.
    configuration.setControlCommands(std::vector<std::string>{" raw ", ""});
    EXPECT_EQ(configuration.getAsDefaultsString(),
              "global={authMethod='login';authText='Show your badge';isWebAppEnabled='0';"
              "isEncryptionEnabled='0';isDHCPPrintRoamingEnabled='1';controlCommands=(\"raw\");};");
    EXPECT_FALSE(std::filesystem::exists(settingsFile()));

    // load discards unsaved changes.
    configuration.load();
    EXPECT_EQ(configuration.getAsDefaultsString(), kDefaultText);

    configuration.setControlCommands(std::vector<std::string>{" raw ", ""});
    // A nullopt text removes the key "authText" instead of storing an empty text. After the save
    // the key is missing from the file too, although load had filled it with a default.
    configuration.setAuthMethodText(std::nullopt);
    ASSERT_TRUE(configuration.save());
    const PropertyDictionary root = storedRoot();
    const PropertyDictionary& global = *root.at("global").get<PropertyDictionary>();
    EXPECT_EQ(global.at("controlCommands"), PropertyValue(PropertyArray{" raw ", ""}))
        << "commands are stored untrimmed";
    EXPECT_EQ(global.at("authMethod"), PropertyValue("text"));
    EXPECT_FALSE(global.contains("authText"));

    // Nullopt removes the key, whereas an empty list would stay as a stored value. Both read back
    // as no commands.
    configuration.setControlCommands(std::nullopt);
    EXPECT_FALSE(configuration.defaults()->contains("controlCommands"));
    EXPECT_TRUE(configuration.controlCommands().empty());
}

// Unlike load, setDefaults fills in nothing. The text form then shows what absence looks like:
// '(null)' for the method, an empty text, '0' for a switch and an empty list.
TEST_F(ConfigurationTest, SetDefaultsInstallsTheDictionaryUnchanged)
{
    BackendConfiguration configuration = store();
    configuration.setDefaults(PropertyDictionary{{"isWebAppEnabled", "1"}});
    EXPECT_TRUE(configuration.isWebAppEnabled());
    EXPECT_FALSE(configuration.isEncryptionEnabled()) << "no default is filled in";
    EXPECT_EQ(configuration.defaults()->size(), 1u);
    EXPECT_EQ(configuration.getAsDefaultsString(),
              "global={authMethod='(null)';authText='';isWebAppEnabled='1';isEncryptionEnabled='0';"
              "isDHCPPrintRoamingEnabled='0';controlCommands=();};");
    // defaults() gives access to the working copy itself, so a change made through it is seen by
    // the predicates at once, without a setter.
    configuration.defaults()->insert_or_assign("authMethod", "owner");
    EXPECT_TRUE(configuration.isAuthMethodOwner());
}

// The text form is one line: every kind of line break in a value is written as an escape.
TEST_F(ConfigurationTest, TextFormEscapesEveryLineBreakInAValue)
{
    struct Row
    {
        const char* name;
        std::string inside; // stands between "a" and "b" in the value
        std::string written;
    };
    const std::vector<Row> rows = {
        {"line feed", "\n", "\\n"},
        {"carriage return", "\r", "\\r"},
        {"vertical tab", "\v", "\\v"},
        {"form feed", "\f", "\\f"},
        {"next line U+0085", "\u0085", "\\U0085"},
        {"line separator U+2028", "\u2028", "\\U2028"},
        {"paragraph separator U+2029", "\u2029", "\\U2029"},
        {"all of them in a row", "\r\n\v\f\u0085\u2028\u2029", "\\r\\n\\v\\f\\U0085\\U2028\\U2029"},
        {"line separator after a stray lead byte", "\xE2\u2028", "\xE2\\U2028"},
        {"tab stays", "\t", "\t"},
        {"U+2027 and U+202A stay", "\u2027\u202a", "\u2027\u202a"},
        {"U+0084 and U+00C5 stay", "\u0084\u00c5", "\u0084\u00c5"},
        {"a lead byte cut short stays", "\xC2\xE2\x80", "\xC2\xE2\x80"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The letters on both sides show that nothing next to the break is swallowed. For the row
        // with the cut-short lead bytes the value is a, C2, E2, 80, b, and the b must come out
        // intact.
        const std::string value = "a" + row.inside + "b";
        BackendConfiguration configuration = store();
        // The value goes straight into the working copy and not through a file: XML 1.0 cannot
        // hold a vertical tab, a form feed or broken UTF-8, so such rows would not arrive as
        // written. The same value stands in the method, the text and a command, because each of
        // the three is written out separately in the expected line.
        configuration.setDefaults(PropertyDictionary{
            {"authMethod", value}, {"authText", value}, {"controlCommands", PropertyArray{value}}});
        const std::string written = "a" + row.written + "b";
        EXPECT_EQ(configuration.getAsDefaultsString(),
                  "global={authMethod='" + written + "';authText='" + written +
                      "';isWebAppEnabled='0';isEncryptionEnabled='0';"
                      "isDHCPPrintRoamingEnabled='0';controlCommands=(\"" +
                      written + "\");};");
    }
}

// Each setter stores its method's text, and exactly that method's predicate answers yes,
// before and after the value went through the file.
TEST_F(ConfigurationTest, EachMethodSetterStoresItsTextAndOnlyItsPredicateAnswers)
{
    using Setter = void (*)(BackendConfiguration&);
    struct Row
    {
        // Used both as the name in failure messages and as the text expected in the file.
        const char* stored;
        Setter set;
    };
    const std::vector<Row> rows = {
        {"password", [](BackendConfiguration& c) { c.setAuthMethodLoginAndPassword(); }},
        {"login", [](BackendConfiguration& c) { c.setAuthMethodLogin(); }},
        {"owner", [](BackendConfiguration& c) { c.setAuthMethodOwner(); }},
        {"text", [](BackendConfiguration& c) { c.setAuthMethodText(std::string("Badge")); }},
        {"kerberos", [](BackendConfiguration& c) { c.setAuthMethodKerberos(); }},
    };
    // The order of the answers must match the order of the rows below, since the test expects yes
    // at the index of the row and no everywhere else. A new method needs an entry in both places.
    const auto answers = [](const BackendConfiguration& c) {
        return std::vector<bool>{c.isAuthMethodLoginAndPassword(), c.isAuthMethodLogin(),
                                 c.isAuthMethodOwner(), c.isAuthMethodText(),
                                 c.isAuthMethodKerberos()};
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].stored);
        // A method none of the predicates knows, so a setter that does nothing shows.
        writeFile(settingsFile(), fileWithGlobal({{"authMethod", "badge"}}));
        BackendConfiguration configuration = store();
        configuration.load();
        // With the stored method "badge" all five predicates say no. This is the starting point
        // that makes the single yes after the setter meaningful.
        EXPECT_EQ(answers(configuration), std::vector<bool>(rows.size(), false));

        rows[i].set(configuration);
        std::vector<bool> expected(rows.size(), false);
        expected[i] = true;
        EXPECT_EQ(answers(configuration), expected);
        ASSERT_TRUE(configuration.save());
        const PropertyDictionary root = storedRoot();
        EXPECT_EQ(root.at("global").get<PropertyDictionary>()->at("authMethod"),
                  PropertyValue(rows[i].stored));

        // A second store has no part in the first one's working copy, so its answers can come only
        // from the saved file.
        BackendConfiguration reread = store();
        reread.load();
        EXPECT_EQ(answers(reread), expected);
    }
}

// The switches are stored as the texts "1" and "0": not booleans, numbers or "true".
TEST_F(ConfigurationTest, SwitchSettersStoreTheTextsOneAndZero)
{
    using Setter = void (BackendConfiguration::*)(bool);
    struct Row
    {
        const char* key;
        Setter set;
    };
    const std::vector<Row> rows = {
        {"isWebAppEnabled", &BackendConfiguration::setWebAppEnabled},
        {"isEncryptionEnabled", &BackendConfiguration::setEncryptionEnabled},
        {"isDHCPPrintRoamingEnabled", &BackendConfiguration::setDHCPPrintRoamingEnabled},
    };
    for (const Row& row : rows) {
        // Each switch is set in both directions, because a setter that always stored the same text
        // would pass with one of them.
        for (const bool on : {true, false}) {
            SCOPED_TRACE(std::string(row.key) + (on ? " on" : " off"));
            // The file holds the opposite, so a setter that does nothing shows too.
            writeFile(settingsFile(), fileWithGlobal({{row.key, on ? "0" : "1"}}));
            BackendConfiguration configuration = store();
            configuration.load();
            (configuration.*row.set)(on);
            ASSERT_TRUE(configuration.save());
            // Kept in a named variable because the reference taken next points into it. A
            // reference into the temporary that storedRoot() returns would be left dangling at the
            // end of the statement.
            const PropertyDictionary root = storedRoot();
            const PropertyValue& stored = root.at("global").get<PropertyDictionary>()->at(row.key);
            // get() gives a null pointer when the value is of another kind, so this check both
            // proves that a text was stored and protects the dereference below.
            ASSERT_NE(stored.get<std::string>(), nullptr) << "stored as " << stored.describe();
            EXPECT_EQ(*stored.get<std::string>(), on ? "1" : "0");
        }
    }
}

// Without load or setDefaults there is no dictionary at all: predicates say no, setters change
// nothing and save refuses. The file must keep its exact bytes, since a save from nothing could
// only take settings away.
TEST_F(ConfigurationTest, BeforeLoadNothingMatchesAndSaveLeavesStorageAlone)
{
    const std::string stored = fileWithGlobal({{"authMethod", "owner"}});
    writeFile(settingsFile(), stored);
    BackendConfiguration configuration = store();
    EXPECT_FALSE(configuration.defaults().has_value());
    EXPECT_FALSE(configuration.isAuthMethodLoginAndPassword());
    EXPECT_FALSE(configuration.isAuthMethodOwner());
    EXPECT_FALSE(configuration.isWebAppEnabled());
    EXPECT_TRUE(configuration.controlCommands().empty());
    EXPECT_EQ(configuration.getAuthText(), std::nullopt);
    configuration.setAuthMethodLogin(); // no dictionary to change
    EXPECT_FALSE(configuration.defaults().has_value());
    EXPECT_EQ(configuration.getAsDefaultsString(),
              "global={authMethod='(null)';authText='';isWebAppEnabled='0';isEncryptionEnabled='0';"
              "isDHCPPrintRoamingEnabled='0';controlCommands=();};");

    EXPECT_FALSE(configuration.save());
    // "Read owner" appears although nothing was loaded: the logged method is read from the file,
    // not from the working copy.
    EXPECT_THAT(m_log->lines(), ElementsAre("Read owner", "Update values - failed", "Read owner"));
    EXPECT_EQ(readFile(settingsFile()), stored);
}

// A missing folder is no obstacle for load, which falls back to the defaults as it does for a
// missing file. Only save fails. The log was not cleared here, so the list starts with the two
// lines of load.
TEST_F(ConfigurationTest, SaveIntoAMissingFolderFails)
{
    BackendConfiguration configuration(m_log, (m_dir.path() / "absent").string());
    configuration.load();
    EXPECT_FALSE(configuration.save());
    EXPECT_THAT(m_log->lines(),
                ElementsAre("No configuration found", "Authentication method: password",
                            "Read (null)", "Update values - failed", "Read (null)"));
    EXPECT_THAT(configuration.domain().lastError(), ::testing::HasSubstr("No such file"));
}

// Text that does not parse as a property list may be replaced, but only after its bytes are kept
// beside it under the ending ".corrupt". A file that the reader refuses for its size or depth is
// treated differently: see SaveFailsAndKeepsAFileTheReaderRefuses.
TEST_F(ConfigurationTest, SaveKeepsAnUnreadableFileAsideInsteadOfLosingIt)
{
    writeFile(settingsFile(), "not a plist");
    BackendConfiguration configuration = store();
    configuration.load();
    ASSERT_TRUE(configuration.save());
    EXPECT_EQ(readFile(m_dir.file("com.norvik.VordaBackend.plist.corrupt")), "not a plist");
    EXPECT_TRUE(storedRoot().contains("global"));
}

// Two stores load the same file, each changes something, then they save one after the
// other: what the file holds after both.
TEST_F(ConfigurationTest, SaveAppliesOnlyWhatTheStoreChangedOntoTheStoredSettings)
{
    using Change = std::function<void(BackendConfiguration&)>;
    struct Row
    {
        const char* name;
        std::optional<PropertyDictionary> stored; // "global" before; nullopt: no file
        Change first;
        Change second; // saves after the first
        PropertyDictionary expected;
    };
    // What load fills in when "global" is missing or incomplete. Both stores of a row hold these
    // values even if neither set them, and the rows check that they are not mistaken for changes.
    const PropertyDictionary defaults{
        {"authMethod", "password"},         {"authText", ""},
        {"isWebAppEnabled", "1"},           {"isEncryptionEnabled", "1"},
        {"isDHCPPrintRoamingEnabled", "0"}, {"controlCommands", PropertyArray{}}};
    // Gives the six defaults with some entries replaced or added; with({{"authMethod", "login"}})
    // differs from the defaults in the method only. It cannot take a key away, so the row with a
    // removal builds its result in a lambda of its own.
    const auto with = [&](PropertyDictionary changes) {
        PropertyDictionary out = defaults;
        for (auto& [key, value] : changes) {
            out.insert_or_assign(key, std::move(value));
        }
        return out;
    };
    // A save compares the working copy with what was loaded and applies only the differences to
    // what the file holds now. Take "setting back what was loaded": both stores load "password",
    // the first saves "owner", the second sets "password" again. That equals its loaded value, so
    // it is no change and "owner" stays. A default that load filled in is written only where the
    // file has no value, so the second store's '1' for the web app does not undo the first one's
    // '0'.
    const std::vector<Row> rows = {
        {"different settings on no file: both kept, defaults do not undo the first", std::nullopt,
         [](BackendConfiguration& c) { c.setWebAppEnabled(false); },
         [](BackendConfiguration& c) { c.setControlCommands(std::vector<std::string>{"@PJL"}); },
         with({{"isWebAppEnabled", "0"}, {"controlCommands", PropertyArray{"@PJL"}}})},
        {"the same setting: the later save wins", defaults,
         [](BackendConfiguration& c) { c.setAuthMethodOwner(); },
         [](BackendConfiguration& c) { c.setAuthMethodLogin(); }, with({{"authMethod", "login"}})},
        {"setting back what was loaded is no change", defaults,
         [](BackendConfiguration& c) { c.setAuthMethodOwner(); },
         [](BackendConfiguration& c) { c.setAuthMethodLoginAndPassword(); },
         with({{"authMethod", "owner"}})},
        {"a removal and a change of another setting",
         with({{"authMethod", "text"}, {"authText", "Badge"}}),
         [](BackendConfiguration& c) { c.setAuthMethodText(std::nullopt); },
         [](BackendConfiguration& c) { c.setEncryptionEnabled(false); },
         [&] {
             PropertyDictionary out = with({{"authMethod", "text"}, {"isEncryptionEnabled", "0"}});
             out.erase("authText");
             return out;
         }()},
        {"a setting the other removed is not brought back", with({{"site", "north"}}),
         [](BackendConfiguration& c) { c.defaults()->erase("site"); },
         [](BackendConfiguration& c) { c.setDHCPPrintRoamingEnabled(true); },
         with({{"isDHCPPrintRoamingEnabled", "1"}})},
        {"changes made in place through defaults() count",
         PropertyDictionary{{"authMethod", "owner"}},
         [](BackendConfiguration& c) { c.defaults()->insert_or_assign("site", "south"); },
         [](BackendConfiguration& c) { c.defaults()->insert_or_assign("authMethod", "login"); },
         with({{"authMethod", "login"}, {"site", "south"}})},
        {"a store that changed nothing writes its defaults only where none are stored",
         PropertyDictionary{{"authMethod", "owner"}},
         [](BackendConfiguration& c) { c.setWebAppEnabled(false); }, [](BackendConfiguration&) {},
         with({{"authMethod", "owner"}, {"isWebAppEnabled", "0"}})},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(settingsFile());
        if (row.stored) {
            writeFile(settingsFile(), fileWithGlobal(*row.stored));
        }
        BackendConfiguration first = store();
        BackendConfiguration second = store();
        // Both stores must load before either saves. If the second loaded after the first save it
        // would already hold the first one's change, and no row would test a merge.
        first.load();
        second.load();
        row.first(first);
        row.second(second);
        ASSERT_TRUE(first.save());
        ASSERT_TRUE(second.save());
        EXPECT_EQ(storedRoot().at("global"), PropertyValue(row.expected));
    }
}

TEST_F(ConfigurationTest, ASecondSaveAppliesOnlyWhatChangedAfterTheFirst)
{
    BackendConfiguration mine = store();
    BackendConfiguration theirs = store();
    mine.load();
    mine.setAuthMethodOwner();
    ASSERT_TRUE(mine.save());
    // Loads after the first save, so the file moves on to "login" while the first store still
    // holds "owner". That gap is what the next save of the first store must not close.
    theirs.load();
    theirs.setAuthMethodLogin();
    ASSERT_TRUE(theirs.save());

    // After a successful save the store compares with what it saved, no longer with what it
    // loaded. The method is therefore unchanged from its point of view, and only this switch is
    // written.
    mine.setWebAppEnabled(false);
    ASSERT_TRUE(mine.save());
    EXPECT_TRUE(mine.isAuthMethodOwner()) << "the working copy stays as it was";
    // A copy and not a reference, because the dictionary returned by storedRoot() is gone at the
    // end of this statement.
    const PropertyDictionary global = *storedRoot().at("global").get<PropertyDictionary>();
    EXPECT_EQ(global.at("authMethod"), PropertyValue("login")) << "saved once, not again";
    EXPECT_EQ(global.at("isWebAppEnabled"), PropertyValue("0"));

    // A reference to the working copy, taken once, keeps carrying changes to later saves.
    BackendConfiguration holder = store();
    holder.load();
    // The reference has to stay valid across save and load, so both must keep the same dictionary
    // object and only change its content. The values east, west and north differ at each step, so
    // a change that was missed would leave an earlier one in the file.
    PropertyDictionary& held = *holder.defaults();
    held.insert_or_assign("site", "east");
    ASSERT_TRUE(holder.save());
    held.insert_or_assign("site", "west");
    ASSERT_TRUE(holder.save());
    holder.load();
    held.insert_or_assign("site", "north");
    ASSERT_TRUE(holder.save());
    EXPECT_EQ(storedRoot().at("global").get<PropertyDictionary>()->at("site"),
              PropertyValue("north"));

    // A store filled only by setDefaults has loaded nothing to compare with: its dictionary
    // replaces "global" whole, and the keys it lacks go. Once saved, it merges like a loaded one.
    BackendConfiguration installed = store();
    installed.setDefaults(PropertyDictionary{{"authMethod", "owner"}});
    ASSERT_TRUE(installed.save());
    EXPECT_EQ(*storedRoot().at("global").get<PropertyDictionary>(),
              (PropertyDictionary{{"authMethod", "owner"}}));
    BackendConfiguration other = store();
    other.load();
    other.setWebAppEnabled(false);
    ASSERT_TRUE(other.save());
    // The installed store never had the key "isWebAppEnabled", neither in its dictionary nor in
    // what it saved. A key missing on both sides is not a removal, so the other store's value must
    // survive this save.
    installed.setAuthMethodLogin();
    ASSERT_TRUE(installed.save());
    const PropertyDictionary after = *storedRoot().at("global").get<PropertyDictionary>();
    EXPECT_EQ(after.at("authMethod"), PropertyValue("login"));
    EXPECT_EQ(after.at("isWebAppEnabled"), PropertyValue("0")) << "the other store's change stays";
}

// A file the reader refuses is not known to be broken: a save leaves it for an administrator.
TEST_F(ConfigurationTest, SaveFailsAndKeepsAFileTheReaderRefuses)
{
    // Builds a small file that unfolds into a huge one. Each turn makes a list that names the
    // previous object twice, so the number of texts doubles: 2 after the first turn, 4 after the
    // second, 2^40 after the fortieth. The file itself holds only one "x" and 40 short lists
    // there, so the size limit does not catch it.
    BinaryPlistBuilder shared;
    std::uint32_t inner = shared.ascii("x");
    for (int i = 0; i < 40; ++i) {
        inner = shared.array({inner, inner});
    }
    const std::uint32_t key = shared.ascii("global");
    struct Row
    {
        const char* name;
        std::string file;
    };
    const std::vector<Row> rows = {
        {"over the size limit",
         fileWithGlobal({{"authMethod", "owner"},
                         {"padding", std::string(PreferencesDomain::kMaxFileSize, 'x')}})},
        {"XML nested 200,000 deep", nestedXml(200000)},
        {"binary nested 200,000 deep", nestedBinary(200000)},
        {"binary sharing objects into 2^40 values",
         shared.bytes(shared.dictionary({{key, inner}}))},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        writeFile(settingsFile(), row.file);
        m_log->clear();
        BackendConfiguration configuration = store();
        configuration.load();
        // Gives the save a real change to write. Load has fallen back to the defaults as for a
        // missing file, and writing those would wipe out settings that the store could not see.
        configuration.setAuthMethodLogin();
        EXPECT_FALSE(configuration.save());
        EXPECT_THAT(m_log->lines(),
                    ElementsAre("No configuration found", "Authentication method: password",
                                "Read (null)", "Update values - failed", "Read (null)"));
        // The error must name the file, since someone has to find it and deal with it by hand.
        EXPECT_THAT(configuration.domain().lastError(),
                    ::testing::HasSubstr(settingsFile().string()));
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both texts on a failure, and
        // these files can be larger than the size limit.
        EXPECT_TRUE(readFile(settingsFile()) == row.file) << "the file was changed";
        EXPECT_FALSE(std::filesystem::exists(m_dir.file("com.norvik.VordaBackend.plist.corrupt")));
    }
}

// Runs `body` in a child process and returns its exit status (or -1).
template <typename Body> int inChild(Body body)
{
    // The child has a copy of the test's memory, so a changed user, limit or signal setting ends
    // with it and never touches the parent. It leaves through _exit, which runs no destructors;
    // the fixture's folder therefore stays in place for the checks that the parent makes
    // afterwards.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An exit status is one byte, so the bodies return small codes. A child ended by a signal
    // gives -1, which none of them returns.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// In a child: as root, becomes `user` for good; false when that fails. Others stay as they are.
bool dropRootTo(const std::optional<Unprivileged>& user)
{
    // The order matters: once the user id is no longer 0, the process may not change its groups.
    // Setting the real, effective and saved ids together leaves no way back to root. A process
    // that is not root passes at the first condition without any call.
    return ::geteuid() != 0 || (user && ::setgroups(0, nullptr) == 0 &&
                                ::setresgid(user->gid, user->gid, user->gid) == 0 &&
                                ::setresuid(user->uid, user->uid, user->uid) == 0);
}

/// Fails for anything in `dir` besides the settings file and its lock file.
void expectNoTemporaryFileIn(const std::filesystem::path& dir)
{
    // The names must match exactly, so a file with any other ending fails the check as well.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        EXPECT_THAT(
            entry.path().filename().string(),
            ::testing::AnyOf("com.norvik.VordaBackend.plist", "com.norvik.VordaBackend.plist.lock"))
            << "temporary file left behind";
    }
}

// Tests run as root, who may write anywhere: the refusing case drops to nobody in a child.
TEST_F(ConfigurationTest, SaveByAProcessThatMayNotWriteReportsFailureAndKeepsTheFile)
{
    const std::optional<Unprivileged> nobody = unprivilegedUser();
    if (::geteuid() == 0 && !nobody) {
        GTEST_SKIP() << "no nobody/nogroup to drop to";
    }
    struct Row
    {
        const char* name;
        bool lockFileExists;
    };
    // Without a lock file the child would have to create one in a folder it may not write to; with
    // one it meets a file that only its owner may write. Both ways must end in the same refusal
    // and the same log lines.
    for (const Row row : {Row{"no lock file yet", false}, Row{"lock file made by root", true}}) {
        SCOPED_TRACE(row.name);
        const std::string stored = fileWithGlobal({{"authMethod", "login"}, {"site", "north"}});
        writeFile(settingsFile(), stored);
        ::chmod(settingsFile().c_str(), 0644);
        std::filesystem::remove(m_dir.file("com.norvik.VordaBackend.plist.lock"));
        if (row.lockFileExists) {
            writeFile(m_dir.file("com.norvik.VordaBackend.plist.lock"), "");
            ::chmod(m_dir.file("com.norvik.VordaBackend.plist.lock").c_str(), 0644);
        }
        // Readable and traversable for nobody, writable only for root (or for no one).
        ::chmod(m_dir.str().c_str(), ::geteuid() == 0 ? 0755 : 0555);

        // The child's log exists only in the child's memory, so its lines come back through this
        // pipe. The exit status alone would not show what was logged.
        int pipeFds[2];
        ASSERT_EQ(::pipe(pipeFds), 0);
        const int status = inChild([&] {
            ::close(pipeFds[0]);
            if (!dropRootTo(nobody)) {
                // Codes 10 and 11 mean that the set-up failed, 1 that save claimed success, and 0
                // that it refused as it should.
                return 10;
            }
            auto log = std::make_shared<CapturingSystemLog>();
            BackendConfiguration configuration(log, m_dir.str());
            configuration.load();
            configuration.setAuthMethodOwner();
            const bool saved = configuration.save();
            std::string report;
            for (const std::string& line : log->lines()) {
                report += line + "\n";
            }
            if (::write(pipeFds[1], report.data(), report.size()) < 0) {
                return 11;
            }
            return saved ? 1 : 0;
        });
        ::close(pipeFds[1]);
        std::string report;
        char buffer[512];
        // The loop ends when no write end is open any more, so the parent has closed its own
        // before it reads. The child has already ended by then; its few lines fit into the pipe's
        // buffer, so it never had to wait for a reader.
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
            report.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(pipeFds[0]);
        ::chmod(m_dir.str().c_str(), 0700);

        EXPECT_EQ(status, 0) << "save must answer false";
        // The method is "login" before and after the write, although the child's working copy says
        // "owner": the second "Read" line shows what is really stored.
        EXPECT_EQ(report, "Configuration found\nAuthentication method: login\nRead login\n"
                          "Update values - failed\nRead login\n");
        EXPECT_EQ(readFile(settingsFile()), stored);
    }
}

// A file the saving process cannot read may hold keys it cannot see: replacing it would
// lose them, so save refuses.
TEST_F(ConfigurationTest, SaveFailsAndKeepsTheFileWhenTheOldFileCannotBeRead)
{
    const std::optional<Unprivileged> nobody = unprivilegedUser();
    if (::geteuid() == 0 && !nobody) {
        GTEST_SKIP() << "no nobody/nogroup to drop to";
    }
    const std::string stored = fileWithGlobal({{"authMethod", "login"}, {"site", "north"}});
    writeFile(settingsFile(), stored);
    // The folder lets anyone make the lock and temporary files; only the file is closed.
    ::chmod(m_dir.str().c_str(), 0777);
    ::chmod(settingsFile().c_str(), ::geteuid() == 0 ? 0600 : 0);

    const int status = inChild([&] {
        if (!dropRootTo(nobody)) {
            return 10;
        }
        auto log = std::make_shared<CapturingSystemLog>();
        BackendConfiguration configuration(log, m_dir.str());
        configuration.load();
        configuration.setAuthMethodOwner();
        // The folder would let the child put a new file in the place of the old one without being
        // able to read it, so the file system does not stop the loss here. The refusal has to come
        // from save itself.
        const bool saved = configuration.save();
        const std::vector<std::string> expected = {"No configuration found",
                                                   "Authentication method: password", "Read (null)",
                                                   "Update values - failed", "Read (null)"};
        // The log is compared inside the child, which saves the pipe that the test above needs.
        // The result is 1 for a save that claimed success, 0 for the expected lines and 2 for any
        // others.
        return saved ? 1 : log->lines() == expected ? 0 : 2;
    });
    ::chmod(settingsFile().c_str(), 0644);
    ::chmod(m_dir.str().c_str(), 0700);

    EXPECT_EQ(status, 0) << "1: save answered true; 2: other log lines";
    EXPECT_EQ(readFile(settingsFile()), stored);
    expectNoTemporaryFileIn(m_dir.path());
}

TEST_F(ConfigurationTest, SaveThatRunsOutOfSpaceFailsAndLeavesNoPartialFile)
{
    const std::string stored = fileWithGlobal({{"authMethod", "login"}});
    writeFile(settingsFile(), stored);
    // A file-size limit makes write() fail the way a full disk does.
    const int status = inChild([&] {
        // By default this signal ends a process that writes past its file-size limit. Ignored, it
        // lets write() fail with an error, which is the path under test.
        std::signal(SIGXFSZ, SIG_IGN);
        // The limit is 64 bytes. The 20 commands set below have 22 characters each, 440 bytes of
        // text alone, so the new file cannot fit and writing breaks off on the way.
        const rlimit limit{64, 64};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            return 10;
        }
        auto log = std::make_shared<CapturingSystemLog>();
        BackendConfiguration configuration(log, m_dir.str());
        configuration.load();
        configuration.setControlCommands(std::vector<std::string>(20, "a long control command"));
        const bool saved = configuration.save();
        // The last line is what save reads back after the failed write. "Read login" means that a
        // reader still gets the old file and not a partial one.
        const bool lastReadIsOld = log->lines().back() == "Read login";
        return !saved && lastReadIsOld ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readFile(settingsFile()), stored);
    expectNoTemporaryFileIn(m_dir.path());
}

// Walks through the layer beneath the store. A staged value is seen at once by the object that
// staged it, by nobody else before writeStaged(), and by another object only after that object's
// reload().
TEST_F(ConfigurationTest, DomainStagesChangesAndRereadsOnReload)
{
    PreferencesDomain domain("com.norvik.VordaBackend", m_dir.str());
    PreferencesDomain other("com.norvik.VordaBackend", m_dir.str());
    EXPECT_TRUE(domain.writeStaged()) << "nothing staged is nothing to fail";
    domain.setValue("a", PropertyValue("1"));
    EXPECT_EQ(domain.copyValue("a"), PropertyValue("1"));
    other.reload();
    EXPECT_EQ(other.copyValue("a"), std::nullopt);
    ASSERT_TRUE(domain.writeStaged());
    EXPECT_EQ(other.copyValue("a"), std::nullopt) << "only reload re-reads";
    other.reload();
    EXPECT_EQ(other.copyValue("a"), PropertyValue("1"));

    other.setValue("b", PropertyValue("2"));
    ASSERT_TRUE(other.writeStaged());
    // A nullopt value stages a removal. This object has never seen "b", which the other one wrote
    // in the meantime, so its write has to start from the current file and apply only its own
    // staged key.
    domain.setValue("a", std::nullopt);
    ASSERT_TRUE(domain.writeStaged());
    EXPECT_EQ(domain.copyValue("a"), std::nullopt);
    EXPECT_EQ(domain.copyValue("b"), PropertyValue("2")) << "keys it did not stage stay";

    // Taking a value removes it from the object's view without staging a removal, so the file
    // still has it and a reload brings it back.
    EXPECT_EQ(domain.takeValue("b"), PropertyValue("2"));
    EXPECT_EQ(domain.copyValue("b"), std::nullopt) << "taken until the next reload";
    domain.reload();
    EXPECT_EQ(domain.copyValue("b"), PropertyValue("2"));

    // An update runs on the value the file holds when it is written, after what is staged.
    const auto increment = [](std::optional<PropertyValue> stored) {
        // A missing value, or one that is not an integer, makes the counter start at 0; otherwise
        // it goes up by one.
        const std::int64_t* number = stored ? stored->get<std::int64_t>() : nullptr;
        return std::optional<PropertyValue>(number ? *number + 1 : std::int64_t{0});
    };
    // Two updates on a missing value give 0 and then 1, which is what the object shows before
    // writing. The other object then stores 40, so at the write both updates run again on that
    // value: 41, then 42. Had the object written its earlier result, the file would hold 1.
    domain.updateValue("n", increment);
    domain.updateValue("n", increment);
    EXPECT_EQ(domain.copyValue("n"), PropertyValue(1));
    other.setValue("n", PropertyValue(40));
    ASSERT_TRUE(other.writeStaged());
    ASSERT_TRUE(domain.writeStaged());
    EXPECT_EQ(domain.copyValue("n"), PropertyValue(42));
    EXPECT_EQ(domain.copyValue("b"), PropertyValue("2"));
}

// Two processes save in a loop while this one reads: every read parses, no key goes missing.
TEST_F(ConfigurationTest, ConcurrentWritersNeitherTearTheFileNorLoseKeys)
{
    constexpr int kRounds = 60;
    // Written before the children start, because the parent reads at once and insists on finding
    // the file with "global" and "keep" in it.
    writeFile(settingsFile(),
              xmlOf(PropertyDictionary{{"global", PropertyDictionary{{"authMethod", "owner"}}},
                                       {"keep", "me"}}));
    std::vector<pid_t> children;
    for (const std::string key : {"a", "b"}) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // One domain object serves all rounds, while the store below is made anew each time.
            // Each round thus writes the file twice, by two routes, against the other process
            // doing the same.
            PreferencesDomain domain("com.norvik.VordaBackend", m_dir.str());
            int result = 0;
            for (int i = 1; i <= kRounds && result == 0; ++i) {
                BackendConfiguration configuration(std::make_shared<CapturingSystemLog>(),
                                                   m_dir.str());
                configuration.load();
                configuration.setControlCommands(std::vector<std::string>{key + std::to_string(i)});
                if (!configuration.save()) {
                    // The child cannot report through gtest, so it ends with 1 for a failed store
                    // save and 2 for a failed domain write. The loop stops at the first failure.
                    result = 1;
                }
                domain.setValue(key, PropertyValue(i));
                if (!domain.writeStaged()) {
                    result = 2;
                }
            }
            ::_exit(result);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }

    // The last number seen for each counter. A counter may be missing until its first write; from
    // then on it must be there in every read and never go down, as it would if one process wrote
    // back an old view of the other's key.
    std::map<std::string, std::int64_t> lastSeen;
    int reads = 0;
    int running = 2;
    std::vector<int> statuses;
    while (running > 0) {
        ++reads;
        const std::optional<std::string> bytes = readFile(settingsFile());
        ASSERT_TRUE(bytes.has_value());
        std::optional<PropertyValue> root = PropertyList::parse(*bytes);
        // A failure prints the bytes, since the file will have been replaced by the time anyone
        // looks at it.
        ASSERT_TRUE(root && root->get<PropertyDictionary>()) << "torn file: " << *bytes;
        const PropertyDictionary& dictionary = *root->get<PropertyDictionary>();
        ASSERT_EQ(dictionary.count("keep"), 1u);
        const PropertyDictionary* global = dictionary.at("global").get<PropertyDictionary>();
        ASSERT_TRUE(global);
        ASSERT_EQ(global->at("authMethod"), PropertyValue("owner"));
        for (const char* key : {"a", "b"}) {
            auto it = dictionary.find(key);
            if (lastSeen.contains(key)) {
                ASSERT_NE(it, dictionary.end()) << key << " was lost";
                ASSERT_GE(*it->second.get<std::int64_t>(), lastSeen[key]) << key << " went back";
            }
            if (it != dictionary.end()) {
                lastSeen[key] = *it->second.get<std::int64_t>();
            }
        }
        // Cleared so that front() is the first line of this reader and not of one from an earlier
        // turn.
        m_log->clear();
        BackendConfiguration reader = store();
        reader.load();
        ASSERT_EQ(m_log->lines().front(), "Configuration found");
        for (pid_t& pid : children) {
            int status = 0;
            // WNOHANG lets the reading go on while the children work. A collected child is marked
            // with 0, and the test for a positive number is needed because waitpid() takes 0 to
            // mean any child of the process group.
            if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
                statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
                pid = 0;
                --running;
            }
        }
    }
    EXPECT_THAT(statuses, ElementsAre(0, 0));
    const PropertyDictionary root = storedRoot();
    // Each process counted to 60 under its own key. Both end values together show that neither
    // lost a write to the other.
    EXPECT_EQ(root.at("a"), PropertyValue(kRounds));
    EXPECT_EQ(root.at("b"), PropertyValue(kRounds));
    EXPECT_EQ(root.at("keep"), PropertyValue("me"));
    // More than one read means that at least one child was still running after the first, so
    // reading and writing did overlap.
    EXPECT_GT(reads, 1);
}

// Each round, two processes load, then both save at once, each a different setting: the
// round must end with both settings stored.
TEST_F(ConfigurationTest, TwoProcessesSavingDifferentSettingsAtOnceKeepBoth)
{
    constexpr int kRounds = 100;
    struct Child
    {
        pid_t pid = -1;
        int go = -1;   // parent writes one byte per step
        int done = -1; // child answers one byte per step
    };
    // The two processes touch different settings, and the round number is part of each value. A
    // value left over from an earlier round therefore does not count as kept.
    const auto change = [](BackendConfiguration& c, int who, int round) {
        if (who == 0) {
            c.setAuthMethodText("badge " + std::to_string(round));
        } else {
            c.setControlCommands(std::vector<std::string>{"@PJL " + std::to_string(round)});
        }
    };
    std::vector<Child> children(2);
    for (int who = 0; who < 2; ++who) {
        int toChild[2];
        int toParent[2];
        ASSERT_EQ(::pipe(toChild), 0);
        ASSERT_EQ(::pipe(toParent), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            // Each round has two steps, each started by one byte from the parent. After the first
            // the child loads, makes its change and answers 'l'; after the second it saves and
            // answers 's' for success or 'f' for failure. A read that does not give exactly one
            // byte ends the child with status 1.
            for (int round = 1; round <= kRounds; ++round) {
                BackendConfiguration configuration(std::make_shared<CapturingSystemLog>(),
                                                   m_dir.str());
                char go = 0;
                if (::read(toChild[0], &go, 1) != 1) {
                    ::_exit(1);
                }
                configuration.load();
                change(configuration, who, round);
                if (::write(toParent[1], "l", 1) != 1 || ::read(toChild[0], &go, 1) != 1) {
                    ::_exit(1);
                }
                const char saved = configuration.save() ? 's' : 'f';
                if (::write(toParent[1], &saved, 1) != 1) {
                    ::_exit(1);
                }
            }
            ::_exit(0);
        }
        ASSERT_GT(pid, 0);
        ::close(toChild[0]);
        ::close(toParent[1]);
        children[static_cast<std::size_t>(who)] = Child{pid, toChild[1], toParent[0]};
    }
    const auto stepAll = [&](std::string& answers) {
        // Both children get their byte before any answer is awaited, so they run at the same time.
        // Waiting after each write would make them take turns, and the saves would never meet. The
        // answers are collected in the order of the children.
        for (const Child& child : children) {
            if (::write(child.go, "g", 1) != 1) {
                return false;
            }
        }
        answers.clear();
        for (const Child& child : children) {
            char byte = 0;
            if (::read(child.done, &byte, 1) != 1) {
                return false;
            }
            answers.push_back(byte);
        }
        return true;
    };
    int lost = 0;
    for (int round = 1; round <= kRounds; ++round) {
        std::string answers;
        // Waits until both have loaded. Only then is each sure to hold a working copy without the
        // other's change of this round.
        ASSERT_TRUE(stepAll(answers) && answers == "ll") << "round " << round << ": load";
        // Both have loaded the same file; now both save at once.
        ASSERT_TRUE(stepAll(answers)) << "round " << round << ": save";
        // Both saves must succeed: running into the other process may delay a save but must not
        // make it fail.
        ASSERT_EQ(answers, "ss") << "round " << round;
        BackendConfiguration reader = store();
        reader.load();
        const bool both =
            reader.getAuthText() == "badge " + std::to_string(round) &&
            reader.controlCommands() == std::vector<std::string>{"@PJL " + std::to_string(round)};
        EXPECT_TRUE(both) << "round " << round << ": " << reader.getAsDefaultsString();
        // Counted apart from the EXPECT above, so the test goes through all rounds and tells at
        // the end how many lost a setting.
        lost += both ? 0 : 1;
    }
    for (const Child& child : children) {
        ::close(child.go);
        ::close(child.done);
        int status = 0;
        ::waitpid(child.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(lost, 0);
}

// The backend's bound on the wait for its user: stored values and what they give.
// Read like the agent's wait (that table covers the forms); its own default and range.
TEST_F(ConfigurationTest, PrintServerTimeoutHasItsOwnDefaultAndRange)
{
    // 3600 is still accepted, while 3601 falls back to the default of 60 and is not cut down to
    // the limit. The integer 5 counts like the text "5", which differs from the on/off switches,
    // where a number is never on.
    const std::vector<std::pair<std::optional<PropertyValue>, int>> rows = {
        {std::nullopt, 60},
        {PropertyValue("3600"), 3600},
        {PropertyValue("3601"), 60},
        {PropertyValue(5), 5},
        {PropertyValue("x"), 60}};
    for (const auto& [stored, expected] : rows) {
        PropertyDictionary global{{"authMethod", "owner"}};
        if (stored) {
            global.emplace(BackendConfiguration::kPrintServerTimeoutKey, *stored);
        }
        writeFile(settingsFile(), fileWithGlobal(global));
        BackendConfiguration configuration = store();
        configuration.load();
        EXPECT_EQ(configuration.printServerTimeoutSeconds(), expected);
    }
}

// Stored files without pins read as before; entries that are not texts never match a server.
TEST_F(ConfigurationTest, PinnedCertificatesAreAListOfTexts)
{
    // A text in place of the list gives no pins at all. Inside a list, an entry of another kind
    // becomes an empty text and keeps its place: three entries in, three out.
    const std::vector<std::pair<std::optional<PropertyValue>, std::vector<std::string>>> rows = {
        {std::nullopt, {}},
        {PropertyValue("h:1=ab"), {}},
        {PropertyValue(PropertyArray{"h:1=ab", 5, true}), {"h:1=ab", "", ""}},
    };
    for (const auto& [stored, expected] : rows) {
        PropertyDictionary global{{"authMethod", "owner"}};
        if (stored) {
            global.emplace(BackendConfiguration::kPinnedCertificatesKey, *stored);
        }
        writeFile(settingsFile(), fileWithGlobal(global));
        BackendConfiguration configuration = store();
        configuration.load();
        EXPECT_EQ(configuration.pinnedCertificates(), expected);
        // A wrongly shaped pin entry must not make load give up on the rest of "global".
        EXPECT_TRUE(configuration.isAuthMethodOwner());
    }
}

TEST_F(ConfigurationTest, AgentWaitFallsBackToItsDefaultForAnythingButSecondsInRange)
{
    struct Row
    {
        const char* name;
        std::optional<PropertyValue> stored;
        int expected;
    };
    // Taken from the class, so the rows test the rule and need no change when the default does.
    const int fallback = BackendConfiguration::kDefaultAgentWaitSeconds;
    // The whole text has to consist of digits: a sign, a blank or a unit after the number gives
    // the default, not the part that could be read. Out of range gives the default too, so 86401
    // does not become 86400. The 23-digit number is there because it must not wrap around into
    // some value within the range.
    const std::vector<Row> rows = {
        {"absent", std::nullopt, fallback},
        {"digits", PropertyValue("45"), 45},
        {"integer", PropertyValue(90), 90},
        {"the largest", PropertyValue("86400"), 86400},
        {"past the largest", PropertyValue("86401"), fallback},
        {"zero", PropertyValue("0"), fallback},
        {"negative", PropertyValue(-5), fallback},
        {"sign", PropertyValue("+5"), fallback},
        {"blank after the digits", PropertyValue("5 "), fallback},
        {"unit", PropertyValue("5s"), fallback},
        {"empty text", PropertyValue(""), fallback},
        {"too large for any integer", PropertyValue("99999999999999999999999"), fallback},
        {"a list", PropertyValue(PropertyArray{"5"}), fallback},
        {"a boolean", PropertyValue(true), fallback},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PropertyDictionary global{{"authMethod", "owner"}};
        if (row.stored) {
            global.emplace(BackendConfiguration::kAgentWaitKey, *row.stored);
        }
        writeFile(settingsFile(), fileWithGlobal(global));
        BackendConfiguration configuration = store();
        configuration.load();
        EXPECT_EQ(configuration.agentWaitSeconds(), row.expected);
    }
}

// The ticket's service name is a plain service name or the default; a value that would put
// a slash, a realm or a blank into the principal never reaches it.
TEST_F(ConfigurationTest, KerberosServiceNameIsAPlainNameOrTheDefault)
{
    struct Row
    {
        const char* name;
        std::optional<PropertyValue> stored;
        std::string expected;
    };
    const std::string fallback = BackendConfiguration::kDefaultKerberosServiceName;
    // Letters, '-' and '_' pass. A slash or an at sign would turn the name into part of a longer
    // principal, so such a value is dropped as a whole and not shortened. The same goes for 65
    // characters and for a value that is not a text.
    const std::vector<Row> rows = {
        {"absent", std::nullopt, fallback},
        {"a name", PropertyValue("ipp"), "ipp"},
        {"with - and _", PropertyValue("print_srv-1"), "print_srv-1"},
        {"a principal", PropertyValue("HTTP/other.example"), fallback},
        {"a realm", PropertyValue("HTTP@EXAMPLE"), fallback},
        {"a blank", PropertyValue("HT TP"), fallback},
        {"empty", PropertyValue(""), fallback},
        {"too long", PropertyValue(std::string(65, 'a')), fallback},
        {"a number", PropertyValue(5), fallback},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PropertyDictionary global{{"authMethod", "kerberos"}};
        if (row.stored) {
            global.emplace(BackendConfiguration::kKerberosServiceKey, *row.stored);
        }
        writeFile(settingsFile(), fileWithGlobal(global));
        BackendConfiguration configuration = store();
        configuration.load();
        EXPECT_TRUE(configuration.isAuthMethodKerberos());
        EXPECT_EQ(configuration.kerberosServiceName(), row.expected);
    }
    // The file still has the last row's number as service name. The first save replaces it with
    // "ipp". The setter then meets a name that is no service name and removes the entry from the
    // working copy, and the second save carries that removal into the file.
    BackendConfiguration configuration = store();
    configuration.load();
    configuration.setKerberosServiceName("ipp");
    ASSERT_TRUE(configuration.save());
    configuration.setKerberosServiceName("HTTP/x");
    ASSERT_TRUE(configuration.save());
    EXPECT_EQ(storedRoot().at("global").get<PropertyDictionary>()->count(
                  BackendConfiguration::kKerberosServiceKey),
              0u)
        << "a name that is not a service name removes the entry";
}

TEST_F(ConfigurationTest, AgentWaitIsSavedAsATextAndOutOfRangeRemovesIt)
{
    BackendConfiguration configuration = store();
    configuration.load();
    // Given as a number but stored as the text "20", in line with the switches, which are stored
    // as texts as well.
    configuration.setAgentWaitSeconds(20);
    ASSERT_TRUE(configuration.save());
    EXPECT_EQ(storedRoot().at("global").get<PropertyDictionary>()->at("agentWaitSeconds"),
              PropertyValue("20"));
    // The text form stays the six settings.
    EXPECT_EQ(configuration.getAsDefaultsString().find("agentWait"), std::string::npos);
    // Zero is outside the range, so the setter takes the entry away instead of storing a value
    // that reading would reject. The getter then answers with the default.
    configuration.setAgentWaitSeconds(0);
    ASSERT_TRUE(configuration.save());
    EXPECT_EQ(storedRoot().at("global").get<PropertyDictionary>()->count("agentWaitSeconds"), 0u);
    EXPECT_EQ(configuration.agentWaitSeconds(), BackendConfiguration::kDefaultAgentWaitSeconds);
}

TEST(SyslogSystemLogTest, StandardErrorGetsEachCallAsOneLineUnlessTheProgramKeepsItToSyslog)
{
    struct Row
    {
        const char* name;
        std::shared_ptr<SystemLog> log;
        const char* expected;
    };
    // The expected text has one line per call. The line feed and the carriage return inside the
    // message come out as \n and \r, and the byte 1 as the four characters \x01, so a message
    // cannot look like two lines or send control bytes to a terminal.
    const std::vector<Row> rows = {
        {"the default of the agent and tools", SystemLog::standard(),
         "Read password\nAuthentication method: two\\nlines\\r\\x01\n"},
        {"syslog and standard error",
         SystemLog::standard(SystemLog::Destination::SyslogAndStandardError),
         "Read password\nAuthentication method: two\\nlines\\r\\x01\n"},
        // A CUPS backend: its standard error is the scheduler's status channel.
        {"syslog only", SystemLog::standard(SystemLog::Destination::SyslogOnly), ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::filesystem::path captured = dir.file("stderr");
        // Standard error belongs to the whole process, so the original is kept in a second
        // descriptor and put back right after the two writes. The check below runs only then, and
        // the captured file holds nothing but the log's own output.
        const int saved = ::dup(STDERR_FILENO);
        const int file = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(file, 0);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        row.log->write("Read password");
        row.log->write("Authentication method: two\nlines\r\x01");
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        EXPECT_EQ(readFile(captured), row.expected);
    }
}

} // namespace
