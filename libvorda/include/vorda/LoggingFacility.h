#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace vorda {

enum class LogLevel
{
    Trace,
    Debug,
    Info,
    Warning,
    Error,
    Critical,
};

/// A destination of the logging facility, added by the program. write() runs on the
/// facility's worker thread, one message at a time for all destinations of one facility.
class LogDestination
{
public:
    virtual ~LogDestination() = default;
    virtual void write(LogLevel level, std::string_view message) = 0;
    /// Called when the facility is flushed or stops; write out anything buffered.
    virtual void flush() {}
};

/// The logging facility: messages with levels, handed to one worker thread that writes them
/// to the destinations the program adds. It has none of its own, so by default messages are
/// written nowhere. A call never waits for output: when the queue is full the oldest message
/// is dropped.
///
/// Each facility owns its worker, so a program that uses the same logging library for its own
/// purposes (and shuts it down) cannot pull the worker from under it. The library behind it is
/// not part of this interface.
class LoggingFacility
{
public:
    explicit LoggingFacility(std::size_t queueSize = 8192);
    /// Writes what is queued, then stops the worker. No call may run concurrently.
    ~LoggingFacility();
    LoggingFacility(const LoggingFacility&) = delete;
    LoggingFacility& operator=(const LoggingFacility&) = delete;

    /// Adds or removes a destination; safe while other threads log. Adding one twice makes
    /// it receive each message twice.
    void addDestination(std::shared_ptr<LogDestination> destination);
    void removeDestination(const std::shared_ptr<LogDestination>& destination);

    /// Messages below the level are dropped at the call; Info by default.
    void setLevel(LogLevel level);
    /// Queues one message; the text is copied, so it may go away on return.
    void log(LogLevel level, std::string_view message);
    void info(std::string_view message) { log(LogLevel::Info, message); }

    /// The facility of the process, used where no facility can be passed in (the record's
    /// control-command test). Created on first use and never destroyed, so it may be used
    /// from any thread until the process ends, static destructors included.
    static LoggingFacility& process();

private:
    struct Worker;
    std::unique_ptr<Worker> m_worker;
};

} // namespace vorda
