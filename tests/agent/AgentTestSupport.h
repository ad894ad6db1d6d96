#pragma once

#include "Deadline.h"

#include "CredentialPrompt.h"
#include "LogSink.h"
#include "MainQueue.h"
#include "NotificationCenter.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zmq.hpp>

namespace vorda::agent::test {

using vorda::test::kEventDeadline;

/// A main queue that the test drains on its own thread.
class DrainQueue : public MainQueue
{
public:
    void dispatchAsync(std::function<void()> task) override
    {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_changed.notify_all();
    }

    /// Waits until `count` tasks are queued (or the timeout), then runs every queued task.
    /// Returns how many ran.
    std::size_t drain(std::size_t count = 1, std::chrono::milliseconds timeout = kEventDeadline)
    {
        std::deque<std::function<void()>> tasks;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait_for(lock, timeout, [&] { return m_tasks.size() >= count; });
            tasks.swap(m_tasks);
        }
        for (auto& task : tasks) {
            task();
        }
        return tasks.size();
    }

    std::size_t pending() const
    {
        std::lock_guard lock(m_mutex);
        return m_tasks.size();
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_tasks;
};

/// Records the calls of the listener and posts the user's decision on request.
class FakePrompt : public CredentialPrompt
{
public:
    explicit FakePrompt(std::vector<std::string>& calls) : m_calls(calls) {}
    void showWindow() override { m_calls.push_back("showWindow"); }
    void reset() override { m_calls.push_back("reset"); }
    void loadCredentials() override { m_calls.push_back("loadCredentials"); }
    void showPasswordTextField() override { m_calls.push_back("showPasswordTextField"); }
    void showRetryMessage() override { m_calls.push_back("showRetryMessage"); }
    void closeWindow() override { m_calls.push_back("closeWindow"); }

private:
    std::vector<std::string>& m_calls;
};

/// Collects log lines from any thread.
class LogCapture
{
public:
    LogSink sink()
    {
        return [this](const std::string& line) {
            std::lock_guard lock(m_mutex);
            m_lines.push_back(line);
        };
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }
    std::size_t count(const std::string& part) const
    {
        std::lock_guard lock(m_mutex);
        std::size_t n = 0;
        for (const auto& line : m_lines) {
            n += line.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    /// Waits until a line holding `part` was written.
    bool waitFor(const std::string& part, std::chrono::milliseconds timeout = kEventDeadline) const;

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

/// A temporary folder, removed with its content.
class TempDir
{
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

/// A request side, as the print backend connects: a REQ socket with bounded waits.
class Peer
{
public:
    explicit Peer(const std::string& endpoint, std::chrono::milliseconds timeout = kEventDeadline);
    void send(const std::string& text);
    void sendMultipart(const std::vector<std::string>& parts);
    /// The reply, or nothing when none came in time.
    std::optional<std::string> receive();

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
};

/// Waits until `condition` holds, polling briefly.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = kEventDeadline);

/// Runs a command line through the shell and returns its exit status (-1 on failure).
int runCommand(const std::string& command);

} // namespace vorda::agent::test
