#pragma once

#include "Agent.h"
#include "PrintServerConnection.h"
#include "StatusChannel.h"

#include "vorda/BackendConfiguration.h"
#include "vorda/JobInfo.h"
#include "vorda/SystemLog.h"

#include <chrono>
#include <string>

namespace vorda::backend {

/// The CUPS backend exit statuses (backend(7)); main checks them against <cups/backend.h>.
enum class BackendStatus
{
    Ok = 0,
    Failed = 1,
    AuthRequired = 2,
    Hold = 3,
    Stop = 4,
    Cancel = 5,
    Retry = 6,
};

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
};

/// Releases one job: chooses the identity by the configured method (asking the user's agent
/// where the method says so), sends the document to the first print server that can be
/// reached, asks again when the server refuses the credentials, and shows the printer's web
/// page through the agent afterwards. Returns the status the backend ends with.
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
    };

    Method method() const;
    /// Asks the agent; fills `credentials` on "Print", otherwise returns the end status.
    std::optional<BackendStatus> ask(const std::string& type, const std::string& login,
                                     Credentials& credentials);
    SendResult sendToFirstReachable(const Credentials& credentials);
    void showWebPage(const std::string& login, const std::string& link);
    std::string jobName() const;

    JobInfo& m_job;
    const BackendConfiguration& m_configuration;
    Agent& m_agent;
    PrintServerConnection& m_servers;
    StatusChannel& m_status;
    SystemLog& m_log;
    ReleaseOptions m_options;
};

/// Whether a printer's web page may be handed to the agent: an http or https address.
bool isWebPageLink(std::string_view link);

} // namespace vorda::backend
