#include "PrintRelease.h"

#include "vorda/Wipe.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

namespace vorda::backend {

namespace {

std::string text(const OptString& value)
{
    return value.value_or("");
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) {
        return false;
    }
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) {
            return false;
        }
    }
    return true;
}

} // namespace

bool isWebPageLink(std::string_view link)
{
    for (const char c : link) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
            return false;
        }
    }
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (startsWithNoCase(link, scheme) && link.size() > scheme.size()) {
            return true;
        }
    }
    return false;
}

bool jobWaitsForUser(int jobState, const std::vector<std::string>& jobStateReasons)
{
    if (jobState == kIppJobPendingHeld) {
        return true;
    }
    static constexpr std::string_view kWaiting[] = {"job-hold-until-specified", "job-release-wait",
                                                    "job-password-wait",
                                                    "job-held-for-authentication"};
    return std::any_of(jobStateReasons.begin(), jobStateReasons.end(),
                       [](const std::string& reason) {
                           return std::find(std::begin(kWaiting), std::end(kWaiting), reason) !=
                                  std::end(kWaiting);
                       });
}

PrintRelease::Credentials::~Credentials()
{
    // The password leaves no copy in freed memory.
    wipe(password);
}

PrintRelease::PrintRelease(JobInfo& job, const BackendConfiguration& configuration, Agent& agent,
                           PrintServerConnection& servers, StatusChannel& status, SystemLog& log,
                           ReleaseOptions options)
    : m_job(job), m_configuration(configuration), m_agent(agent), m_servers(servers),
      m_status(status), m_log(log), m_options(std::move(options))
{}

PrintRelease::Method PrintRelease::method() const
{
    if (m_configuration.isAuthMethodOwner()) {
        return Method::Owner;
    }
    if (m_configuration.isAuthMethodText()) {
        return Method::Text;
    }
    if (m_configuration.isAuthMethodLogin()) {
        return Method::Login;
    }
    if (m_configuration.isAuthMethodKerberos()) {
        return Method::Kerberos;
    }
    // "password", and any value that names no method: asking is the safe choice.
    return Method::LoginAndPassword;
}

std::string PrintRelease::jobName() const
{
    return "job " + text(m_job.jobId()) + " of " + text(m_job.login());
}

BackendStatus PrintRelease::run(bool controlCommand)
{
    return report(release(controlCommand), m_status, &m_log, "Job " + text(m_job.jobId()));
}

Outcome PrintRelease::untrusted(const SendResult& result) const
{
    m_log.writeAt(SystemLog::Priority::Warning,
                  "Held " + jobName() + ": untrusted certificate " + result.pin);
    return outcome(Happening::UntrustedCertificate,
                   "the print server's certificate is not trusted (" + result.message + ")" +
                       (result.pin.empty()
                            ? std::string()
                            : "; to trust it: vorda-config set pinnedCertificates " + result.pin));
}

Outcome PrintRelease::outcome(Happening what, std::string detail, int ippStatus) const
{
    Outcome result;
    result.what = what;
    result.detail = std::move(detail);
    result.ippStatus = ippStatus;
    result.stopRequested = stopRequested();
    result.jobId = text(m_job.jobId());
    return result;
}

bool PrintRelease::stopRequested() const
{
    return m_options.stop && m_options.stop->load();
}

bool PrintRelease::pause(std::chrono::milliseconds time)
{
    if (m_options.pause) {
        return m_options.pause(time) && !stopRequested();
    }
    const auto until = std::chrono::steady_clock::now() + time;
    while (!stopRequested() && std::chrono::steady_clock::now() < until) {
        // Short slices, so a SIGTERM ends the wait at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !stopRequested();
}

Outcome PrintRelease::release(bool controlCommand)
{
    const Method how = controlCommand ? Method::Owner : method();
    const bool asks = how == Method::Login || how == Method::LoginAndPassword;
    Credentials credentials;
    if (how == Method::Owner) {
        credentials.login = text(m_job.login());
    } else if (how == Method::Text) {
        credentials.login = text(m_configuration.getAuthText());
        if (credentials.login.empty()) {
            return outcome(Happening::BadConfiguration,
                           "the authentication method \"text\" is set without a text "
                           "(vorda-config set authText TEXT)");
        }
    } else if (how == Method::Kerberos) {
        if (auto end = askForTickets(credentials)) {
            return *end;
        }
    } else {
        // The user is asked only once a server answers: asking and then failing to reach any
        // would ask again at every retry.
        credentials.login = text(m_job.login());
        m_status.debug("Looking for a print server that answers before asking " +
                       credentials.login);
        const SendResult reached = sendToFirstReachable(credentials, true);
        if (reached.kind == SendResult::Kind::Unreachable) {
            return outcome(Happening::NoServerReached, reached.message, reached.ippStatus);
        }
        if (reached.kind == SendResult::Kind::Rejected) {
            return outcome(Happening::ServerRefused, reached.message, reached.ippStatus);
        }
        if (reached.kind == SendResult::Kind::Untrusted) {
            return untrusted(reached);
        }
        if (auto end = ask(how == Method::Login ? "Login" : "LoginAndPassword", text(m_job.login()),
                           credentials)) {
            return *end;
        }
    }
    if (controlCommand) {
        m_log.writeAt(SystemLog::Priority::Info,
                      "Control command " + jobName() + " sent without asking");
    }
    return sendWithRetries(how, credentials, asks);
}

Outcome PrintRelease::sendWithRetries(Method how, Credentials& credentials, bool asked)
{
    const auto answeredAt = std::chrono::steady_clock::now();
    std::chrono::milliseconds busyDelay{std::chrono::seconds(1)};
    std::chrono::milliseconds busyPrevious{0};
    for (int retries = 0;;) {
        const SendResult result = sendToFirstReachable(credentials, false);
        switch (result.kind) {
        case SendResult::Kind::Accepted:
            m_log.writeAt(SystemLog::Priority::Info,
                          "Sent " + jobName() + " as " + credentials.login);
            // Only when the user has something to do there: after every job it would be a
            // window to close each time.
            if (result.moreInfo && m_configuration.isWebAppEnabled() &&
                isWebPageLink(*result.moreInfo) &&
                jobWaitsForUser(result.jobState, result.jobStateReasons)) {
                showWebPage(credentials.login, *result.moreInfo);
            }
            return outcome(Happening::Sent, credentials.login);
        case SendResult::Kind::AuthRefused: {
            m_log.writeAt(SystemLog::Priority::Warning,
                          "The print server refused the credentials of " + credentials.login +
                              " for " + jobName());
            if (!asked || retries >= m_options.maxRetries) {
                return outcome(Happening::CredentialsRefused, credentials.login, result.ippStatus);
            }
            ++retries;
            const std::string refusedLogin = credentials.login;
            m_status.warning("The print server refused the credentials of " + refusedLogin +
                             "; asking again");
            if (auto end = ask(how == Method::Login ? "LoginRetry" : "LoginAndPasswordRetry",
                               refusedLogin, credentials)) {
                return *end;
            }
            break;
        }
        case SendResult::Kind::Rejected:
            return outcome(Happening::ServerRefused, result.message, result.ippStatus);
        case SendResult::Kind::Untrusted:
            return untrusted(result);
        case SendResult::Kind::Unreachable:
        case SendResult::Kind::Failed: {
            // A server that answers "busy" is waited for, as CUPS's ipp backend does: a retry
            // by CUPS would come only after its retry interval (5 minutes by default).
            const bool busy =
                result.ippStatus == kIppBusy || result.ippStatus == kIppNotAcceptingJobs;
            if ((!asked && !busy) || stopRequested()) {
                return outcome(Happening::NoServerReached, result.message, result.ippStatus);
            }
            // The user's answer is kept in this run only: try the servers again for a while
            // rather than let a retry by CUPS ask once more.
            if (std::chrono::steady_clock::now() - answeredAt >= m_options.keepAnswerFor) {
                return outcome(asked ? Happening::NoServerAfterAnswer : Happening::NoServerReached,
                               result.message, result.ippStatus);
            }
            // Busy: 1, 1, 2, 3, 5 ... seconds up to the round pause.
            const auto wait =
                busy ? std::min(busyDelay, m_options.roundPause) : m_options.roundPause;
            std::tie(busyDelay, busyPrevious) = std::pair(busyDelay + busyPrevious, busyDelay);
            const std::string seconds =
                std::to_string(std::max<long long>(1, (wait.count() + 999) / 1000));
            m_status.warning(busy ? "The print server is busy; trying again in " + seconds + " s"
                                  : "No print server takes the job now (" + result.message +
                                        "); trying again in " + seconds + " s");
            m_status.debug("No server took the job; next round in " + std::to_string(wait.count()) +
                           " ms");
            if (!pause(wait)) {
                return outcome(Happening::NoServerReached, result.message, result.ippStatus);
            }
            for (const PrintServerRef& server : *m_job.printServers()) {
                server->setIsEnabled(true);
            }
            break;
        }
        }
    }
}

std::optional<Outcome> PrintRelease::ask(const std::string& type, const std::string& login,
                                         Credentials& credentials)
{
    JobInfo request;
    request.setMessageType(type);
    request.setJobId(text(m_job.jobId()));
    request.setLogin(login);
    request.setBrowserLink("");
    // WARNING: the job waits for someone, and an earlier WARNING of this run (a server out of
    // reach) would otherwise stay the job's message.
    m_status.warning("Waiting for " + text(m_job.login()) +
                     " to release the job in the Vorda window");
    m_status.debug("Asking the agent of " + text(m_job.login()) + ": " + type);
    AgentAnswer answer = m_agent.ask(request, m_options.decisionWait);
    if (answer.kind != AgentAnswer::Kind::Reply) {
        return noAnswer(answer);
    }
    const JobInfo& reply = answer.reply;
    m_status.debug("The agent answered " + text(reply.messageType()) + " for job " +
                   text(reply.jobId()));
    if (reply.jobId() != request.jobId()) {
        m_log.writeAt(SystemLog::Priority::Warning, "Held " + jobName() +
                                                        ": the agent's answer names job " +
                                                        text(reply.jobId()));
        return outcome(Happening::AgentAnswerInvalid, "the Vorda agent answered for another job");
    }
    if (reply.messageType() == "CancelPrint") {
        m_status.debug("Cancelled in the credential window");
        return outcome(Happening::CancelledByUser, text(m_job.login()));
    }
    if (reply.messageType() != "Print") {
        m_log.writeAt(SystemLog::Priority::Warning,
                      "Held " + jobName() + ": answer of type " + text(reply.messageType()));
        return outcome(Happening::AgentAnswerInvalid,
                       "the Vorda agent gave an answer of an unknown kind");
    }
    credentials.login = text(reply.login());
    if (credentials.login.empty()) {
        credentials.login = login;
    }
    wipe(credentials.password);
    credentials.password = text(reply.password());
    credentials.hasPassword = !credentials.password.empty();
    answer.reply.wipePassword();
    m_status.debug("Releasing as " + credentials.login +
                   (credentials.hasPassword ? " with a password" : " without a password"));
    return std::nullopt;
}

namespace {

const char* kindName(SendResult::Kind kind)
{
    switch (kind) {
    case SendResult::Kind::Accepted:
        return "accepted";
    case SendResult::Kind::Unreachable:
        return "unreachable or not taking jobs";
    case SendResult::Kind::AuthRefused:
        return "credentials refused";
    case SendResult::Kind::Rejected:
        return "refused";
    case SendResult::Kind::Failed:
        return "failed";
    case SendResult::Kind::Untrusted:
        return "certificate not trusted";
    }
    return "?";
}

bool queueMissing(const SendResult& result)
{
    return result.kind == SendResult::Kind::Rejected &&
           (result.ippStatus == kIppNotFound || result.ippStatus == kIppGone);
}

} // namespace

SendResult PrintRelease::sendToFirstReachable(const Credentials& credentials, bool probe)
{
    SendResult last;
    last.kind = SendResult::Kind::Unreachable;
    last.message = "no print server is left to try";
    bool missing = false;
    std::optional<SendResult> untrusted;
    // Servers that failed stay switched off for this round.
    while (!stopRequested() && m_job.selectValidPrintServer()) {
        const PrintServerRef server = m_job.activePrintServer();
        SendRequest request;
        request.host = text(server->host());
        request.port = server->port();
        request.resource = m_options.resource;
        request.encrypted = m_configuration.isEncryptionEnabled();
        request.login = credentials.login;
        request.password = credentials.hasPassword ? &credentials.password : nullptr;
        request.probeOnly = probe;
        request.documentPath = m_options.documentPath;
        request.documentFormat = m_options.documentFormat;
        request.jobName = text(m_job.title());
        request.copies = m_options.copies;
        request.silenceLimit = std::chrono::seconds(m_configuration.printServerTimeoutSeconds());
        request.pinnedCertificates = m_configuration.pinnedCertificates();
        const std::string where = request.host + ":" + std::to_string(request.port);
        m_status.debug(std::string(probe ? "Asking " : "Sending to ") + where +
                       (request.encrypted ? " (ipps)" : " (ipp)") + " as " + request.login +
                       (probe ? " whether it takes jobs" : ""));
        m_status.state("+connecting-to-device");
        SendResult result = m_servers.send(request);
        m_status.state("-connecting-to-device");
        const bool reached =
            result.kind != SendResult::Kind::Unreachable && result.kind != SendResult::Kind::Failed;
        if (reached == m_offline) {
            // As CUPS's network backends: the queue shows while no server can be reached.
            m_offline = !reached;
            m_status.state(m_offline ? "+offline-report" : "-offline-report");
        }
        m_status.debug(where + " answered: " + kindName(result.kind) + ", IPP status " +
                       std::to_string(result.ippStatus) + ", " + result.message);
        const bool answered = result.kind == SendResult::Kind::Accepted ||
                              result.kind == SendResult::Kind::AuthRefused;
        if (answered || (result.kind == SendResult::Kind::Rejected && !queueMissing(result))) {
            return result;
        }
        // Nothing was accepted here: the next server gets the job.
        m_status.warning("Cannot send to " + where + ": " + result.message);
        m_log.writeAt(SystemLog::Priority::Warning,
                      "Cannot send " + jobName() + " to " + where + ": " + result.message);
        server->setIsEnabled(false);
        missing = missing || queueMissing(result);
        if (result.kind == SendResult::Kind::Untrusted && !untrusted) {
            untrusted = result;
        }
        if (!missing || queueMissing(result)) {
            last = std::move(result);
        }
    }
    if (untrusted && !missing) {
        // Nothing was sent to a server whose certificate is not trusted: the job waits for the
        // administrator, who may pin it.
        return *untrusted;
    }
    if (missing) {
        // A wrong queue path outweighs servers that were merely out of reach.
        last.kind = SendResult::Kind::Rejected;
    } else {
        last.kind = SendResult::Kind::Unreachable;
    }
    return last;
}

void PrintRelease::showWebPage(const std::string& login, const std::string& link)
{
    JobInfo request;
    request.setMessageType("BrowserLink");
    request.setJobId(text(m_job.jobId()));
    request.setLogin(login);
    request.setBrowserLink(link);
    const AgentAnswer answer = m_agent.ask(request, m_options.browserLinkWait);
    if (answer.kind != AgentAnswer::Kind::Reply) {
        m_log.writeAt(SystemLog::Priority::Warning, "The printer's web page was not shown for " +
                                                        jobName() + ": " + answer.reason);
    }
}

} // namespace vorda::backend
