/*
 * Tests how a print job's title is matched against the configured control commands, and how
 * messages pass through the logging facility to its destinations. The fixture points the settings
 * at a folder of its own through an environment variable and hangs a collecting sink on the
 * process-wide facility. Messages are written by a worker thread, so a test first waits for the
 * last message it expects and only then counts. The sink must be emptied of what earlier tests
 * left behind before such counts mean anything.
 */
#include "ConfigTestSupport.h"

#include "vorda/BackendConfiguration.h"
#include "vorda/JobInfo.h"
#include "vorda/LoggingFacility.h"
#include "vorda/PropertyList.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace vorda;
using namespace vorda::test;

namespace {

/// Collects the messages the logging facility writes, with their level.
class CollectingSink : public LogDestination
{
public:
    /// Waits (bounded) until a message equal to `text` has arrived at `level`.
    bool waitFor(LogLevel level, const std::string& text)
    {
        // The condition is tested before the first wait, so a message that arrived earlier counts
        // as well. A match is not taken out of the list: the same text satisfies later calls until
        // clear() is called.
        std::unique_lock lock(m_seenMutex);
        return m_arrived.wait_for(lock, std::chrono::seconds(60), [&] {
            for (const auto& [seenLevel, seenText] : m_seen) {
                if (seenLevel == level && seenText == text) {
                    return true;
                }
            }
            return false;
        });
    }

    void clear()
    {
        std::lock_guard lock(m_seenMutex);
        m_seen.clear();
    }

    std::size_t count()
    {
        std::lock_guard lock(m_seenMutex);
        return m_seen.size();
    }

    void write(LogLevel level, std::string_view message) override
    {
        {
            // The facility's worker writes here while the test thread reads, so both go through
            // the mutex. The text is copied because a view does not keep its characters alive.
            std::lock_guard lock(m_seenMutex);
            m_seen.emplace_back(level, std::string(message));
        }
        m_arrived.notify_all();
    }

private:
    std::mutex m_seenMutex;
    std::condition_variable m_arrived;
    std::vector<std::pair<LogLevel, std::string>> m_seen;
};

class ControlCommandTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The record reads the machine's settings; point them at our folder.
        ::setenv("VORDA_PREFERENCES_DIR", m_dir.str().c_str(), 1);
        LoggingFacility::process().addDestination(m_sink);
        // Messages of earlier tests may still be queued: let them pass before counting.
        LoggingFacility::process().log(LogLevel::Warning, "drained");
        ASSERT_TRUE(m_sink->waitFor(LogLevel::Warning, "drained"));
        // Removes the "drained" message too, so that count() starts at 0 for the test.
        m_sink->clear();
    }
    void TearDown() override
    {
        // The process-wide facility outlives this test; left in place, the sink would go on
        // receiving the messages of later ones.
        LoggingFacility::process().removeDestination(m_sink);
        ::unsetenv("VORDA_PREFERENCES_DIR");
    }

    void storeCommands(const PropertyValue& commands)
    {
        // The whole file is replaced, so a test that stores twice keeps nothing of the first list.
        writeFile(m_dir.file("com.norvik.VordaBackend.plist"),
                  PropertyList::toXml(PropertyDictionary{
                      {"global", PropertyDictionary{{"controlCommands", commands}}}}));
    }

    static bool test(const std::optional<std::string>& title)
    {
        // A new job for each call, so nothing kept inside a job can carry over from one title to
        // the next. The form without arguments works from the stored settings and the process-wide
        // facility.
        JobInfo job;
        job.setTitle(title);
        return job.isControlCommand();
    }

    TempDir m_dir;
    std::shared_ptr<CollectingSink> m_sink = std::make_shared<CollectingSink>();
};

TEST_F(ControlCommandTest, TitleIsTestedAgainstTheStoredCommandsByExactPrefix)
{
    struct Row
    {
        const char* name;
        std::optional<PropertyValue> commands; // nullopt: no settings file
        std::optional<std::string> title;
        bool expected;
    };
    const PropertyArray pjl{"@PJL"};
    const std::vector<Row> rows = {
        {"title begins with the command", pjl, "@PJL ENTER LANGUAGE", true},
        {"title is the command", pjl, "@PJL", true},
        {"title differs only in letter case", pjl, "@pjl ENTER", false},
        {"title shorter than the command", pjl, "@PJ", false},
        {"command inside the title, not at its start", pjl, "x @PJL", false},
        {"stored command trimmed before the test", PropertyArray{" \t@PJL\u3000\n"}, "@PJL x",
         true},
        {"blanks of the title are not trimmed", pjl, " @PJL", false},
        {"second entry matches", PropertyArray{"%!PS", "@PJL"}, "@PJL", true},
        {"empty entry matches nothing", PropertyArray{""}, "anything", false},
        {"white-space-only entry matches nothing", PropertyArray{"  "}, "  x", false},
        {"empty entry before a matching one", PropertyArray{"", "@PJL"}, "@PJL", true},
        {"entry that is not a text", PropertyArray{0}, "0", false},
        {"absent title", PropertyArray{"@PJL", ""}, std::nullopt, false},
        {"empty title", pjl, "", false},
        {"no commands configured", PropertyArray{}, "@PJL", false},
        {"command list stored as a text", PropertyValue("@PJL"), "@PJL", false},
        {"no settings at all", std::nullopt, "@PJL", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Takes away the previous row's file; otherwise the row without settings would be tested
        // against the list of the row before it.
        std::filesystem::remove(m_dir.file("com.norvik.VordaBackend.plist"));
        if (row.commands) {
            storeCommands(*row.commands);
        }
        EXPECT_EQ(test(row.title), row.expected);
    }
}

TEST_F(ControlCommandTest, EachCallHandsOneInformationMessageToTheLoggingFacility)
{
    storeCommands(PropertyArray{"@PJL"});
    // The results do not matter here, only the messages. The second call has no title at all,
    // which is logged as (null).
    test(std::string("report.pdf"));
    test(std::nullopt);
    EXPECT_TRUE(m_sink->waitFor(LogLevel::Info, "Received file with name: report.pdf"));
    EXPECT_TRUE(m_sink->waitFor(LogLevel::Info, "Received file with name: (null)"));
    // One worker writes in order: once the second call's message is here, so is all of the first.
    EXPECT_EQ(m_sink->count(), 2u);
}

TEST_F(ControlCommandTest, NextCallSeesWhatAnotherProcessSaved)
{
    storeCommands(PropertyArray{"@PJL"});
    EXPECT_FALSE(test(std::string("%!PS-Adobe")));

    const std::string tool = VORDA_CONFIG_PATH;
    // runProcess hands on this process's environment, so the tool finds the folder chosen in
    // SetUp. No shell is involved, so the characters of "%!PS" need no quoting.
    ProcessResult set = runProcess({tool, "set", "controlCommands", "%!PS", "@PJL"});
    ASSERT_EQ(set.exitCode, 0) << set.err;
    EXPECT_TRUE(test(std::string("%!PS-Adobe")));

    // Without values the command leaves the list empty of matches: both prefixes that were just
    // stored must fail afterwards.
    ProcessResult clear = runProcess({tool, "set", "controlCommands"});
    ASSERT_EQ(clear.exitCode, 0) << clear.err;
    EXPECT_FALSE(test(std::string("%!PS-Adobe")));
    EXPECT_FALSE(test(std::string("@PJL")));
}

// A program may shut spdlog down; the facility owns its worker and keeps serving.
TEST_F(ControlCommandTest, LoggingFacilityOutlivesSpdlogShutdown)
{
    spdlog::shutdown();
    test(std::string("after shutdown"));
    EXPECT_TRUE(m_sink->waitFor(LogLevel::Info, "Received file with name: after shutdown"));
}

// The backend loads its settings once and passes them with its own logging facility.
TEST_F(ControlCommandTest, GivenConfigurationIsUsedAsLoadedAndItsMessageGoesToTheGivenLogger)
{
    storeCommands(PropertyArray{"@PJL"});
    BackendConfiguration configuration(std::make_shared<CapturingSystemLog>());
    configuration.load();
    // Storage changes after the load: the given store's list still counts.
    storeCommands(PropertyArray{"%!PS"});
    // A second facility beside the process-wide one, with its own sink, so that it can be told
    // which of the two received the message.
    LoggingFacility own;
    auto ownSink = std::make_shared<CollectingSink>();
    own.addDestination(ownSink);

    JobInfo job;
    job.setTitle("@PJL JOB");
    EXPECT_TRUE(job.isControlCommand(configuration, own));
    job.setTitle("%!PS-Adobe");
    EXPECT_FALSE(job.isControlCommand(configuration, own));
    EXPECT_TRUE(ownSink->waitFor(LogLevel::Info, "Received file with name: @PJL JOB"));
    // The process's facility got nothing: a marker sent now arrives alone.
    LoggingFacility::process().log(LogLevel::Warning, "marker");
    ASSERT_TRUE(m_sink->waitFor(LogLevel::Warning, "marker"));
    // Had either call logged to the process-wide facility, its message would have been queued
    // ahead of the marker and the count would be above 1.
    EXPECT_EQ(m_sink->count(), 1u);
}

TEST(LoggingFacilityTest, SinksAddedWhileOthersLogAllReceiveLaterMessages)
{
    LoggingFacility facility;
    // Atomic because the logging thread reads it in a loop while the test thread sets it.
    std::atomic<bool> stop{false};
    std::thread logger([&] {
        while (!stop) {
            facility.info("busy");
        }
    });
    std::vector<std::shared_ptr<CollectingSink>> sinks;
    for (int i = 0; i < 8; ++i) {
        sinks.push_back(std::make_shared<CollectingSink>());
        facility.addDestination(sinks.back());
    }
    stop = true;
    // The join makes sure that no "busy" message is sent after this point, which the next step
    // relies on.
    logger.join();
    // Sent after the busy messages, so no overrun can drop it before it is written.
    facility.info("last");
    for (const auto& sink : sinks) {
        EXPECT_TRUE(sink->waitFor(LogLevel::Info, "last"));
    }
}

// Titles come from whoever printed: braces in them are text, not formatting.
TEST_F(ControlCommandTest, TitleIsLoggedAsWrittenEvenWithFormattingBraces)
{
    test(std::string("report {} {:x} {0}.pdf"));
    EXPECT_TRUE(m_sink->waitFor(LogLevel::Info, "Received file with name: report {} {:x} {0}.pdf"));
}

TEST(LoggingFacilityTest, RemovedDestinationGetsNothingMoreAndLevelFilters)
{
    LoggingFacility facility;
    auto kept = std::make_shared<CollectingSink>();
    auto removed = std::make_shared<CollectingSink>();
    facility.addDestination(kept);
    facility.addDestination(removed);
    facility.info("both");
    // Delivery is not immediate: without this wait the destination could be removed while "both"
    // was still queued, and its count might be 0.
    ASSERT_TRUE(removed->waitFor(LogLevel::Info, "both"));
    facility.removeDestination(removed);
    facility.setLevel(LogLevel::Warning);
    facility.info("below the level");
    facility.log(LogLevel::Error, "after removal");
    ASSERT_TRUE(kept->waitFor(LogLevel::Error, "after removal"));
    // The two are "both" and "after removal". The Info message between them is under the Warning
    // level; had it passed, it would have been written before the Error message and made the count
    // 3.
    EXPECT_EQ(kept->count(), 2u);
    EXPECT_EQ(removed->count(), 1u);
}

} // namespace
