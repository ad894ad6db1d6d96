/*
 * Checks how a JobInfo record collects print servers and how one of them becomes the active
 * server. Entries arrive through a device URI, which may also set the queue, or through
 * addPrintServer and addPrintServers. Adding appends to the record's list without choosing;
 * selectValidPrintServer then makes the first enabled entry active, and the host and port readers
 * report that entry, or "localhost" and 9100 when none is active. A record read from JSON has no
 * list, so additions to it are dropped. The list and its entries are shared by pointer, which
 * several tests rely on.
 */
#include "CaseName.h"
#include "vorda/JobInfo.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using vorda::JobInfo;
using vorda::OptString;
using vorda::PrintServer;
using vorda::PrintServerList;

namespace {

// Ports are signed 32-bit numbers, and text outside that range must clamp instead of wrapping:
// "2147483648" gives 2147483647, not -2147483648.
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

struct Entry
{
    OptString host;
    std::int32_t port;
    // Comparing the optional hosts keeps an absent host different from an empty one.
    bool operator==(const Entry&) const = default;
};

// Flattens the record's list into comparable values, in list order. The record must have a list,
// since the pointer is followed unchecked. It also expects the servers to be enabled, so it suits
// records whose entries have not been switched off.
std::vector<Entry> entriesOf(const JobInfo& info)
{
    std::vector<Entry> entries;
    for (const auto& server : *info.printServers()) {
        EXPECT_TRUE(server->isEnabled());
        entries.push_back({server->host(), server->port()});
    }
    return entries;
}

// GoogleTest finds this function by argument-dependent lookup and uses it in failure messages. An
// absent host prints without quotes, so it can be told from "" and from a host named absent.
void PrintTo(const Entry& e, std::ostream* os)
{
    *os << (e.host ? '"' + *e.host + '"' : std::string("absent")) << ":" << e.port;
}

// A record as the backend makes it: with an empty list and queue "secure".
JobInfo backendRecord()
{
    return JobInfo::initWithArguments(std::vector<std::string>{"backend", "1", "ann"});
}

// One URI added to a fresh backendRecord, with the list and queue expected afterwards. A wanted
// queue of "secure" therefore means that the URI left the queue alone.
struct UriCase
{
    const char* name;
    std::string uri;
    std::vector<Entry> entries;
    OptString queue;
};

const std::vector<Entry> kNoEntry{};

const std::vector<UriCase> kUriCases = {
    // The usual forms.
    {"host port and queue", "ipp://printhost:631/q1", {{"printhost", 631}}, "q1"},
    {"host alone keeps the queue", "socket://printhost", {{"printhost", 9100}}, "secure"},
    {"pieces after the queue are ignored", "lpd://printhost/q1/extra", {{"printhost", 9100}}, "q1"},
    {"an empty queue after a slash", "ipp://printhost/", {{"printhost", 9100}}, ""},
    {"an empty host", "ipp:///q1", {{"", 9100}}, "q1"},
    {"an empty host part and queue", "//", {{"", 9100}}, "secure"},
    {"nothing is decoded or changed in case",
     "IPP://Print%20Host/My%20Queue",
     {{"Print%20Host", 9100}},
     "My%20Queue"},
    {"the scheme is not tested", "nonsense//printhost:42", {{"printhost", 42}}, "secure"},
    {"user info stays in the host", "ipp://ann@printhost:631", {{"ann@printhost", 631}}, "secure"},
    // Ports read like C's integer conversion.
    {"an empty port is 0", "ipp://printhost:/q1", {{"printhost", 0}}, "q1"},
    {"a port without digits is 0", "ipp://printhost:abc", {{"printhost", 0}}, "secure"},
    {"a port ends at the second colon", "ipp://printhost:1:2", {{"printhost", 1}}, "secure"},
    {"a port ends at the first non-digit",
     "ipp://printhost:631abc",
     {{"printhost", 631}},
     "secure"},
    {"leading zeros", "ipp://printhost:00631", {{"printhost", 631}}, "secure"},
    {"a plus sign", "ipp://printhost:+631", {{"printhost", 631}}, "secure"},
    {"a minus sign", "ipp://printhost:-1", {{"printhost", -1}}, "secure"},
    {"a sign alone is 0", "ipp://printhost:-", {{"printhost", 0}}, "secure"},
    {"two signs are 0", "ipp://printhost:+-5", {{"printhost", 0}}, "secure"},
    {"a space after the sign is 0", "ipp://printhost:- 5", {{"printhost", 0}}, "secure"},
    {"leading white space is skipped",
     "ipp://printhost: \t\n\v\f\r631",
     {{"printhost", 631}},
     "secure"},
    {"trailing white space ends the number",
     "ipp://printhost:631 ",
     {{"printhost", 631}},
     "secure"},
    {"hexadecimal is not read", "ipp://printhost:0x1F", {{"printhost", 0}}, "secure"},
    {"the largest 32-bit port", "ipp://printhost:2147483647", {{"printhost", kMax}}, "secure"},
    {"one past the largest clamps", "ipp://printhost:2147483648", {{"printhost", kMax}}, "secure"},
    {"a huge port clamps",
     "ipp://printhost:99999999999999999999999999999",
     {{"printhost", kMax}},
     "secure"},
    {"the smallest 32-bit port", "ipp://printhost:-2147483648", {{"printhost", kMin}}, "secure"},
    {"one below the smallest clamps",
     "ipp://printhost:-2147483649",
     {{"printhost", kMin}},
     "secure"},
    {"a huge negative port clamps",
     "ipp://printhost:-99999999999999999999999999",
     {{"printhost", kMin}},
     "secure"},
    // IPv6.
    {"a bracketed IPv6 literal with port", "ipp://[::1]:631/q1", {{"::1", 631}}, "q1"},
    {"a bracketed IPv6 literal without port",
     "ipp://[fe80::1%25eth0]/q1",
     {{"fe80::1%25eth0", 9100}},
     "q1"},
    {"a bracketed IPv6 literal with an empty port", "ipp://[::1]:", {{"::1", 0}}, "secure"},
    {"a bracketed IPv6 literal with a bad port", "ipp://[::1]:x", {{"::1", 0}}, "secure"},
    {"an unbracketed IPv6 address splits at its first colon",
     "ipp://fe80::1/q1",
     {{"fe80", 0}},
     "q1"},
    {"an unclosed bracket splits at the first colon", "ipp://[::1/q1", {{"[", 0}}, "q1"},
    // Fewer than three pieces: remembered, nothing added.
    {"a bare host name", "printhost", kNoEntry, "secure"},
    {"a bare host and port", "printhost:631", kNoEntry, "secure"},
    {"one slash", "ipp:/printhost", kNoEntry, "secure"},
    {"empty text", "", kNoEntry, "secure"},
};

class PrintServerUri : public testing::TestWithParam<UriCase>
{};

TEST_P(PrintServerUri, AddsTheEntryAndSetsTheQueue)
{
    const UriCase& c = GetParam();
    JobInfo info = backendRecord();
    info.addPrintServerByURI(c.uri);
    EXPECT_EQ(entriesOf(info), c.entries);
    EXPECT_EQ(info.queue(), c.queue);
    // The URI is kept exactly as passed, also in the rows where it adds no entry.
    EXPECT_EQ(info.printServerURI(), c.uri);
    // Adding chooses nothing.
    EXPECT_EQ(info.activePrintServer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(JobInfo, PrintServerUri, testing::ValuesIn(kUriCases),
                         vorda::test::caseName<UriCase>);

TEST(JobInfoPrintServerUri, AnAbsentUriChangesNothing)
{
    JobInfo info = backendRecord();
    info.addPrintServerByURI("ipp://first:631/q1");
    // Absent is not the same as empty: an empty URI would replace the remembered one, while
    // nullopt must leave list, queue and URI as they were.
    info.addPrintServerByURI(std::nullopt);
    EXPECT_EQ(entriesOf(info), (std::vector<Entry>{{"first", 631}}));
    EXPECT_EQ(info.queue(), "q1");
    EXPECT_EQ(info.printServerURI(), "ipp://first:631/q1");
}

TEST(JobInfoPrintServerUri, KeepsTheLastUriAndAppendsEveryHost)
{
    JobInfo info = backendRecord();
    info.addPrintServerByURI("ipp://first:631/q1");
    info.addPrintServerByURI("socket://second");
    info.addPrintServerByURI("bare");
    EXPECT_EQ(entriesOf(info), (std::vector<Entry>{{"first", 631}, {"second", 9100}}));
    EXPECT_EQ(info.queue(), "q1");
    EXPECT_EQ(info.printServerURI(), "bare");
}

TEST(JobInfoPrintServerUri, ARecordWithoutListStillTakesUriAndQueue)
{
    // A record made from JSON has a null list, unlike one made from arguments. Only the server
    // entry has nowhere to go; the queue and the URI are still taken.
    JobInfo info = JobInfo::initWithJSON(R"({"messageType":"Login"})");
    info.addPrintServerByURI("ipp://printhost:631/q1");
    EXPECT_EQ(info.printServers(), nullptr);
    EXPECT_EQ(info.queue(), "q1");
    EXPECT_EQ(info.printServerURI(), "ipp://printhost:631/q1");
}

TEST(JobInfoPrintServers, AddsHostsInOrderAfterExistingEntries)
{
    JobInfo info = backendRecord();
    info.addPrintServer("first", 631);
    info.addPrintServers({"second", "third"});
    info.addPrintServers({});
    info.addPrintServer("first", 631); // no duplicate test
    EXPECT_EQ(
        entriesOf(info),
        (std::vector<Entry>{{"first", 631}, {"second", 9100}, {"third", 9100}, {"first", 631}}));
}

TEST(JobInfoPrintServers, AnyHostAndPortAreStoredAsGiven)
{
    JobInfo info = backendRecord();
    info.addPrintServer(std::nullopt, 0);
    info.addPrintServer("", -5);
    EXPECT_EQ(entriesOf(info), (std::vector<Entry>{{std::nullopt, 0}, {"", -5}}));
    // The choice looks at the enabled flag, not at host or port, so an entry without a host is
    // selected. The readers then give that entry's own nullopt and 0, not the "localhost" and 9100
    // that stand in when no server is active.
    ASSERT_TRUE(info.selectValidPrintServer());
    EXPECT_EQ(info.getPrintServerHost(), std::nullopt);
    EXPECT_EQ(info.getPrintServerPort(), 0);
}

TEST(JobInfoPrintServers, ARecordWithoutListDropsAdditionsAndChoosesNothing)
{
    JobInfo info = JobInfo::initWithJSON(R"({"messageType":"Login","jobId":"1"})");
    info.addPrintServer("printhost", 631);
    info.addPrintServers({"a", "b"});
    EXPECT_EQ(info.printServers(), nullptr);
    EXPECT_FALSE(info.selectValidPrintServer());
    EXPECT_EQ(info.getPrintServerHost(), "localhost");
    EXPECT_EQ(info.getPrintServerPort(), 9100);
}

// A record with three servers, to switch entries off.
class ServerChoice : public testing::Test
{
protected:
    void SetUp() override { m_info.addPrintServers({"first", "second", "third"}); }
    // Refers to the record's own entry through the shared list, so a test's change reaches the
    // record. The index must be below the list's size.
    PrintServer& entry(std::size_t i) { return *(*m_info.printServers())[i]; }

    JobInfo m_info = backendRecord();
};

TEST_F(ServerChoice, TheFirstEnabledEntryIsChosenAsTheEntryItself)
{
    entry(0).setIsEnabled(false);
    ASSERT_TRUE(m_info.selectValidPrintServer());
    // Compares pointers, so an equal copy of the second entry would not pass.
    EXPECT_EQ(m_info.activePrintServer(), (*m_info.printServers())[1]);
    EXPECT_EQ(m_info.getPrintServerHost(), "second");
    // Shared, not copied: a change to the list's entry shows in the chosen server.
    entry(1).setPort(631);
    EXPECT_EQ(m_info.getPrintServerPort(), 631);
}

TEST_F(ServerChoice, NoEnabledEntryChoosesNothing)
{
    for (std::size_t i = 0; i < 3; ++i)
        entry(i).setIsEnabled(false);
    EXPECT_FALSE(m_info.selectValidPrintServer());
    EXPECT_EQ(m_info.activePrintServer(), nullptr);
    EXPECT_EQ(m_info.getPrintServerHost(), "localhost");
    EXPECT_EQ(m_info.getPrintServerPort(), 9100);
}

TEST_F(ServerChoice, ANewChoiceClearsTheEarlierOne)
{
    ASSERT_TRUE(m_info.selectValidPrintServer());
    EXPECT_EQ(m_info.getPrintServerHost(), "first");
    for (std::size_t i = 0; i < 3; ++i)
        entry(i).setIsEnabled(false);
    // The failed selection must drop the earlier choice; otherwise the record would go on naming
    // "first", which is now disabled.
    EXPECT_FALSE(m_info.selectValidPrintServer());
    EXPECT_EQ(m_info.activePrintServer(), nullptr);
}

TEST_F(ServerChoice, TheReadersReportTheLastChoiceWithoutChoosing)
{
    ASSERT_TRUE(m_info.selectValidPrintServer());
    // Neither switching the active entry off nor adding another one repeats the choice. The record
    // keeps the first server until selectValidPrintServer is called again.
    entry(0).setIsEnabled(false);
    EXPECT_EQ(m_info.getPrintServerHost(), "first");
    m_info.addPrintServer("fourth", 1);
    EXPECT_EQ(m_info.activePrintServer(), (*m_info.printServers())[0]);
}

TEST(JobInfoPrintServers, AnEmptyListChoosesNothing)
{
    JobInfo info = backendRecord();
    EXPECT_FALSE(info.selectValidPrintServer());
    EXPECT_EQ(info.getPrintServerHost(), "localhost");
    EXPECT_EQ(info.getPrintServerPort(), 9100);
}

TEST(JobInfoPrintServers, SetPrintServersSharesTheCallersList)
{
    auto list = std::make_shared<PrintServerList>();
    JobInfo info;
    info.setPrintServers(list);
    // The record holds the caller's list itself, so an entry added through the record must appear
    // in the caller's pointer.
    info.addPrintServer("added", 1);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0]->host(), "added");

    // An empty reference in a caller's list is passed over, not followed.
    list->insert(list->begin(), nullptr);
    // The null reference now sits at index 0 and has moved "added" to index 1, so the selection
    // has to step over it to reach an enabled server.
    ASSERT_TRUE(info.selectValidPrintServer());
    EXPECT_EQ(info.activePrintServer(), (*list)[1]);
}

} // namespace
