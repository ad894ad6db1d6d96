/*
 * Hands one job at a time from a waiting caller to a single thread through a shared State guarded
 * by its mutex. run() stores the job and waits for the finished count to reach its ticket, while
 * loop() takes the job, runs it unlocked and raises the count.
 */
#include "BoundedWorker.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <pthread.h>

namespace vorda::agent {

struct BoundedWorker::State
{
    mutable std::mutex mutex;
    // Serves both directions, new work for the worker and finished work for the caller, hence
    // notify_all everywhere.
    std::condition_variable changed;
    std::function<void()> pending;
    bool running = false;
    bool stop = false;
    std::uint64_t submitted = 0;
    std::uint64_t finished = 0;
    std::thread thread;
};

BoundedWorker::BoundedWorker(const std::string& threadName, ThreadHooks hooks)
    : m_state(std::make_shared<State>())
{
    // The thread holds the state itself, so that it may outlive this object.
    m_state->thread =
        std::thread([state = m_state, hooks = std::move(hooks)] { loop(state, hooks); });
    // Thread names are at most 15 characters.
    pthread_setname_np(m_state->thread.native_handle(), threadName.substr(0, 15).c_str());
}

BoundedWorker::~BoundedWorker()
{
    bool stuck = false;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stop = true;
        // Read under the same lock that sets stop; joining while a job hangs would block the
        // destructor for as long.
        stuck = m_state->running;
    }
    m_state->changed.notify_all();
    if (stuck) {
        m_state->thread.detach();
    } else {
        m_state->thread.join();
    }
}

BoundedWorker::Result BoundedWorker::run(std::function<void()> job, Clock::time_point deadline)
{
    std::unique_lock lock(m_state->mutex);
    if (m_state->running || m_state->pending) {
        return Result::Busy;
    }
    m_state->pending = std::move(job);
    const std::uint64_t ticket = ++m_state->submitted;
    m_state->changed.notify_all();
    // With one job admitted at a time, tickets finish in order: after job 1 times out, job 2 is
    // accepted only once finished is 1, and then waits for 2.
    const bool done =
        m_state->changed.wait_until(lock, deadline, [&] { return m_state->finished >= ticket; });
    return done ? Result::Done : Result::TimedOut;
}

bool BoundedWorker::busy() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->running || m_state->pending;
}

void BoundedWorker::loop(const std::shared_ptr<State>& state, const ThreadHooks& hooks)
{
    if (hooks.started) {
        hooks.started();
    }
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->stop || state->pending; });
        // Tested instead of stop, so a job already accepted still runs before the thread ends.
        if (!state->pending) {
            break;
        }
        std::function<void()> job = std::move(state->pending);
        state->pending = nullptr;
        state->running = true;
        // Holding the mutex during the job would keep a timed-out caller from returning and others
        // from getting Busy.
        lock.unlock();
        job();
        // Whatever the job owns goes before its end is reported.
        job = nullptr;
        lock.lock();
        state->running = false;
        ++state->finished;
        state->changed.notify_all();
    }
    lock.unlock();
    if (hooks.finished) {
        hooks.finished();
    }
}

} // namespace vorda::agent
