// The job's options as CUPS hands them to the backend, mapped to the job template attributes a
// print server supports.
#include "JobOptions.h"

#include <gtest/gtest.h>

using namespace vorda::backend;

namespace {

using Type = JobAttribute::Type;

/// A server that supports what a duplex colour office printer does.
const ServerSupport kOffice = {
    {"copies-supported", {"1-99"}},
    {"sides-supported", {"one-sided", "two-sided-long-edge", "two-sided-short-edge"}},
    {"print-color-mode-supported", {"auto", "color", "monochrome"}},
    {"media-supported", {"iso_a4_210x297mm", "na_letter_8.5x11in"}},
    {"page-ranges-supported", {"true"}},
    {"number-up-supported", {"1", "2", "4"}},
    {"orientation-requested-supported", {"3", "4"}},
    {"print-quality-supported", {"3", "4", "5"}},
    {"output-bin-supported", {"face-down"}},
    {"finishings-supported", {"3", "4"}},
};

/// A server that supports none of it and makes no copies.
const ServerSupport kBare = {{"copies-supported", {"1-1"}},
                             {"sides-supported", {"one-sided"}},
                             {"page-ranges-supported", {"false"}}};

// One call of jobOptionsFor and what it must return. The last two members have defaults, so a row
// that sends the job once and leaves nothing out can end after its attributes.
struct Row
{
    const char* name;
    int copies;
    std::string options; ///< as in argv[5]
    // Points at kOffice or kBare instead of copying the table. The test dereferences it without a
    // check, so a row must not leave it null.
    const ServerSupport* support;
    std::vector<JobAttribute> attributes;
    // How many times the job has to be sent. It stays 1 when the copies attribute carries the
    // count, as with 2 copies on kOffice; 3 copies on kBare, whose range is 1-1, give 3 and no
    // copies attribute.
    int repeat = 1;
    // Starts of the messages about options that were dropped, in the order jobOptionsFor reports
    // them. That need not be the order typed: number-up=two stands before page-ranges=3-1 in its
    // row, yet page-ranges is reported first.
    std::vector<std::string> leftOutStarts = {};
};

// Attributes are compared as a whole vector, so their order, type and values all count. For
// example page-ranges=1-3,5 has to become the two ranges 1-3 and 5-5, landscape becomes the enum 4
// and print-quality=high the enum 5.
const Row kRows[] = {
    {"nothing asked, nothing sent", 1, "", &kOffice, {}},
    {"lp -n 2 with sides, colour and media as IPP names",
     2,
     "sides=two-sided-long-edge print-color-mode=monochrome media=iso_a4_210x297mm",
     &kOffice,
     {{"copies", Type::Integer, {"2"}},
      {"sides", Type::Keyword, {"two-sided-long-edge"}},
      {"print-color-mode", Type::Keyword, {"monochrome"}},
      {"media", Type::Keyword, {"iso_a4_210x297mm"}}}},
    {"the PPD's choices become the same attributes",
     1,
     "Duplex=DuplexTumble ColorModel=Gray PageSize=Letter",
     &kOffice,
     {{"sides", Type::Keyword, {"two-sided-short-edge"}},
      {"print-color-mode", Type::Keyword, {"monochrome"}},
      {"media", Type::Keyword, {"na_letter_8.5x11in"}}}},
    {"an IPP name outweighs the PPD's default choice",
     1,
     "Duplex=None sides=two-sided-long-edge",
     &kOffice,
     {{"sides", Type::Keyword, {"two-sided-long-edge"}}}},
    {"a media size with a source names the size; the legacy name A4 works too",
     1,
     "media=A4,Tray1",
     &kOffice,
     {{"media", Type::Keyword, {"iso_a4_210x297mm"}}}},
    {"page ranges, number-up, landscape, quality by name, output bin and finishings",
     1,
     "page-ranges=1-3,5 number-up=2 landscape print-quality=high output-bin=face-down "
     "finishings=4",
     &kOffice,
     {{"page-ranges", Type::Range, {"1-3", "5-5"}},
      {"number-up", Type::Integer, {"2"}},
      {"orientation-requested", Type::Enum, {"4"}},
      {"print-quality", Type::Enum, {"5"}},
      {"output-bin", Type::Keyword, {"face-down"}},
      {"finishings", Type::Enum, {"4"}}}},
    {"copies the server cannot make are made by sending the job again",
     3,
     "",
     &kBare,
     {},
     3,
     {"copies=3 left out"}},
    {"what the server does not support is left out and said why",
     1,
     "sides=two-sided-long-edge print-color-mode=monochrome page-ranges=2 number-up=2",
     &kBare,
     {},
     1,
     {"sides=two-sided-long-edge left out", "print-color-mode left out", "page-ranges left out",
      "number-up left out"}},
    {"values that are not numbers or pages are left out",
     1,
     "number-up=two page-ranges=3-1 finishings=staple",
     &kOffice,
     {},
     1,
     {"page-ranges=3-1 left out", "number-up=two left out", "finishings=staple left out"}},
    {"more copies than the server's range: sent again instead",
     100,
     "",
     &kOffice,
     {},
     100,
     {"copies=100 left out"}},
};

TEST(JobOptionsTest, EachOptionGoesOutOnlyWhereTheServerSupportsIt)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // The copy count goes in beside the parsed options because it is not part of the option
        // string, so a row can ask for 3 copies with an empty string.
        const JobOptions options =
            jobOptionsFor(row.copies, parseOptions(row.options), *row.support);
        EXPECT_EQ(options.attributes, row.attributes);
        EXPECT_EQ(options.repeat, row.repeat);
        // The loop below indexes both lists with one counter, so a difference in length has to end
        // the test here.
        ASSERT_EQ(options.leftOut.size(), row.leftOutStarts.size());
        for (std::size_t i = 0; i < row.leftOutStarts.size(); ++i) {
            // Comparing the start alone leaves the explanation after "left out" free to be
            // reworded; the full message is printed on a mismatch.
            EXPECT_TRUE(options.leftOut[i].starts_with(row.leftOutStarts[i])) << options.leftOut[i];
        }
    }
}

} // namespace
