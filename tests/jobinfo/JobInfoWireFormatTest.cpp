/*
 * Checks the JSON message form of a JobInfo record in both directions. Texts go through
 * initWithJSON and the five message fields are compared; serialize then writes the record, and its
 * output is parsed again to compare members, order and layout. Other tests fill records through
 * the setters, read a written reply back, and probe the nesting limit with generated input. The
 * last table compares readPlainMessage, which handles simple messages directly, with
 * readMessageWithJsonLibrary, and checks that initWithJSON agrees with the library whichever
 * reader applies.
 */
#include "CaseName.h"
#include "vorda/JobInfo.h"

#include "JobInfoMessage.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

using vorda::JobInfo;
using vorda::OptString;

namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// The five message fields of a record, in wire order.
struct MessageFields
{
    OptString messageType;
    OptString jobId;
    OptString login;
    OptString password;
    OptString browserLink;
};

// The fields are optional texts, so this tells an absent field (nullopt) from an empty one.
// Reading keeps that difference, although writing can turn both into "".
void expectFields(const JobInfo& info, const MessageFields& want)
{
    EXPECT_EQ(info.messageType(), want.messageType);
    EXPECT_EQ(info.jobId(), want.jobId);
    EXPECT_EQ(info.login(), want.login);
    EXPECT_EQ(info.password(), want.password);
    EXPECT_EQ(info.browserLink(), want.browserLink);
}

// Parses serialize's text and gives its members in the order written. Fails the test when
// the text is not a JSON object of text members.
Members membersOf(const std::string& text)
{
    Members members;
    // ordered_json keeps members in the order written, whereas the library's default object type
    // sorts them by key and would hide a wrong order. The false argument turns exceptions off: bad
    // text gives a discarded value, which is not an object and is reported by the next check.
    const auto parsed = nlohmann::ordered_json::parse(text, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << text;
    // EXPECT_TRUE records the failure but does not stop the function, so it returns here before
    // walking something that is not an object.
    if (!parsed.is_object())
        return members;
    for (const auto& [key, value] : parsed.items()) {
        EXPECT_TRUE(value.is_string()) << key;
        // A member that is not text has already failed the test; it is entered as "" because
        // get<std::string>() would throw on it.
        members.emplace_back(key, value.is_string() ? value.get<std::string>() : "");
    }
    return members;
}

// Confirms that reading a message touches nothing beyond its five fields. Even the queue and the
// server list must be absent here, unlike in a record made from an argument vector, which starts
// with "secure" and an empty list.
void expectNothingElseSet(const JobInfo& info)
{
    EXPECT_EQ(info.card(), std::nullopt);
    EXPECT_EQ(info.note(), std::nullopt);
    EXPECT_EQ(info.queue(), std::nullopt);
    EXPECT_EQ(info.title(), std::nullopt);
    EXPECT_EQ(info.domain(), std::nullopt);
    EXPECT_EQ(info.machineName(), std::nullopt);
    EXPECT_EQ(info.copies(), std::nullopt);
    EXPECT_EQ(info.options(), std::nullopt);
    EXPECT_EQ(info.jobFile(), std::nullopt);
    EXPECT_EQ(info.code(), std::nullopt);
    EXPECT_EQ(info.messageContent(), std::nullopt);
    EXPECT_EQ(info.printServerURI(), std::nullopt);
    EXPECT_EQ(info.printServers(), nullptr);
    EXPECT_EQ(info.activePrintServer(), nullptr);
}

// All five fields absent, which is also what a rejected text must give.
const MessageFields kNone{};

// One text with two expectations: the fields read from it, and the members serialize then writes.
// They are listed separately because the two can differ: a login can be read and still not be
// written.
struct WireCase
{
    const char* name;
    OptString text;
    MessageFields fields;
    Members serialized;
};

const Members kNoMembers{};

// Writing depends on the first two fields. Without messageType the object is empty; without jobId
// it ends after messageType, so "Print" with a login and password but no jobId writes one member.
// With both, all five are written and absent ones become "". Numbers keep their source text, so
// 1.50 is not shortened to 1.5. Rows with a NUL byte pass an explicit length, since a plain
// literal would end there: the object {"messageType":"Login"} has 23 characters, and the NUL and
// "junk" bring it to 28.
const std::vector<WireCase> kWireCases = {
    {"a full request sets all five fields",
     R"({"messageType":"LoginAndPassword","jobId":"17","login":"ann","password":"pw",
         "browserLink":"https://x.test/a"})",
     {"LoginAndPassword", "17", "ann", "pw", "https://x.test/a"},
     {{"messageType", "LoginAndPassword"},
      {"jobId", "17"},
      {"login", "ann"},
      {"password", "pw"},
      {"browserLink", "https://x.test/a"}}},
    {"missing password and browserLink stay absent and are written as empty",
     R"({"messageType":"Login","jobId":"5","login":"bob"})",
     {"Login", "5", "bob", std::nullopt, std::nullopt},
     {{"messageType", "Login"},
      {"jobId", "5"},
      {"login", "bob"},
      {"password", ""},
      {"browserLink", ""}}},
    {"empty texts are kept as empty, not absent",
     R"({"messageType":"","jobId":"","login":"","password":"","browserLink":""})",
     {"", "", "", "", ""},
     {{"messageType", ""}, {"jobId", ""}, {"login", ""}, {"password", ""}, {"browserLink", ""}}},
    {"a missing jobId ends the members after messageType",
     R"({"messageType":"Print","login":"ann","password":"pw"})",
     {"Print", std::nullopt, "ann", "pw", std::nullopt},
     {{"messageType", "Print"}}},
    {"a missing messageType writes an empty object",
     R"({"jobId":"3","login":"ann"})",
     {std::nullopt, "3", "ann", std::nullopt, std::nullopt},
     kNoMembers},
    {"other keys are ignored and not written back",
     R"({"messageType":"Login","jobId":"1","title":"report.pdf","queue":"q","card":"c"})",
     {"Login", "1", std::nullopt, std::nullopt, std::nullopt},
     {{"messageType", "Login"},
      {"jobId", "1"},
      {"login", ""},
      {"password", ""},
      {"browserLink", ""}}},
    {"keys inside nested values are not message keys",
     R"({"messageType":"Login","extra":{"jobId":"9","login":"eve"},"list":[{"login":"x"}]})",
     {"Login", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
     {{"messageType", "Login"}}},
    {"keys are case-sensitive", R"({"MessageType":"Login","jobid":"1","Login":"ann"})", kNone,
     kNoMembers},
    {"escapes and non-ASCII text are decoded",
     R"({"messageType":"Login","jobId":"1","login":"J\u00f6rg \"J\" \\ \/","password":"p\u0000w",
         "browserLink":"日本"})",
     {"Login", "1", "J\xC3\xB6rg \"J\" \\ /", std::string("p\0w", 3), "日本"},
     {{"messageType", "Login"},
      {"jobId", "1"},
      {"login", "J\xC3\xB6rg \"J\" \\ /"},
      {"password", std::string("p\0w", 3)},
      {"browserLink", "日本"}}},
    {"white space around and inside the object is fine",
     " \n\t{ \"messageType\" : \"Login\" ,\r\n \"jobId\" : \"2\" } \n",
     {"Login", "2", std::nullopt, std::nullopt, std::nullopt},
     {{"messageType", "Login"},
      {"jobId", "2"},
      {"login", ""},
      {"password", ""},
      {"browserLink", ""}}},
    {"a number keeps its text",
     R"({"messageType":"Login","jobId":42,"login":-7,"password":1.50,"browserLink":1e3})",
     {"Login", "42", "-7", "1.50", "1e3"},
     {{"messageType", "Login"},
      {"jobId", "42"},
      {"login", "-7"},
      {"password", "1.50"},
      {"browserLink", "1e3"}}},
    {"numbers beyond 64 bits keep their text too",
     R"({"messageType":"Login","jobId":18446744073709551615,"login":123456789012345678901234})",
     {"Login", "18446744073709551615", "123456789012345678901234", std::nullopt, std::nullopt},
     {{"messageType", "Login"},
      {"jobId", "18446744073709551615"},
      {"login", "123456789012345678901234"},
      {"password", ""},
      {"browserLink", ""}}},
    {"null, booleans, objects and arrays are absent",
     R"({"messageType":"Login","jobId":"1","login":null,"password":true,"browserLink":{"a":1}})",
     {"Login", "1", std::nullopt, std::nullopt, std::nullopt},
     {{"messageType", "Login"},
      {"jobId", "1"},
      {"login", ""},
      {"password", ""},
      {"browserLink", ""}}},
    {"a non-text messageType ends the members at once",
     R"({"messageType":["Login"],"jobId":"1","login":"ann"})",
     {std::nullopt, "1", "ann", std::nullopt, std::nullopt},
     kNoMembers},
    {"a false messageType is absent",
     R"({"messageType":false,"jobId":"1"})",
     {std::nullopt, "1", std::nullopt, std::nullopt, std::nullopt},
     kNoMembers},
    {"the last of repeated keys counts",
     R"({"messageType":"Login","messageType":"LoginRetry","jobId":"1","jobId":null})",
     {"LoginRetry", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
     {{"messageType", "LoginRetry"}}},
    {"an empty object", "{}", kNone, kNoMembers},
    {"text that is not JSON", "messageType=Login", kNone, kNoMembers},
    {"empty text", "", kNone, kNoMembers},
    {"absent text", std::nullopt, kNone, kNoMembers},
    {"a top-level array", R"([{"messageType":"Login","jobId":"1"}])", kNone, kNoMembers},
    {"a top-level string", R"("Login")", kNone, kNoMembers},
    {"a top-level number", "42", kNone, kNoMembers},
    {"a top-level literal", "null", kNone, kNoMembers},
    {"a cut-off object keeps nothing read before the cut", R"({"messageType":"Login","jobId":"1",)",
     kNone, kNoMembers},
    {"garbage after the object", R"({"messageType":"Login","jobId":"1"} x)", kNone, kNoMembers},
    {"two objects", R"({"messageType":"Login"}{"jobId":"1"})", kNone, kNoMembers},
    {"comments are not JSON", R"({"messageType":"Login" /* c */})", kNone, kNoMembers},
    {"single quotes are not JSON", R"({'messageType':'Login'})", kNone, kNoMembers},
    {"a trailing comma is not JSON", R"({"messageType":"Login",})", kNone, kNoMembers},
    {"a raw control character in a string is not JSON", "{\"messageType\":\"Lo\ngin\"}", kNone,
     kNoMembers},
    {"invalid UTF-8 in a value", "{\"messageType\":\"Login\",\"login\":\"a\xFF\"}", kNone,
     kNoMembers},
    {"invalid UTF-8 in an ignored key", "{\"messageType\":\"Login\",\"\xC3\x28\":\"x\"}", kNone,
     kNoMembers},
    {"an overlong UTF-8 encoding", "{\"messageType\":\"\xC0\xAF\"}", kNone, kNoMembers},
    {"UTF-8 cut inside a character", "{\"messageType\":\"\xE6\x97\"}", kNone, kNoMembers},
    {"a lone surrogate escape", R"({"messageType":"\ud800"})", kNone, kNoMembers},
    // The parser takes a NUL byte as the end of the text, so a C terminator sent along is
    // harmless.
    {"a NUL byte ends the text",
     std::string("{\"messageType\":\"Login\"}\0junk", 28),
     {"Login", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
     {{"messageType", "Login"}}},
    {"a NUL byte inside the object cuts it", std::string("{\"messageType\":\"Login\"\0}", 24),
     kNone, kNoMembers},
};

class WireFormat : public testing::TestWithParam<WireCase>
{};

TEST_P(WireFormat, ReadsTheFieldsAndWritesTheMembers)
{
    const WireCase& c = GetParam();
    const JobInfo info = JobInfo::initWithJSON(c.text);
    expectFields(info, c.fields);
    // Runs for the rejected texts too: a failed parse must leave the record as bare as an empty
    // object does.
    expectNothingElseSet(info);

    const std::string text = info.serialize();
    EXPECT_EQ(membersOf(text), c.serialized) << text;
    // membersOf compares only content, so this line fixes the layout: the text must equal the
    // library's own output with an indent of four. The ordered type is needed here as well,
    // because sorted keys would put browserLink first.
    EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump(4));
    // Serializing does not change the record, and the second text says the same.
    expectFields(info, c.fields);
    EXPECT_EQ(membersOf(info.serialize()), c.serialized);
}

INSTANTIATE_TEST_SUITE_P(JobInfo, WireFormat, testing::ValuesIn(kWireCases),
                         vorda::test::caseName<WireCase>);

// Serialization of records filled through the writers, as the listener and the credential
// window do.
struct SerializeCase
{
    const char* name;
    MessageFields fields;
    Members serialized;
};

// The setters bypass the JSON reader, so these rows can hold what no accepted text could, such as
// invalid UTF-8. The stray byte in "ann\xFF" is written as the three bytes EF BF BD, the
// replacement character U+FFFD, and so is the cut-off lead byte \xC3. In the rows lacking
// messageType or jobId, the login, password and link are set but must not be written.
const std::vector<SerializeCase> kSerializeCases = {
    {"the bare record", kNone, kNoMembers},
    {"messageType alone", {"Print", std::nullopt, "ann", "pw", "l"}, {{"messageType", "Print"}}},
    {"jobId without messageType", {std::nullopt, "3", "ann", "pw", "l"}, kNoMembers},
    {"messageType and jobId",
     {"CancelPrint", "3", std::nullopt, std::nullopt, std::nullopt},
     {{"messageType", "CancelPrint"},
      {"jobId", "3"},
      {"login", ""},
      {"password", ""},
      {"browserLink", ""}}},
    {"texts needing escapes",
     {"Print", "3", "a\"b\\c\n\t\x01", "</script>", "http://x/?a=1&b=2"},
     {{"messageType", "Print"},
      {"jobId", "3"},
      {"login", "a\"b\\c\n\t\x01"},
      {"password", "</script>"},
      {"browserLink", "http://x/?a=1&b=2"}}},
    {"invalid UTF-8 is replaced, not thrown",
     {"Print", "3", "ann\xFF", "\xC3", "ok"},
     {{"messageType", "Print"},
      {"jobId", "3"},
      {"login", "ann\xEF\xBF\xBD"},
      {"password", "\xEF\xBF\xBD"},
      {"browserLink", "ok"}}},
};

class Serialize : public testing::TestWithParam<SerializeCase>
{};

TEST_P(Serialize, WritesTheMembersInOrder)
{
    const SerializeCase& c = GetParam();
    JobInfo info;
    info.setMessageType(c.fields.messageType);
    info.setJobId(c.fields.jobId);
    info.setLogin(c.fields.login);
    info.setPassword(c.fields.password);
    info.setBrowserLink(c.fields.browserLink);
    // Fields outside the message never travel.
    info.setTitle("title");
    info.setQueue("queue");
    info.setCard("card");
    info.setMessageContent("content");

    std::string text;
    // By default the library's dump throws on invalid UTF-8, so the rows with \xFF and \xC3 would
    // fail here if serialize did not replace such bytes. ASSERT ends the test at this point,
    // because the checks below need the text.
    ASSERT_NO_THROW(text = info.serialize());
    EXPECT_EQ(membersOf(text), c.serialized) << text;
    // Written in the common pretty form.
    EXPECT_EQ(text, nlohmann::ordered_json::parse(text).dump(4));
    // Replacement affects only the written text: the record must still hold "ann\xFF" afterwards,
    // and a second call must write the same text again.
    expectFields(info, c.fields);
    EXPECT_EQ(info.serialize(), text);
}

INSTANTIATE_TEST_SUITE_P(JobInfo, Serialize, testing::ValuesIn(kSerializeCases),
                         vorda::test::caseName<SerializeCase>);

TEST(JobInfoSerialize, IsPrettyPrinted)
{
    JobInfo info;
    info.setMessageType("Print");
    info.setJobId("3");
    const std::string text = info.serialize();
    // Looks for a newline and four spaces as literal characters, so the layout is also checked
    // without the library's dump as the yardstick.
    EXPECT_NE(text.find("\n    \"messageType\": \"Print\""), std::string::npos) << text;
    // browserLink was not set, but with messageType and jobId present it is still written, as an
    // empty text.
    EXPECT_NE(text.find("\n    \"browserLink\": \"\""), std::string::npos) << text;
}

TEST(JobInfoSerialize, ReplyReadsBackAsTheSameMessage)
{
    // The request has neither password nor browserLink, and its jobId is not set again below, so
    // the 77 in the reply shows that the value read was carried over.
    JobInfo request =
        JobInfo::initWithJSON(R"({"messageType":"LoginRetry","jobId":"77","login":"old"})");
    request.setMessageType("Print");
    request.setLogin("J\xC3\xB6rg \"q\"");
    request.setPassword("");

    const JobInfo reply = JobInfo::initWithJSON(request.serialize());
    // The round trip does not keep absence. browserLink was absent in the request, is written as
    // "" and so reads back as present and empty, just like the password that was set to "".
    expectFields(reply, {"Print", "77", "J\xC3\xB6rg \"q\"", "", ""});
}

// Builds {"messageType":"Login","x":[[...]]} nested `depth` levels deep in all.
std::string nestedMessage(int depth)
{
    // The outer object counts as the first level, so depth - 1 arrays are added: a depth of 3
    // gives {"messageType":"Login","x":[[]]}. The depth must be at least 2, because with 1 the key
    // x would have no value and the text would not be JSON.
    std::string text = R"({"messageType":"Login","x":)";
    text.append(static_cast<std::size_t>(depth - 1), '[');
    text.append(static_cast<std::size_t>(depth - 1), ']');
    text += "}";
    return text;
}

TEST(JobInfoJSONDepth, NestingUpToTheLimitIsRead)
{
    // The limit is inclusive: a message nested exactly kMaxJSONDepth levels deep is still read.
    EXPECT_EQ(JobInfo::initWithJSON(nestedMessage(JobInfo::kMaxJSONDepth)).messageType(), "Login");
}

TEST(JobInfoJSONDepth, DeeperNestingGivesAnEmptyRecord)
{
    // messageType stands before the nested part, so a reader that kept what it had seen would
    // return "Login". One level too many must discard the whole message.
    EXPECT_EQ(JobInfo::initWithJSON(nestedMessage(JobInfo::kMaxJSONDepth + 1)).messageType(),
              std::nullopt);
}

TEST(JobInfoJSONDepth, VeryDeepInputNeitherCrashesNorSetsAField)
{
    // A reader that calls itself once per level could use up the stack at this depth. The brackets
    // are never closed, so both texts are invalid as well and have to give an empty record.
    const std::size_t depth = 1'000'000;
    std::string arrays(depth, '[');
    // Places the nesting under jobId, a key the reader cares about, and after a valid messageType,
    // which must not survive either. The other text is nested from its first character.
    std::string objects = R"({"messageType":"Login","jobId":)";
    for (std::size_t i = 0; i < depth; ++i)
        objects += R"({"a":)";
    for (const std::string& text : {arrays, objects}) {
        const JobInfo info = JobInfo::initWithJSON(text);
        expectFields(info, kNone);
        EXPECT_EQ(membersOf(info.serialize()), kNoMembers);
    }
}

// ---- the direct reader of plain messages against the JSON library's reading ----

struct PlainMessageCase
{
    const char* name;
    std::string text;
    bool plain; // read directly; otherwise left to the JSON library
};

// Plain means one flat object of unescaped printable ASCII texts and the literals null, true and
// false. A false flag does not mean bad JSON: a number or an escape is valid and is read by the
// library, while a trailing comma is turned down by both readers. The row with a NUL byte gives
// its length, 13 characters of object plus the NUL and the x, to keep the part after the NUL.
const std::vector<PlainMessageCase> kPlainMessageCases = {
    {"a request as the client writes it",
     [] {
         // This text comes from serialize itself, so the row fails if the written layout ever
         // stops being one that the direct reader accepts.
         JobInfo request;
         request.setMessageType("BrowserLink");
         request.setJobId("7");
         request.setLogin("alice");
         request.setPassword("pw");
         request.setBrowserLink("https://print.example/job?lang=%%%lang%%%");
         return request.serialize();
     }(),
     true},
    {"compact", R"({"messageType":"Login","jobId":"1"})", true},
    {"empty object", " { } ", true},
    {"null, true and false leave members absent",
     R"({"messageType":null,"jobId":true,"login":false,"password":"p"})", true},
    {"unknown keys and a repeated key", R"({"x":"1","login":"a","y":null,"login":"b"})", true},
    {"white space everywhere", "\r\n\t{ \"login\" :\n\"a b\" , \"jobId\"\t:\"\" }\n", true},
    {"printable ASCII", R"({"browserLink":"https://h/p?q=%%%lang%%%&a=~!@#$^*()[]{}|;:',<.>/"})",
     true},
    // Left to the JSON library.
    {"an escape", R"({"login":"a\"b"})", false},
    {"a unicode escape", R"({"login":"\u00e9"})", false},
    {"a text beyond ASCII", "{\"login\":\"\xC3\xA9\"}", false},
    {"a control character", "{\"login\":\"a\x01\"}", false},
    {"a number", R"({"jobId":17})", false},
    {"a negative number", R"({"jobId":-1.5e3})", false},
    {"a nested object", R"({"messageType":"Login","x":{"login":"a"}})", false},
    {"an array value", R"({"login":["a"]})", false},
    {"a trailing comma", R"({"login":"a",})", false},
    {"a missing colon", R"({"login" "a"})", false},
    {"a word that is not a literal", R"({"login":nul})", false},
    {"a literal run on", R"({"login":nullx})", false},
    {"something after the object", R"({"login":"a"}x)", false},
    {"a NUL byte after the object", std::string("{\"login\":\"a\"}\0x", 15), false},
    {"two objects", R"({}{})", false},
    {"an array", R"(["login"])", false},
    {"a text", R"("login")", false},
    {"empty", "", false},
    {"unclosed", R"({"login":"a")", false},
};

class PlainMessage : public testing::TestWithParam<PlainMessageCase>
{};

TEST_P(PlainMessage, IsReadDirectlyToWhatTheJsonLibraryReads)
{
    const PlainMessageCase& c = GetParam();
    const auto direct = vorda::readPlainMessage(c.text);
    const auto reference = vorda::readMessageWithJsonLibrary(c.text);
    // No result from the direct reader means that it leaves the text to the library, not that the
    // message is empty. The object " { } " must give a result, though it sets no field.
    EXPECT_EQ(direct.has_value(), c.plain);
    if (direct) {
        // Both sides are optional, so this also demands that the library accept what the direct
        // reader accepted; a direct reading of invalid JSON would fail here.
        EXPECT_EQ(direct, reference);
    }
    // Either way the record is the JSON library's reading.
    const JobInfo info = JobInfo::initWithJSON(c.text);
    // The values go in by position, in wire order: messageType, jobId, login, password,
    // browserLink.
    const vorda::MessageMembers fields{info.messageType(), info.jobId(), info.login(),
                                       info.password(), info.browserLink()};
    // When the library rejects the text, as with the unclosed object, reference is empty and the
    // record must match a default MessageMembers instead of keeping the login "a" read before the
    // end.
    EXPECT_EQ(fields, reference.value_or(vorda::MessageMembers{}));
}

INSTANTIATE_TEST_SUITE_P(JobInfo, PlainMessage, testing::ValuesIn(kPlainMessageCases),
                         vorda::test::caseName<PlainMessageCase>);

} // namespace
