#include "vorda/LoggingFacility.h"

#include <spdlog/async_logger.h>
#include <spdlog/details/thread_pool.h>

namespace vorda {

LoggingFacility::LoggingFacility(std::size_t queueSize)
    : m_pool(std::make_shared<spdlog::details::thread_pool>(queueSize, 1)),
      m_sinks(std::make_shared<spdlog::sinks::dist_sink_mt>())
{
    // Sinks go into the one dist sink: changing the logger's own sink list while another
    // thread logs would be a data race.
    m_logger = std::make_shared<spdlog::async_logger>(
        "vorda", m_sinks, m_pool, spdlog::async_overflow_policy::overrun_oldest);
    m_logger->set_level(spdlog::level::info);
}

LoggingFacility::~LoggingFacility()
{
    // Join the worker first (it writes what is queued), so the logger is released here and
    // not by the worker dropping the last queued message.
    m_pool.reset();
    m_logger.reset();
}

void LoggingFacility::addSink(spdlog::sink_ptr sink)
{
    m_sinks->add_sink(std::move(sink));
}

void LoggingFacility::removeSink(const spdlog::sink_ptr& sink)
{
    m_sinks->remove_sink(sink);
}

LoggingFacility& LoggingFacility::process()
{
    // Deliberately never destroyed: see the header.
    static LoggingFacility* facility = new LoggingFacility();
    return *facility;
}

} // namespace vorda
