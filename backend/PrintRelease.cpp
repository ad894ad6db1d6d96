/*
 * Takes one print job to its end: settles the identity to send it under, offers it to the job's
 * servers and turns what happened into an Outcome for run to report. For the methods that ask,
 * release first probes for a server that answers and only then questions the agent; the sending is
 * left to sendWithRetries. Both phases use sendToFirstReachable for one round over the enabled
 * servers and waitForServers between rounds. A round switches failed servers off and
 * waitForServers switches them on again, so the two belong together. The waiting clock, the delays
 * and the offline flag carry over from probe to sending.
 */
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

// Makes an absent value and an empty one the same, so callers test for empty() alone.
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
        // The cast matters because std::tolower is undefined for negative values other than EOF,
        // which bytes from 0x80 up are where char is signed.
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
        // Refuses control characters, the space and DEL anywhere in the link. Without the cast,
        // bytes from 0x80 up would be negative where char is signed and be refused too.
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
    // The held state suffices by itself; the reasons are looked at for any other state.
    if (jobState == kIppJobPendingHeld) {
        return true;
    }
    static constexpr std::string_view kWaiting[] = {"job-hold-until-specified", "job-release-wait",
                                                    "job-password-wait",
                                                    "job-held-for-authentication"};
    // One matching reason is enough. The comparison is exact and case-sensitive, and an empty list
    // gives false.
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

// Apart from the options, which are moved in, only references are kept: the job, configuration,
// agent, servers, status channel and log must outlive this object.
PrintRelease::PrintRelease(JobInfo& job, const BackendConfiguration& configuration, Agent& agent,
                           PrintServerConnection& servers, StatusChannel& status, SystemLog& log,
                           ReleaseOptions options)
    : m_job(job), m_configuration(configuration), m_agent(agent), m_servers(servers),
      m_status(status), m_log(log), m_options(std::move(options))
{}

// The first test that holds decides. A control command does not come through here, since release
// uses Owner for it whatever is configured.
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
    // Tested first because a changed certificate is its own outcome, and its detail offers no
    // pinning command, unlike the one for a certificate that is merely untrusted.
    if (result.certificateChanged) {
        m_log.writeAt(SystemLog::Priority::Warning,
                      "Held " + jobName() + ": the print server's certificate changed (" +
                          result.message + ")");
        return outcome(Happening::CertificateChanged, result.message);
    }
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
    // Read when the outcome is built, so a stop that arrives during the last exchange or wait is
    // still recorded beside what happened.
    result.stopRequested = stopRequested();
    result.jobId = text(m_job.jobId());
    return result;
}

bool PrintRelease::stopRequested() const
{
    // The pointer may be null, which means no stop can be requested.
    return m_options.stop && m_options.stop->load();
}

bool PrintRelease::pause(std::chrono::milliseconds time)
{
    if (m_options.pause) {
        // A wait the hook reports as complete still counts as broken off when the stop flag was
        // set meanwhile.
        return m_options.pause(time) && !stopRequested();
    }
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    // Slices are not shortened at the end: a pause of 250 ms takes three of them, about 300 ms.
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
    // Decides later whether refused credentials may be asked for again and which outcome is given
    // when no server is left.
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
        // The tickets themselves go to the keepTicket hook; the credentials get just the login,
        // without a password.
        if (auto end = askForTickets(credentials)) {
            return *end;
        }
    } else {
        // The user is asked only once a server answers: asking and then failing to reach any
        // would ask again at every retry.
        credentials.login = text(m_job.login());
        m_status.debug("Looking for a print server that answers before asking " +
                       credentials.login);
        // The probe carries the job's login and no password, because nobody has been asked yet.
        // Servers that fail it stay switched off for the sending that follows, unless
        // waitForServers starts a new round.
        SendResult reached = sendToFirstReachable(credentials, true);
        // waitForServers must run between the probes: it enables the servers again, and without it
        // the next round would find none left.
        while (reached.kind == SendResult::Kind::Unreachable) {
            if (auto end = waitForServers(reached, false)) {
                return *end;
            }
            reached = sendToFirstReachable(credentials, true);
        }
        // Ends before the user is bothered. The remaining kinds, AuthRefused among them, show that
        // a server is there, so they go on to the question.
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
    // The loop has no condition: a pass either returns, or gets new credentials or a new round of
    // servers before the next one. `retries` counts refused credentials alone; rounds without a
    // server are bounded by waitForServers.
    for (int retries = 0;;) {
        const SendResult result = sendToFirstReachable(credentials, false);
        switch (result.kind) {
        case SendResult::Kind::Accepted:
            m_log.writeAt(SystemLog::Priority::Info,
                          "Sent " + jobName() + " as " + credentials.login + " to " + m_where +
                              (result.remoteJobId > 0
                                   ? " (job " + std::to_string(result.remoteJobId) + " there)"
                                   : std::string()));
            // Only when the user has something to do there: after every job it would be a
            // window to close each time.
            if (result.moreInfo && m_configuration.isWebAppEnabled() &&
                isWebPageLink(*result.moreInfo) &&
                jobWaitsForUser(result.jobState, result.jobStateReasons)) {
                // Its result does not matter here: the job is already accepted, so the outcome
                // stays Sent even when the page cannot be shown.
                showWebPage(credentials.login, *result.moreInfo);
            }
            return outcome(Happening::Sent, credentials.login);
        case SendResult::Kind::AuthRefused: {
            m_log.writeAt(SystemLog::Priority::Warning,
                          "The print server refused the credentials of " + credentials.login +
                              " for " + jobName());
            // Without a question there is nothing new to try, so the first refusal ends it. With
            // maxRetries at 3, the user is asked again after the first three refusals and the
            // fourth ends the run.
            if (!asked || retries >= m_options.maxRetries) {
                return outcome(Happening::CredentialsRefused, credentials.login, result.ippStatus);
            }
            ++retries;
            // The copy is needed: ask takes the name by reference and overwrites
            // credentials.login, so its fallback for a reply without a login would otherwise read
            // the string it had just emptied.
            const std::string refusedLogin = credentials.login;
            m_status.info("The print server refused the credentials of " + refusedLogin +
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
        case SendResult::Kind::Unclear:
            // Sent anywhere else, the job could print twice.
            m_log.writeAt(SystemLog::Priority::Warning, "Held " + jobName() +
                                                            ": it may already be at " + m_where +
                                                            ": " + result.message);
            return outcome(Happening::MayBeStored, m_where + " (" + result.message + ")",
                           result.ippStatus);
        case SendResult::Kind::Unreachable:
        case SendResult::Kind::Failed:
            // An empty result means that the pause is over and the servers are enabled again, so
            // the loop sends once more with the same credentials.
            if (auto end = waitForServers(result, asked)) {
                return *end;
            }
            break;
        }
    }
}

std::optional<Outcome> PrintRelease::waitForServers(const SendResult& result, bool asked)
{
    // Waited for in this run, as CUPS's ipp backend does: a retry by CUPS would ask the user
    // again, and cupsd aborts a job after a few retries.
    const bool busy = result.ippStatus == kIppBusy || result.ippStatus == kIppNotAcceptingJobs;
    // Keeps apart whether the user had already answered when the servers ran out.
    const Happening givenUp = asked ? Happening::NoServerAfterAnswer : Happening::NoServerReached;
    if (stopRequested()) {
        return outcome(givenUp, result.message, result.ippStatus);
    }
    if (m_options.inClass) {
        // Another printer of the class may take the job at once.
        m_status.info("No print server can be reached (" + result.message +
                      "); queuing on the next printer in the class");
        // The result is ignored on purpose: the run ends here whether or not a stop cut the pause
        // short.
        pause(m_options.classPause);
        return outcome(Happening::NoServerInClass, result.message, result.ippStatus);
    }
    const auto now = std::chrono::steady_clock::now();
    // Set at the first round that fails and not reset here, so the time limit covers the probing
    // and the sending together.
    if (!m_waitingSince) {
        m_waitingSince = now;
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *m_waitingSince);
    if (waited >= m_options.waitForServers) {
        // Under two minutes the time is given in seconds, then in whole minutes rounded down: 119
        // s stays "119 s", 120 s becomes "2 min".
        const long long seconds = waited.count() / 1000;
        return outcome(givenUp,
                       result.message + "; tried for " +
                           (seconds < 120 ? std::to_string(seconds) + " s"
                                          : std::to_string(seconds / 60) + " min"),
                       result.ippStatus);
    }
    // 1, 1, 2, 3, 5 ... seconds, up to the round pause and the time left.
    const auto wait = std::min({m_delay, m_options.roundPause, m_options.waitForServers - waited});
    // The pair is built from the old values before either member is assigned. In seconds, (delay,
    // previous) goes from (1, 0) to (1, 1), (2, 1), (3, 2) and (5, 3).
    std::tie(m_delay, m_previousDelay) = std::pair(m_delay + m_previousDelay, m_delay);
    // Rounded up and at least 1, so that a short wait is not announced as 0 s: 1500 ms is shown as
    // 2 s. The minutes below are rounded the same way, 61 s giving 2 min.
    const std::string seconds = std::to_string(std::max<long long>(1, (wait.count() + 999) / 1000));
    const auto left = m_options.waitForServers - waited;
    const std::string until =
        "; trying again in " + seconds + " s, for up to " +
        std::to_string(std::max<long long>(1, (left.count() + 59999) / 60000)) + " min more";
    m_status.info(busy ? "The print server is busy (" + result.message + ")" + until
                       : "No print server can be reached (" + result.message + ")" + until);
    m_status.debug("No server took the job; next round in " + std::to_string(wait.count()) + " ms");
    // A false result means a stop came during the wait, so no further round is started.
    if (!pause(wait)) {
        return outcome(givenUp, result.message, result.ippStatus);
    }
    // Undoes what sendToFirstReachable switched off, including servers that said the queue does
    // not exist; otherwise the next round would have nobody to try.
    for (const PrintServerRef& server : *m_job.printServers()) {
        server->setIsEnabled(true);
    }
    return std::nullopt;
}

// Sends one question to the agent and waits for it up to decisionWait. On "Print" it fills the
// credentials and returns nothing; any other end returns an outcome and leaves the credentials as
// they were. `login` is the name proposed to the user and the fallback when the reply has none.
std::optional<Outcome> PrintRelease::ask(const std::string& type, const std::string& login,
                                         Credentials& credentials)
{
    JobInfo request;
    request.setMessageType(type);
    request.setJobId(text(m_job.jobId()));
    request.setLogin(login);
    request.setBrowserLink("");
    // INFO: a WARNING would stay the job's message after it printed or was cancelled.
    m_status.info("Waiting for " + text(m_job.login()) + " to release the job in the Vorda window");
    m_status.debug("Asking the agent of " + text(m_job.login()) + ": " + type);
    AgentAnswer answer = m_agent.ask(request, m_options.decisionWait);
    // Whichever way this ends, the reply's password goes.
    struct WipeReply
    {
        // A reference, so that the reply itself is wiped and not a copy. The guard is declared
        // after the answer and is therefore destroyed before it, on each return below.
        AgentAnswer& answer;
        ~WipeReply() { answer.reply.wipePassword(); }
    } wipeReply{answer};
    if (answer.kind != AgentAnswer::Kind::Reply) {
        return noAnswer(answer);
    }
    const JobInfo& reply = answer.reply;
    m_status.debug("The agent answered " + text(reply.messageType()) + " for job " +
                   text(reply.jobId()));
    // Checked before the type, so an answer meant for another job can neither cancel nor release
    // this one.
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
    // The reply may name another user than the job's; the job is then sent under that name.
    credentials.login = text(reply.login());
    if (credentials.login.empty()) {
        credentials.login = login;
    }
    // Wiped before the assignment, because a longer password may make the string reallocate and
    // free the old buffer.
    wipe(credentials.password);
    // Copied into the kept buffer directly: a temporary would be freed unwiped.
    credentials.password.assign(reply.password() ? *reply.password() : std::string_view());
    // An empty password counts as none, so the request gets a null pointer instead of an empty
    // string.
    credentials.hasPassword = !credentials.password.empty();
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
    case SendResult::Kind::Unclear:
        return "no clear answer to the document";
    }
    return "?";
}

// Tells a wrong queue path on one server from a refusal of the job itself. The first lets the next
// server be tried; the second ends the round.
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
    // Keeps the first untrusted server's result, since `last` is overwritten by later failures.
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
        // Points into the caller's credentials, so no second copy of the password arises; they
        // must stay unchanged until send returns.
        request.password = credentials.hasPassword ? &credentials.password : nullptr;
        request.probeOnly = probe;
        request.documentPath = m_options.documentPath;
        request.documentFormat = m_options.documentFormat;
        request.jobName = text(m_job.title());
        request.copies = m_options.copies;
        request.options = m_options.jobOptions;
        request.silenceLimit = std::chrono::seconds(m_configuration.printServerTimeoutSeconds());
        request.exchangeLimit = request.silenceLimit * kExchangeLimitPerSilenceLimit;
        request.pinnedCertificates = m_configuration.pinnedCertificates();
        const std::string where = request.host + ":" + std::to_string(request.port);
        m_status.debug(std::string(probe ? "Asking " : "Sending to ") + where +
                       (request.encrypted ? " (ipps)" : " (ipp)") + " as " + request.login +
                       (probe ? " whether it takes jobs" : ""));
        m_status.state("+connecting-to-device");
        // The upload is no longer connecting.
        request.connected = [this] { m_status.state("-connecting-to-device"); };
        SendResult result = m_servers.send(request);
        // Repeated for an exchange that ended before the connected callback ran; otherwise the
        // state would stay on the queue.
        m_status.state("-connecting-to-device");
        const bool reached =
            result.kind != SendResult::Kind::Unreachable && result.kind != SendResult::Kind::Failed;
        // True just when the state has to change: reached while marked offline, or not reached
        // while not marked. A second failure in a row therefore reports nothing new.
        if (reached == m_offline) {
            // As CUPS's network backends: the queue shows while no server can be reached.
            m_offline = !reached;
            m_status.state(m_offline ? "+offline-report" : "-offline-report");
        }
        m_status.debug(where + " answered: " + kindName(result.kind) + ", IPP status " +
                       std::to_string(result.ippStatus) + ", " + result.message +
                       (result.remoteJobId > 0
                            ? ", its job-id " + std::to_string(result.remoteJobId)
                            : std::string()));
        // Set for failures too, so sendWithRetries can name the server after an accepted or
        // unclear result.
        m_where = where;
        for (const std::string& note : result.notes) {
            m_status.debug(note);
        }
        const bool answered = result.kind == SendResult::Kind::Accepted ||
                              result.kind == SendResult::Kind::AuthRefused ||
                              result.kind == SendResult::Kind::Unclear;
        // These results end the round at once and leave the server enabled, so a retry with new
        // credentials can reach it again.
        if (answered || (result.kind == SendResult::Kind::Rejected && !queueMissing(result))) {
            return result;
        }
        // Nothing was accepted here: the next server gets the job.
        m_status.info("Cannot send to " + where + ": " + result.message);
        m_log.writeAt(SystemLog::Priority::Warning,
                      "Cannot send " + jobName() + " to " + where + ": " + result.message);
        // Takes this server out of the selection; without it the loop could pick the same one
        // again.
        server->setIsEnabled(false);
        missing = missing || queueMissing(result);
        if (result.kind == SendResult::Kind::Untrusted && !untrusted) {
            untrusted = result;
        }
        // Once a server has said that the queue is missing, only another such answer replaces it.
        // If A answers not-found and B is unreachable, A's message and status are returned.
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
        // Also turns a last result of kind Failed into Unreachable, the one kind for which
        // release's probing loop waits.
        last.kind = SendResult::Kind::Unreachable;
    }
    return last;
}

// Runs after the job was accepted, so a missing answer is logged and nothing more. The wait is
// bounded by browserLinkWait, as the backend does not end before it is over.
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
