// A print backend's use of the library: the record from the argument vector CUPS passes,
// routed to the print server of the device URI, the backend's settings loaded, the
// control-command test with the logging facility writing to a destination of our own.
#include <vorda/BackendConfiguration.h>
#include <vorda/JobInfo.h>
#include <vorda/LoggingFacility.h>
#include <vorda/SystemLog.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

class Printed : public vorda::SystemLog, public vorda::LogDestination
{
public:
    void write(std::string_view line) override { print("syslog", line); }
    void write(vorda::LogLevel, std::string_view message) override
    {
        print("log", message);
        std::lock_guard lock(m_mutex);
        ++m_logged;
        m_arrived.notify_all();
    }

    /// The facility writes on its own thread: wait (bounded) for `count` messages.
    bool waitForLogged(int count)
    {
        std::unique_lock lock(m_mutex);
        return m_arrived.wait_for(lock, std::chrono::seconds(60),
                                  [&] { return m_logged >= count; });
    }

private:
    void print(const char* kind, std::string_view text)
    {
        std::lock_guard lock(m_mutex);
        std::printf("%s: %.*s\n", kind, static_cast<int>(text.size()), text.data());
    }
    std::mutex m_mutex;
    std::condition_variable m_arrived;
    int m_logged = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // Usage: vorda-consumer JOB-ID USER TITLE COPIES OPTIONS [FILE], with DEVICE_URI set.
    const vorda::ArgumentVector arguments = std::vector<std::string>(argv, argv + argc);
    vorda::JobInfo job = vorda::JobInfo::initWithArguments(arguments);
    const char* uri = std::getenv("DEVICE_URI");
    job.addPrintServerByURI(uri ? std::optional<std::string>(uri) : std::nullopt);
    job.selectValidPrintServer();
    std::printf("job %s of %s, title %s, queue %s\n", job.jobId().value_or("-").c_str(),
                job.login().value_or("-").c_str(), job.title().value_or("-").c_str(),
                job.queue().value_or("-").c_str());
    std::printf("server %s port %d\n", job.getPrintServerHost().value_or("-").c_str(),
                static_cast<int>(job.getPrintServerPort()));

    auto printed = std::make_shared<Printed>();
    vorda::BackendConfiguration configuration(printed);
    configuration.load();
    std::printf("settings %s\n", configuration.getAsDefaultsString().c_str());

    vorda::LoggingFacility& facility = vorda::LoggingFacility::process();
    facility.addDestination(printed);
    const bool control = job.isControlCommand();
    const bool logged = printed->waitForLogged(1);
    facility.removeDestination(printed);
    std::printf("control command %s\n", control ? "yes" : "no");
    return logged ? 0 : 1;
}
