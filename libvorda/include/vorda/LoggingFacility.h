#pragma once

#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

#include <cstddef>
#include <memory>

namespace spdlog::details {
class thread_pool;
}

namespace vorda {

/// The logging facility: messages with levels, handed to one worker thread that writes them
/// to the sinks the program adds. It has no sink of its own, so by default messages are
/// written nowhere. A call never waits for output: when the queue is full the oldest
/// message is dropped.
///
/// The logger is not registered with spdlog's registry and owns its own thread pool, so
/// spdlog::shutdown() elsewhere in the program cannot pull the pool from under it.
class LoggingFacility
{
public:
    explicit LoggingFacility(std::size_t queueSize = 8192);
    /// Writes what is queued, then stops the worker. No call may run concurrently.
    ~LoggingFacility();
    LoggingFacility(const LoggingFacility&) = delete;
    LoggingFacility& operator=(const LoggingFacility&) = delete;

    /// Adds or removes a destination; safe while other threads log.
    void addSink(spdlog::sink_ptr sink);
    void removeSink(const spdlog::sink_ptr& sink);

    /// The logger, level info and up by default.
    spdlog::logger& logger() { return *m_logger; }

    /// The facility of the process, used where no facility can be passed in (the record's
    /// control-command test). Created on first use and never destroyed, so it may be used
    /// from any thread until the process ends, static destructors included.
    static LoggingFacility& process();

private:
    std::shared_ptr<spdlog::details::thread_pool> m_pool;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> m_sinks;
    std::shared_ptr<spdlog::logger> m_logger;
};

} // namespace vorda
