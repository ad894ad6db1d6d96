// The worker that keychain calls run on: its caller never waits past the deadline, and a job
// that is stuck keeps later jobs from running until it returns.
#include "BoundedWorker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace vorda::agent {
namespace {

using namespace std::chrono_literals;
using Result = BoundedWorker::Result;

/// A gate a job waits at until the test opens it; shared, so that it may outlive the test's
/// scope together with a job that was left running.
class Gate
{
public:
    void wait()
    {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_open; });
    }
    void open()
    {
        std::lock_guard lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }
    bool entered()
    {
        std::lock_guard lock(m_mutex);
        return m_entered;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
    bool m_entered = false;
};

bool waitUntil(const std::function<bool()>& condition)
{
    const auto deadline = BoundedWorker::Clock::now() + 60s;
    while (!condition()) {
        if (BoundedWorker::Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

auto in(std::chrono::milliseconds delay)
{
    return BoundedWorker::Clock::now() + delay;
}

TEST(BoundedWorker, RunsJobsInTurnOnOneThreadOfItsOwnBetweenItsHooks)
{
    std::thread::id hookThread;
    std::atomic<int> finished{0};
    std::vector<std::thread::id> jobThreads;
    {
        BoundedWorker worker(
            "test-worker", {[&] { hookThread = std::this_thread::get_id(); }, [&] { ++finished; }});
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(
                worker.run([&] { jobThreads.push_back(std::this_thread::get_id()); }, in(10s)),
                Result::Done);
        }
        EXPECT_FALSE(worker.busy());
        EXPECT_EQ(finished, 0);
    }
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(jobThreads.size(), 3u);
    for (const auto& id : jobThreads) {
        EXPECT_EQ(id, hookThread);
        EXPECT_NE(id, std::this_thread::get_id());
    }
}

TEST(BoundedWorker, AStuckJobIsLeftBehindAndRefusesLaterJobsUntilItReturns)
{
    auto gate = std::make_shared<Gate>();
    BoundedWorker worker("test-worker");
    // The caller comes back while the job is still held at the gate: the deadline, not the
    // job, ended the wait.
    EXPECT_EQ(worker.run([gate] { gate->wait(); }, in(100ms)), Result::TimedOut);
    EXPECT_TRUE(gate->entered());
    EXPECT_TRUE(worker.busy());

    bool ran = false;
    EXPECT_EQ(worker.run([&] { ran = true; }, in(10s)), Result::Busy);
    EXPECT_FALSE(ran);

    gate->open();
    ASSERT_TRUE(waitUntil([&] { return !worker.busy(); }));
    EXPECT_EQ(worker.run([&] { ran = true; }, in(10s)), Result::Done);
    EXPECT_TRUE(ran);
}

TEST(BoundedWorker, EndingDoesNotWaitForAStuckJob)
{
    auto gate = std::make_shared<Gate>();
    auto jobEnded = std::make_shared<std::atomic<bool>>(false);
    auto hookRan = std::make_shared<std::atomic<bool>>(false);
    {
        BoundedWorker worker("test-worker", {nullptr, [hookRan] { *hookRan = true; }});
        EXPECT_EQ(worker.run(
                      [gate, jobEnded] {
                          gate->wait();
                          *jobEnded = true;
                      },
                      in(50ms)),
                  Result::TimedOut);
    } // returns although the job is held
    EXPECT_FALSE(*jobEnded);
    gate->open();
    EXPECT_TRUE(waitUntil([&] { return jobEnded->load() && hookRan->load(); }));
}

} // namespace
} // namespace vorda::agent
