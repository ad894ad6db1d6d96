#include "vorda/LoggingFacility.h"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>

#include <mutex>
#include <string>

namespace vorda {

namespace {

spdlog::level::level_enum toSpdlog(LogLevel level)
{
    switch (level) {
    case LogLevel::Trace:
        return spdlog::level::trace;
    case LogLevel::Debug:
        return spdlog::level::debug;
    case LogLevel::Info:
        return spdlog::level::info;
    case LogLevel::Warning:
        return spdlog::level::warn;
    case LogLevel::Error:
        return spdlog::level::err;
    case LogLevel::Critical:
        return spdlog::level::critical;
    }
    return spdlog::level::info;
}

LogLevel fromSpdlog(spdlog::level::level_enum level)
{
    switch (level) {
    case spdlog::level::trace:
        return LogLevel::Trace;
    case spdlog::level::debug:
        return LogLevel::Debug;
    case spdlog::level::warn:
        return LogLevel::Warning;
    case spdlog::level::err:
        return LogLevel::Error;
    case spdlog::level::critical:
        return LogLevel::Critical;
    default:
        return LogLevel::Info;
    }
}

// One program destination seen as a sink. The dist sink serialises its sinks, so no lock here.
class DestinationSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex>
{
public:
    explicit DestinationSink(std::shared_ptr<LogDestination> destination)
        : m_destination(std::move(destination))
    {}
    const LogDestination* destination() const { return m_destination.get(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        m_destination->write(fromSpdlog(msg.level),
                             std::string_view(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override { m_destination->flush(); }

private:
    std::shared_ptr<LogDestination> m_destination;
};

} // namespace

struct LoggingFacility::Worker
{
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks;
    std::shared_ptr<spdlog::logger> logger;
    // Which sink stands for which destination, for removal.
    std::mutex sinksMutex;
    std::vector<std::shared_ptr<DestinationSink>> added;
};

LoggingFacility::LoggingFacility(std::size_t queueSize) : m_worker(std::make_unique<Worker>())
{
    m_worker->pool = std::make_shared<spdlog::details::thread_pool>(queueSize, 1);
    m_worker->sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
    // Destinations go into the one dist sink: changing the logger's own sink list while
    // another thread logs would be a data race. The logger is not registered with spdlog's
    // registry, so spdlog::shutdown() elsewhere leaves it alone.
    m_worker->logger = std::make_shared<spdlog::async_logger>(
        "vorda", m_worker->sinks, m_worker->pool, spdlog::async_overflow_policy::overrun_oldest);
    m_worker->logger->set_level(spdlog::level::info);
}

LoggingFacility::~LoggingFacility()
{
    // Join the worker first (it writes what is queued), so the logger is released here and
    // not by the worker dropping the last queued message.
    m_worker->pool.reset();
    m_worker->logger.reset();
}

void LoggingFacility::addDestination(std::shared_ptr<LogDestination> destination)
{
    auto sink = std::make_shared<DestinationSink>(std::move(destination));
    {
        std::lock_guard lock(m_worker->sinksMutex);
        m_worker->added.push_back(sink);
    }
    m_worker->sinks->add_sink(sink);
}

void LoggingFacility::removeDestination(const std::shared_ptr<LogDestination>& destination)
{
    std::vector<std::shared_ptr<DestinationSink>> removed;
    {
        std::lock_guard lock(m_worker->sinksMutex);
        std::erase_if(m_worker->added, [&](const std::shared_ptr<DestinationSink>& sink) {
            if (sink->destination() != destination.get()) {
                return false;
            }
            removed.push_back(sink);
            return true;
        });
    }
    for (const auto& sink : removed) {
        m_worker->sinks->remove_sink(sink);
    }
}

void LoggingFacility::setLevel(LogLevel level)
{
    m_worker->logger->set_level(toSpdlog(level));
}

void LoggingFacility::log(LogLevel level, std::string_view message)
{
    // Passed as the message itself, never as a format string.
    m_worker->logger->log(toSpdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

LoggingFacility& LoggingFacility::process()
{
    // Deliberately never destroyed: see the header.
    static LoggingFacility* facility = new LoggingFacility();
    return *facility;
}

} // namespace vorda
