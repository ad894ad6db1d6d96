/*
 * Checks how a JobInfo record is filled from the argument vector of a print backend. A table pairs
 * vectors with the six texts expected from them, and the test that runs it also checks the
 * defaults a present vector brings: an empty browser link, queue "secure" and an empty server
 * list. Separate tests show that an absent vector leaves even those defaults unset and that two
 * records do not share a list. A second table drives argumentByIndex, which answers with an empty
 * text where there is no element.
 */
#include "CaseName.h"
#include "vorda/JobInfo.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using vorda::ArgumentVector;
using vorda::JobInfo;
using vorda::OptString;

namespace {

using Strings = std::vector<std::string>;

struct ArgumentsCase
{
    const char* name;
    ArgumentVector arguments;
    // jobId, login, title, copies, options, jobFile
    Strings want;
};

// Element 0 is skipped, so want[i] comes from element i + 1. {"backend", "12", "ann"} gives jobId
// "12" from element 1 and login "ann" from element 2; elements 3 to 6 are missing and give empty
// texts.
const std::vector<ArgumentsCase> kArgumentsCases = {
    {"a full vector",
     Strings{"backend", "12", "ann", "report.pdf", "2", "sides=one", "/tmp/f"},
     {"12", "ann", "report.pdf", "2", "sides=one", "/tmp/f"}},
    {"elements past six are not read",
     Strings{"backend", "12", "ann", "t", "1", "o", "/tmp/f", "extra", "more"},
     {"12", "ann", "t", "1", "o", "/tmp/f"}},
    {"six elements give an empty jobFile",
     Strings{"backend", "12", "ann", "t", "1", "o"},
     {"12", "ann", "t", "1", "o", ""}},
    {"a short vector gives empty texts",
     Strings{"backend", "12", "ann"},
     {"12", "ann", "", "", "", ""}},
    {"one element gives empty texts", Strings{"backend"}, {"", "", "", "", "", ""}},
    {"an empty vector gives empty texts", Strings{}, {"", "", "", "", "", ""}},
    {"texts are taken as passed, copies not parsed",
     Strings{"", " 12 ", "", "title with spaces", "two", "", ""},
     {" 12 ", "", "title with spaces", "two", "", ""}},
};

class Arguments : public testing::TestWithParam<ArgumentsCase>
{};

TEST_P(Arguments, FillTheJobFieldsAndTheDefaults)
{
    const ArgumentsCase& c = GetParam();
    const JobInfo info = JobInfo::initWithArguments(c.arguments);
    // The accessors give optional texts, so an empty want asks for a text that is present and
    // empty; an absent field would fail. The indexing is unchecked, so a row must list all six
    // wants.
    EXPECT_EQ(info.jobId(), c.want[0]);
    EXPECT_EQ(info.login(), c.want[1]);
    EXPECT_EQ(info.title(), c.want[2]);
    EXPECT_EQ(info.copies(), c.want[3]);
    EXPECT_EQ(info.options(), c.want[4]);
    EXPECT_EQ(info.jobFile(), c.want[5]);

    EXPECT_EQ(info.browserLink(), "");
    EXPECT_EQ(info.queue(), "secure");
    ASSERT_NE(info.printServers(), nullptr);
    EXPECT_TRUE(info.printServers()->empty());

    // The vector has no element for these fields, so they must be absent rather than empty.
    for (const OptString& unset :
         {info.password(), info.card(), info.note(), info.domain(), info.machineName(), info.code(),
          info.messageType(), info.messageContent(), info.printServerURI()})
        EXPECT_EQ(unset, std::nullopt);
    EXPECT_EQ(info.activePrintServer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(JobInfo, Arguments, testing::ValuesIn(kArgumentsCases),
                         vorda::test::caseName<ArgumentsCase>);

TEST(JobInfoArguments, AnAbsentVectorGivesTheBareRecord)
{
    // An absent vector differs from an empty one: Strings{} still gives empty texts, the queue and
    // a list.
    const JobInfo info = JobInfo::initWithArguments(std::nullopt);
    for (const OptString& field :
         {info.jobId(), info.login(), info.password(), info.card(), info.note(), info.queue(),
          info.title(), info.domain(), info.machineName(), info.copies(), info.options(),
          info.jobFile(), info.code(), info.messageType(), info.messageContent(),
          info.printServerURI(), info.browserLink()})
        EXPECT_EQ(field, std::nullopt);
    EXPECT_EQ(info.printServers(), nullptr);
    EXPECT_EQ(info.activePrintServer(), nullptr);
}

TEST(JobInfoArguments, EachRecordGetsItsOwnList)
{
    JobInfo first = JobInfo::initWithArguments(Strings{"b"});
    const JobInfo second = JobInfo::initWithArguments(Strings{"b"});
    // With a shared list, this entry would show up in the second record too.
    first.addPrintServer("h", 1);
    EXPECT_EQ(first.printServers()->size(), 1u);
    EXPECT_TRUE(second.printServers()->empty());
}

struct IndexCase
{
    const char* name;
    ArgumentVector arguments;
    std::size_t index;
    std::string want;
};

// The largest index catches a bounds check that adds to the index: max + 1 wraps to 0 and would
// pass as inside the vector.
const std::vector<IndexCase> kIndexCases = {
    {"the first element", Strings{"a", "b"}, 0, "a"},
    {"the last element", Strings{"a", "b"}, 1, "b"},
    {"an index equal to the size", Strings{"a", "b"}, 2, ""},
    {"an index past the size", Strings{"a", "b"}, 7, ""},
    {"the largest index", Strings{"a", "b"}, std::numeric_limits<std::size_t>::max(), ""},
    {"an empty element stays empty", Strings{"a", ""}, 1, ""},
    {"an empty vector", Strings{}, 0, ""},
    {"an absent vector", std::nullopt, 0, ""},
};

class ArgumentByIndex : public testing::TestWithParam<IndexCase>
{};

TEST_P(ArgumentByIndex, GivesTheElementOrEmpty)
{
    const IndexCase& c = GetParam();
    EXPECT_EQ(JobInfo::argumentByIndex(c.arguments, c.index), c.want);
}

INSTANTIATE_TEST_SUITE_P(JobInfo, ArgumentByIndex, testing::ValuesIn(kIndexCases),
                         vorda::test::caseName<IndexCase>);

} // namespace
