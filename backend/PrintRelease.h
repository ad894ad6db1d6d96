#pragma once

#include "Agent.h"
#include "ExitStatus.h"
#include "PrintServerConnection.h"
#include "StatusChannel.h"

#include "vorda/BackendConfiguration.h"
#include "vorda/JobInfo.h"
#include "vorda/SystemLog.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace vorda::backend {

struct ReleaseOptions
{
    /// How long the user has to decide in the credential window before the job is held.
    std::chrono::milliseconds decisionWait{std::chrono::seconds(300)};
    /// How long the agent may take to acknowledge a web page to show.
    std::chrono::milliseconds browserLinkWait{std::chrono::seconds(10)};
    /// How often refused credentials are asked for again before the job needs authentication.
    int maxRetries = 3;
    std::string resource;
    std::string documentPath;
    std::string documentFormat = "application/octet-stream";
    int copies = 1;
    /// The job's options (argv[5]), as name and value.
    std::vector<std::pair<std::string, std::string>> jobOptions;
    /// Set when CUPS asks the backend to stop (SIGTERM); absent: never.
    const std::atomic<bool>* stop = nullptr;
    /// How long the backend keeps trying servers that cannot be reached or are busy before it
    /// holds the job: a retry by CUPS would be a new run that asks the user again, and cupsd
    /// aborts a job after a few retries.
    std::chrono::milliseconds waitForServers{std::chrono::hours(1)};
    /// The longest pause between two rounds over the servers; the pauses grow up to it.
    std::chrono::milliseconds roundPause{std::chrono::seconds(60)};
    /// The job was sent to a printer class (CLASS): no server reached ends the run at once,
    /// after this pause, so that cupsd tries the next printer of the class.
    bool inClass = false;
    std::chrono::milliseconds classPause{std::chrono::seconds(5)};
    /// For the method "kerberos": how long the agent may take to hand a ticket (it asks the
    /// local CUPS and the KDC, each bounded), and where a handed ticket is kept for libcups
    /// (TicketCache::add; "" when kept, else why not). Empty: no ticket can be kept.
    std::chrono::milliseconds ticketWait{std::chrono::seconds(45)};
    std::function<std::string(std::string& ticket, std::string& client)> keepTicket;
    /// Waits the given time; false when the wait was broken off because CUPS asked the
    /// backend to stop. Empty: sleeps in short slices, watching `stop`.
    std::function<bool(std::chrono::milliseconds)> pause;
};

/// Releases one job: chooses the identity by the configured method (asking the user's agent
/// where the method says so, and only once a print server answers), sends the document to the
/// first print server that takes it (any failure before a server accepted the job passes it
/// to the next), asks again when the server refuses the credentials, and shows the printer's
/// web page through the agent when the server says the job waits for its user there. Returns the
/// status the backend ends with, decided by endingFor; DEBUG lines on the status channel tell each
/// step.
///
/// `job` comes from the argument vector with its servers added; the configuration is loaded.
class PrintRelease
{
public:
    PrintRelease(JobInfo& job, const BackendConfiguration& configuration, Agent& agent,
                 PrintServerConnection& servers, StatusChannel& status, SystemLog& log,
                 ReleaseOptions options);

    /// `controlCommand`: the title is a control command, sent at once under the job's user.
    BackendStatus run(bool controlCommand);

    /// What became of the job; run() reports it.
    Outcome release(bool controlCommand);

private:
    struct Credentials
    {
        std::string login;
        std::string password;
        bool hasPassword = false;
        Credentials() = default;
        Credentials(const Credentials&) = delete;
        Credentials& operator=(const Credentials&) = delete;
        ~Credentials();
    };
    enum class Method
    {
        Owner,
        Text,
        Login,
        LoginAndPassword,
        Kerberos,
    };

    Method method() const;
    /// Asks the agent; fills `credentials` on "Print", otherwise returns the outcome.
    std::optional<Outcome> ask(const std::string& type, const std::string& login,
                               Credentials& credentials);
    /// Asks the agent for a service ticket for each server of the job and keeps those it
    /// hands; the outcome when none came (the job is held, saying why).
    std::optional<Outcome> askForTickets(Credentials& credentials);
    /// The hold for an agent that gave no answer (not running, not in time, not safe).
    Outcome noAnswer(const AgentAnswer& answer) const;
    /// Goes through the servers still enabled, in order, until one answers: Accepted (or, for
    /// a probe, any answer that shows it is there), AuthRefused, or a refusal of the job.
    /// Servers that fail are switched off for the rest of the run. When none answers, the
    /// result is Unreachable, or Rejected with the not-found status when a server said so.
    SendResult sendToFirstReachable(const Credentials& credentials, bool probe);
    Outcome sendWithRetries(Method how, Credentials& credentials, bool asked);
    /// No server took the job: waits for the next round (and returns nothing) or ends.
    std::optional<Outcome> waitForServers(const SendResult& result, bool asked);
    bool stopRequested() const;
    bool pause(std::chrono::milliseconds time);
    Outcome outcome(Happening what, std::string detail = {}, int ippStatus = 0) const;
    /// A server's certificate is not trusted: held, with the entry that would pin it.
    Outcome untrusted(const SendResult& result) const;
    void showWebPage(const std::string& login, const std::string& link);
    std::string jobName() const;

    JobInfo& m_job;
    const BackendConfiguration& m_configuration;
    Agent& m_agent;
    PrintServerConnection& m_servers;
    StatusChannel& m_status;
    SystemLog& m_log;
    ReleaseOptions m_options;
    /// "offline-report" is set on the queue: the last server tried could not be reached.
    bool m_offline = false;
    /// HOST:PORT of the server tried last.
    std::string m_where;
    /// Since when no server took the job, and the next pauses between rounds.
    std::optional<std::chrono::steady_clock::time_point> m_waitingSince;
    std::chrono::milliseconds m_delay{std::chrono::seconds(1)};
    std::chrono::milliseconds m_previousDelay{0};
};

/// Whether a printer's web page may be handed to the agent: an http or https address.
bool isWebPageLink(std::string_view link);

/// Whether the server's answer to the job says that the job waits for its user at the
/// printer, where the printer's web page helps: the job is pending-held, or its reasons say
/// it waits to be released (job-hold-until-specified, job-release-wait), for a password at
/// the printer (job-password-wait) or for authentication (job-held-for-authentication).
/// A job that is queued, printing or done needs nothing of the user.
bool jobWaitsForUser(int jobState, const std::vector<std::string>& jobStateReasons);

} // namespace vorda::backend
