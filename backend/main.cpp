// vorda: the CUPS backend that releases each job under the identity its user confirms
// through the Vorda agent, and sends it to an IPP print server.
//
//   vorda                                         discovery line, for lpinfo -v
//   vorda JOB-ID USER TITLE COPIES OPTIONS [FILE] with DEVICE_URI=vorda://HOST[:PORT]/QUEUE

#include "DeviceURI.h"
#include "ExitStatus.h"
#include "IppPrintServer.h"
#include "JobOptions.h"
#include "JobSubmitter.h"
#include "PrintRelease.h"
#include "StatusChannel.h"
#include "TicketCache.h"
#include "ZmqAgent.h"

#include "vorda/BackendConfiguration.h"
#include "vorda/JobInfo.h"
#include "vorda/LoggingFacility.h"
#include "vorda/SystemLog.h"

#include <cups/backend.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

using vorda::backend::BackendStatus;

static_assert(static_cast<int>(BackendStatus::Ok) == CUPS_BACKEND_OK);
static_assert(static_cast<int>(BackendStatus::Failed) == CUPS_BACKEND_FAILED);
static_assert(static_cast<int>(BackendStatus::AuthRequired) == CUPS_BACKEND_AUTH_REQUIRED);
static_assert(static_cast<int>(BackendStatus::Hold) == CUPS_BACKEND_HOLD);
static_assert(static_cast<int>(BackendStatus::Stop) == CUPS_BACKEND_STOP);
static_assert(static_cast<int>(BackendStatus::Cancel) == CUPS_BACKEND_CANCEL);
static_assert(static_cast<int>(BackendStatus::Retry) == CUPS_BACKEND_RETRY);

namespace {

std::atomic<bool> g_stop{false};
int g_cancel = 0;
// The spooled document's path, for the signal handler; written before the handler may see it.
char g_spoolPath[4096] = {};
// The private state folder, for the signal handler; written before the handler is installed.
char g_statePath[4096] = {};

/// A cancel from CUPS ends the backend at once, wherever it is: nothing more goes to the print
/// server or the agent, and the spooled copy goes. Only async-signal-safe calls.
void onTerminate(int)
{
    g_stop = true;
    g_cancel = 1;
    // The job's last word: otherwise a line of the run ("Waiting for ...") stays its message.
    static const char kStopped[] = "INFO: Stopped at the request of CUPS\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kStopped, sizeof(kStopped) - 1);
    if (g_spoolPath[0] != '\0') {
        ::unlink(g_spoolPath);
    }
    if (g_statePath[0] != '\0') {
        ::rmdir(g_statePath);
    }
    ::_exit(CUPS_BACKEND_OK);
}

/// "$TMPDIR/PREFIX.XXXXXX" (/tmp without TMPDIR), for mkstemp or mkdtemp.
std::vector<char> temporaryName(const std::string& prefix)
{
    const char* folder = std::getenv("TMPDIR");
    const std::string pattern =
        std::string(folder && *folder ? folder : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    return name;
}

/// Standard input copied to a private temporary file (mode 0600), removed at exit: the
/// document may be sent more than once when the server refuses the first credentials.
class SpooledInput
{
public:
    ~SpooledInput()
    {
        if (!m_path.empty()) {
            ::unlink(m_path.c_str());
        }
    }
    bool spool(std::string& error)
    {
        std::vector<char> name = temporaryName("vorda-job");
        const int fd = ::mkstemp(name.data());
        if (fd < 0) {
            error = std::string("cannot create a temporary file: ") + std::strerror(errno);
            return false;
        }
        m_path = name.data();
        if (m_path.size() < sizeof(g_spoolPath)) {
            // Never half a path in the handler's hands.
            sigset_t term, previous;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &term, &previous);
            std::memcpy(g_spoolPath, m_path.c_str(), m_path.size() + 1);
            ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        }
        char buffer[65536];
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof(buffer));
            if (got == 0) {
                break;
            }
            if (got < 0) {
                if (errno == EINTR && !g_stop) {
                    continue;
                }
                error = std::string("cannot read the job: ") + std::strerror(errno);
                ::close(fd);
                return false;
            }
            for (ssize_t done = 0; done < got;) {
                const ssize_t put =
                    ::write(fd, buffer + done, static_cast<std::size_t>(got - done));
                if (put < 0) {
                    if (errno == EINTR) {
                        continue;
                    }
                    error = std::string("cannot spool the job: ") + std::strerror(errno);
                    ::close(fd);
                    return false;
                }
                done += put;
            }
        }
        ::close(fd);
        return true;
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

/// An empty private folder as libcups's state folder (CUPS_STATEDIR), removed at exit: libcups
/// would otherwise offer the local scheduler's certificate ($CUPS_STATEDIR/certs/0, readable
/// by the backend's user) to a print server on this host that asks for "Local"
/// authentication. Must come before the first libcups call, which reads the variable once.
class PrivateStateFolder
{
public:
    bool make(std::string& error)
    {
        std::vector<char> name = temporaryName("vorda-state");
        if (!::mkdtemp(name.data())) {
            error = std::string("cannot create a private folder: ") + std::strerror(errno);
            return false;
        }
        m_path = name.data();
        if (m_path.size() < sizeof(g_statePath)) {
            std::memcpy(g_statePath, m_path.c_str(), m_path.size() + 1);
        }
        ::setenv("CUPS_STATEDIR", m_path.c_str(), 1);
        return true;
    }
    ~PrivateStateFolder()
    {
        if (!m_path.empty()) {
            ::rmdir(m_path.c_str());
        }
    }

private:
    std::string m_path;
};

std::string documentFormat()
{
    for (const char* name : {"FINAL_CONTENT_TYPE", "CONTENT_TYPE"}) {
        const char* type = std::getenv(name);
        if (type && *type && std::strncmp(type, "printer/", 8) != 0 &&
            std::strcmp(type, "application/vnd.cups-raw") != 0) {
            return type;
        }
    }
    return "application/octet-stream";
}

} // namespace

int main(int argc, char** argv)
{
    // Without openlog the tag would be the device URI's last part (CUPS's argv[0]).
    ::openlog("vorda", LOG_PID, LOG_LPR);
    // Standard error is the status channel to the scheduler; lines go to syslog only.
    const auto log = vorda::SystemLog::standard(vorda::SystemLog::Destination::SyslogOnly);
    vorda::backend::StandardErrorStatus status;

    if (argc == 1) {
        std::printf("network vorda \"Unknown\" \"Vorda print release (IPP)\"\n");
        return CUPS_BACKEND_OK;
    }
    if (argc < 6 || argc > 7) {
        std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
        return CUPS_BACKEND_FAILED;
    }

    PrivateStateFolder state;
    if (std::string problem; !state.make(problem)) {
        vorda::backend::Outcome unready;
        unready.what = vorda::backend::Happening::CannotReadJob;
        unready.detail = problem;
        return static_cast<int>(vorda::backend::report(unready, status, log.get()));
    }

    struct sigaction action
    {};
    action.sa_handler = onTerminate;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    vorda::JobInfo job =
        vorda::JobInfo::initWithArguments(std::vector<std::string>(argv, argv + argc));

    const char* deviceURI = std::getenv("DEVICE_URI");
    std::string problem;
    const auto target =
        vorda::backend::addPrintServersFromDeviceURI(job, deviceURI ? deviceURI : "", problem);
    if (!target) {
        vorda::backend::Outcome bad;
        bad.what = vorda::backend::Happening::BadDeviceURI;
        bad.detail = problem;
        bad.stopRequested = g_stop;
        return static_cast<int>(vorda::backend::report(bad, status, log.get()));
    }

    vorda::BackendConfiguration configuration(log);
    configuration.load();
    // Before any GSSAPI call: libcups then finds no credentials but the handed tickets.
    std::optional<vorda::backend::TicketCache> tickets;
    if (configuration.isAuthMethodKerberos()) {
        vorda::backend::useOnlyHandedTickets(configuration.kerberosServiceName());
        tickets.emplace();
    }

    const std::string user = job.login().value_or("");
    const passwd* entry = user.empty() ? nullptr : ::getpwnam(user.c_str());
    const uid_t uid = entry ? entry->pw_uid : static_cast<uid_t>(-1);
    const char* socketDirectory = std::getenv("VORDA_SOCKET_DIR");
    vorda::backend::ZmqAgent agent(socketDirectory && *socketDirectory ? socketDirectory : "/tmp",
                                   user, uid, &g_stop);

    SpooledInput spooled;
    vorda::backend::ReleaseOptions options;
    options.resource = target->resource;
    options.decisionWait = std::chrono::seconds(configuration.agentWaitSeconds());
    options.waitForServers = std::chrono::seconds(configuration.serverWaitSeconds());
    const char* printerClass = std::getenv("CLASS");
    options.inClass = printerClass && *printerClass;
    options.documentFormat = documentFormat();
    options.stop = &g_stop;
    options.jobOptions = vorda::backend::parseOptions(argv[5]);
    if (tickets) {
        options.keepTicket = [&tickets](std::string& ticket, std::string& client) {
            return tickets->add(ticket, client);
        };
    }
    if (job.jobFile().value_or("").empty()) {
        if (!spooled.spool(problem)) {
            vorda::backend::Outcome unread;
            unread.what = vorda::backend::Happening::CannotReadJob;
            unread.detail = problem;
            unread.stopRequested = g_stop;
            return static_cast<int>(vorda::backend::report(unread, status, log.get()));
        }
        options.documentPath = spooled.path();
    } else {
        options.documentPath = *job.jobFile();
        // With a file, the backend makes the copies (backend(7)).
        options.copies = std::max(1, std::atoi(job.copies().value_or("1").c_str()));
    }

    // Nothing is done in the name of a user whom CUPS did not authenticate: on a queue that
    // lets any client name the job's user, anyone could print as anyone.
    if (auto problem = vorda::backend::unauthenticatedSubmitter(
            user, vorda::backend::SubmitterEnvironment::current(),
            entry ? std::optional<uid_t>(uid) : std::nullopt)) {
        vorda::backend::Outcome refused;
        refused.what = vorda::backend::Happening::UserNotAuthenticated;
        refused.detail = std::move(*problem);
        refused.jobId = job.jobId().value_or("");
        refused.stopRequested = g_stop;
        return static_cast<int>(
            vorda::backend::report(refused, status, log.get(), "Job " + refused.jobId));
    }

    // It has no destination here and takes one line: the default queue would hold megabytes
    // of preallocated slots in each job's backend.
    vorda::LoggingFacility facility(16);
    const bool controlCommand = job.isControlCommand(configuration, facility);
    vorda::backend::IppPrintServer servers(&g_cancel);
    vorda::backend::PrintRelease release(job, configuration, agent, servers, status, *log, options);
    return static_cast<int>(release.run(controlCommand));
}
