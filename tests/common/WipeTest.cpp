// Wiping a secret overwrites the whole buffer it sat in, not only its current length.
#include "vorda/Wipe.h"
#include "vorda/JobInfo.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vorda {
namespace {

TEST(Wipe, ZeroesTheWholeBufferAndEmptiesTheText)
{
    struct Case
    {
        const char* name;
        std::string before; // held first, then replaced by the shorter secret
        std::string secret;
    };
    const Case cases[] = {
        {"short, in the string itself", "", "s3cret"},
        {"long, on the heap", "", std::string(100, 'p')},
        {"a short secret behind a longer one", std::string(64, 'q'), "pw"},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.before;
        text = c.secret;
        const char* buffer = text.data();
        const std::size_t capacity = text.capacity();
        wipe(text);
        EXPECT_TRUE(text.empty());
        EXPECT_EQ(text.data(), buffer) << "the buffer moved, so the old one was not wiped";
        EXPECT_TRUE(std::all_of(buffer, buffer + capacity, [](char ch) { return ch == '\0'; }));
    }
}

TEST(Wipe, LeavesAnOptionalAbsentAndAJobWithoutPassword)
{
    std::optional<std::string> secret = std::string("s3cret");
    wipe(secret);
    EXPECT_EQ(secret, std::nullopt);
    wipe(secret); // absent stays absent

    JobInfo job;
    job.setLogin("alice");
    job.setPassword("s3cret");
    job.wipePassword();
    EXPECT_EQ(job.password(), std::nullopt);
    EXPECT_EQ(job.login(), "alice");
}

} // namespace
} // namespace vorda
