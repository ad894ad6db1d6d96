#include "PrintRelease.h"

#include "vorda/HeldJobs.h"
#include "vorda/Wipe.h"

#include <cctype>
#include <optional>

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
    // "password", and any value that names no method: asking is the safe choice.
    return Method::LoginAndPassword;
}

std::string PrintRelease::jobName() const
{
    return "job " + text(m_job.jobId()) + " of " + text(m_job.login());
}

BackendStatus PrintRelease::run(bool controlCommand)
{
    const Method how = controlCommand ? Method::Owner : method();
    const bool asks = how == Method::Login || how == Method::LoginAndPassword;
    Credentials credentials;
    if (how == Method::Owner) {
        credentials.login = text(m_job.login());
    } else if (how == Method::Text) {
        credentials.login = text(m_configuration.getAuthText());
        if (credentials.login.empty()) {
            m_status.error("The authentication method \"text\" is set without a text "
                           "(vorda-config set authText TEXT)");
            return BackendStatus::Stop;
        }
    } else if (auto end = ask(how == Method::Login ? "Login" : "LoginAndPassword",
                              text(m_job.login()), credentials)) {
        return *end;
    }
    if (controlCommand) {
        m_log.write("Control command " + jobName() + " sent without asking");
    }

    for (int retries = 0;;) {
        const SendResult result = sendToFirstReachable(credentials);
        switch (result.kind) {
        case SendResult::Kind::Accepted:
            m_status.info("Sent to the print server as " + credentials.login);
            m_log.write("Sent " + jobName() + " as " + credentials.login);
            if (result.moreInfo && m_configuration.isWebAppEnabled() &&
                isWebPageLink(*result.moreInfo)) {
                showWebPage(credentials.login, *result.moreInfo);
            }
            return BackendStatus::Ok;
        case SendResult::Kind::AuthRefused: {
            m_log.write("The print server refused the credentials of " + credentials.login +
                        " for " + jobName());
            if (!asks || retries >= m_options.maxRetries) {
                m_status.error("The print server refused the credentials of " + credentials.login);
                return BackendStatus::AuthRequired;
            }
            ++retries;
            const std::string refusedLogin = credentials.login;
            m_status.info("The print server refused the credentials of " + refusedLogin +
                          "; asking again");
            if (auto end = ask(how == Method::Login ? "LoginRetry" : "LoginAndPasswordRetry",
                               refusedLogin, credentials)) {
                return *end;
            }
            break;
        }
        case SendResult::Kind::Unreachable:
            m_status.info("No print server can be reached; the job will be tried again");
            return BackendStatus::Retry;
        case SendResult::Kind::Rejected:
            m_status.error("The print server refused the job: " + result.message);
            return BackendStatus::Cancel;
        case SendResult::Kind::Failed:
            m_status.error("Sending the job failed: " + result.message);
            return BackendStatus::Failed;
        case SendResult::Kind::Untrusted:
            m_status.error(
                "Held, nothing sent: the print server's certificate is not trusted (" +
                result.message + ")" +
                (result.pin.empty()
                     ? std::string()
                     : "; to trust it: vorda-config set pinnedCertificates " + result.pin));
            m_log.write("Held " + jobName() + ": untrusted certificate " + result.pin);
            return BackendStatus::Hold;
        }
    }
}

std::optional<BackendStatus> PrintRelease::ask(const std::string& type, const std::string& login,
                                               Credentials& credentials)
{
    JobInfo request;
    request.setMessageType(type);
    request.setJobId(text(m_job.jobId()));
    request.setLogin(login);
    request.setBrowserLink("");
    m_status.info("Waiting for " + text(m_job.login()) + " to release the job");
    AgentAnswer answer = m_agent.ask(request, m_options.decisionWait);
    if (answer.kind != AgentAnswer::Kind::Reply) {
        // The user's agent releases a job held for its absence when it starts.
        m_status.error("Held: " + answer.reason + "; " +
                       (answer.kind == AgentAnswer::Kind::NoAgent
                            ? std::string(kReleasedWhenAgentStarts) + " (or: lp -i " +
                                  text(m_job.jobId()) + " -H resume)"
                            : std::string("release the job once the Vorda agent is running")));
        m_log.write("Held " + jobName() + ": " + answer.reason);
        return BackendStatus::Hold;
    }
    const JobInfo& reply = answer.reply;
    if (reply.jobId() != request.jobId()) {
        m_status.error("Held: the Vorda agent answered for another job");
        m_log.write("Held " + jobName() + ": the agent's answer names job " + text(reply.jobId()));
        return BackendStatus::Hold;
    }
    if (reply.messageType() == "CancelPrint") {
        m_status.info("Cancelled by " + text(m_job.login()));
        m_log.write("Cancelled " + jobName() + " in the credential window");
        return BackendStatus::Cancel;
    }
    if (reply.messageType() != "Print") {
        m_status.error("Held: the Vorda agent gave an answer of an unknown kind");
        m_log.write("Held " + jobName() + ": answer of type " + text(reply.messageType()));
        return BackendStatus::Hold;
    }
    credentials.login = text(reply.login());
    if (credentials.login.empty()) {
        credentials.login = login;
    }
    wipe(credentials.password);
    credentials.password = text(reply.password());
    credentials.hasPassword = !credentials.password.empty();
    answer.reply.wipePassword();
    return std::nullopt;
}

SendResult PrintRelease::sendToFirstReachable(const Credentials& credentials)
{
    SendResult last;
    last.kind = SendResult::Kind::Unreachable;
    // Servers found unreachable stay switched off for this job's later tries.
    while (m_job.selectValidPrintServer()) {
        const PrintServerRef server = m_job.activePrintServer();
        SendRequest request;
        request.host = text(server->host());
        request.port = server->port();
        request.resource = m_options.resource;
        request.encrypted = m_configuration.isEncryptionEnabled();
        request.login = credentials.login;
        request.password = credentials.hasPassword ? &credentials.password : nullptr;
        request.documentPath = m_options.documentPath;
        request.documentFormat = m_options.documentFormat;
        request.jobName = text(m_job.title());
        request.copies = m_options.copies;
        request.silenceLimit = std::chrono::seconds(m_configuration.printServerTimeoutSeconds());
        request.pinnedCertificates = m_configuration.pinnedCertificates();
        m_status.state("+connecting-to-device");
        SendResult result = m_servers.send(request);
        m_status.state("-connecting-to-device");
        if (result.kind != SendResult::Kind::Unreachable) {
            return result;
        }
        const std::string where = request.host + ":" + std::to_string(request.port);
        m_status.info("Cannot reach " + where + ": " + result.message);
        m_log.write("Cannot reach " + where + " for " + jobName() + ": " + result.message);
        server->setIsEnabled(false);
        last = std::move(result);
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
        m_log.write("The printer's web page was not shown for " + jobName() + ": " + answer.reason);
    }
}

} // namespace vorda::backend
