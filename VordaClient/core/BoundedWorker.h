#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace vorda::agent {

/// One worker thread that runs jobs for a caller who waits for each only until a deadline.
/// A job still running when its caller gave up keeps the worker: every later job is refused
/// at once until it returns, so a call that hangs never has others queue up behind it.
class BoundedWorker
{
public:
    using Clock = std::chrono::steady_clock;

    enum class Result
    {
        Done,     ///< the job ran to its end before the deadline
        TimedOut, ///< the deadline passed first; the job goes on without its caller
        Busy,     ///< an earlier job has not returned; this one was not run
    };

    /// Run on the worker thread: `started` before its first job, `finished` after its last.
    struct ThreadHooks
    {
        std::function<void()> started;
        std::function<void()> finished;
    };

    explicit BoundedWorker(const std::string& threadName, ThreadHooks hooks = {});
    /// Ends the worker. A job that is still running is not waited for: the thread is left to
    /// end on its own when it returns.
    ~BoundedWorker();
    BoundedWorker(const BoundedWorker&) = delete;
    BoundedWorker& operator=(const BoundedWorker&) = delete;

    /// Runs `job` on the worker and waits until it has ended or `deadline` has passed. The
    /// job must own everything it touches, since after TimedOut it outlives the call.
    Result run(std::function<void()> job, Clock::time_point deadline);

    /// Whether a job whose caller gave up is still running.
    bool busy() const;

private:
    struct State;
    static void loop(const std::shared_ptr<State>& state, const ThreadHooks& hooks);
    std::shared_ptr<State> m_state;
};

} // namespace vorda::agent
