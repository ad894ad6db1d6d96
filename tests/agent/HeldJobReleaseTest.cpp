// The release of held jobs at the agent's start, where CUPS cannot help: none running, one
// that takes the connection and never answers. (With a real cupsd: tests/cups.)
#include "HeldJobRelease.h"
#include "AgentTestSupport.h"
#include "ListenerFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>

namespace vorda::agent::test {
namespace {

/// Runs the release on a thread of its own: libcups keeps the server it was given per thread.
HeldJobReleaseReport releaseWith(const std::string& server, std::chrono::milliseconds bound)
{
    HeldJobReleaseReport report;
    std::thread([&] {
        ::setenv("CUPS_SERVER", server.c_str(), 1);
        report = releaseJobsHeldForAgent("nobody", ReleaseClock::now() + bound);
    }).join();
    return report;
}

TEST(HeldJobRelease, WithoutACupsThereIsNothingToReleaseAndNothingToSay)
{
    TempDir dir;
    const auto stale = dir.path() / "stale.sock";
    plantStaleSocket(stale);
    for (const std::string& server : {(dir.path() / "absent.sock").string(), stale.string()}) {
        SCOPED_TRACE(server);
        const HeldJobReleaseReport report = releaseWith(server, std::chrono::seconds(20));
        EXPECT_TRUE(report.released.empty());
        EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    }
}

TEST(HeldJobRelease, ACupsThatNeverAnswersIsGivenUpAtTheDeadline)
{
    // Takes connections (the kernel's backlog does) and never reads or answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    std::atomic<bool> returned{false};
    HeldJobReleaseReport report;
    std::thread worker([&] {
        ::setenv("CUPS_SERVER", server.c_str(), 1);
        report = releaseJobsHeldForAgent("nobody", ReleaseClock::now() + std::chrono::seconds(2));
        returned = true;
    });
    // Far more than the bound: a wait that ignored it would hang for CUPS's own minutes.
    const bool ended = waitUntil([&] { return returned.load(); }, std::chrono::seconds(60));
    if (!ended) {
        worker.detach();
        FAIL() << "the release did not end after its deadline";
    }
    worker.join();
    ::close(listener);
    EXPECT_TRUE(report.released.empty());
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].find("Cannot list the held print jobs of nobody"),
              std::string::npos)
        << report.problems[0];
}

TEST(HeldJobReleaseTask, HandsTheReportToTheMainQueueAndDropsItWhenGone)
{
    DrainQueue queue;
    std::atomic<int> calls{0};
    const auto release = [&](const std::string& user, ReleaseClock::time_point) {
        ++calls;
        HeldJobReleaseReport report;
        report.released.push_back({7, "report.pdf", user});
        return report;
    };
    std::vector<HeldJobReleaseReport> seen;
    {
        HeldJobReleaseTask task(queue);
        task.start(
            "alice", std::chrono::seconds(5),
            [&](const HeldJobReleaseReport& r) { seen.push_back(r); }, release);
        ASSERT_EQ(queue.drain(1, std::chrono::seconds(30)), 1u);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].released.at(0).printer, "alice");

    // The task is gone before its report is delivered: the report is dropped.
    {
        HeldJobReleaseTask task(queue);
        task.start(
            "bob", std::chrono::seconds(5),
            [&](const HeldJobReleaseReport& r) { seen.push_back(r); }, release);
        ASSERT_TRUE(waitUntil([&] { return queue.pending() == 1; }, std::chrono::seconds(30)));
    }
    queue.drain(1);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(calls, 2);
}

} // namespace
} // namespace vorda::agent::test
