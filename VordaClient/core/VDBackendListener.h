#pragma once

#include "BrowserLauncher.h"
#include "CredentialPrompt.h"
#include "LogSink.h"
#include "MainQueue.h"
#include "MessageHandling.h"
#include "NotificationCenter.h"
#include "ReplyEndpoint.h"

#include "vorda/JobInfo.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorda::agent {

/// The endpoint's settings and the listener's own.
struct ListenerSettings : EndpointSettings
{
    /// Absolute path of the browser program.
    std::string browserPath;
    /// The current locale's identifier ("en_GB"); asked on the loop thread.
    std::function<std::string()> localeIdentifier;
    /// Starts the browser; spawnDetached when empty.
    Launcher launcher;
    /// For a credential request whose peer is not one of the user's own processes (root,
    /// the print backend's user): nullopt lets its window open for the job it names,
    /// otherwise why not. Runs on the loop thread and must end in a few seconds. Empty:
    /// every such request is refused.
    std::function<std::optional<std::string>(const std::string& jobId)> checkForeignRequest;
    /// The uid whose processes are the user's own; the real uid when unset.
    std::optional<uid_t> ownUid;
    /// Answers a Kerberos ticket request (its text) with the reply text; empty: every ticket
    /// request is refused. Runs on the loop thread.
    std::function<std::string(const std::string&)> ticketRequests;
};

/// What the agent does with the requests on its endpoint. bind() and run() are called once,
/// from the main thread; requests arrive on the endpoint's loop thread. Credential requests
/// become window steps on the MainQueue; the user's decision comes back as a "Print" or
/// "CancelPrint" notification, whose reply the endpoint hands to its loop thread to send.
class VDBackendListener
{
public:
    VDBackendListener(ListenerSettings settings, MainQueue& mainQueue,
                      NotificationCenter& notifications, CredentialPromptFactory promptFactory,
                      LogSink log);
    /// Calls close().
    ~VDBackendListener();

    VDBackendListener(const VDBackendListener&) = delete;
    VDBackendListener& operator=(const VDBackendListener&) = delete;

    /// Binds the endpoint (see ReplyEndpoint::bind) and registers for the two
    /// notifications. Nothing is left behind when it fails.
    BindResult bind();
    /// Starts the loop thread and returns at once. Needs a successful bind().
    void run();
    /// Drops the notification registrations, leaves a credential request still waiting for
    /// the user unanswered (its peer holds the job), and closes the endpoint (its socket file
    /// removed, its lock let go). Runs when the agent quits (the destructor calls it).
    void close();

    // Window operations: each queues the steps of its request type and returns at once.
    void showLoginWindow();
    void showLoginRetryWindow();
    void showLoginAndPasswordWindow();
    void showLoginAndPasswordRetryWindow();

    /// Sends the record's serialize text as the reply to the last request read.
    void sendMessage(const JobInfo& record);

    void receivePrintNotification(const Notification& notification);
    void receiveCancelPrintNotification(const Notification& notification);

    const std::string& endpoint() const { return m_endpoint.endpoint(); }
    const std::string& socketPath() const { return m_endpoint.socketPath(); }
    /// A copy of the current record.
    JobInfo jobInfo() const;

private:
    struct WindowState;

    using RequestId = ReplyEndpoint::RequestId;

    void handleRequest(RequestId request, const std::string& bytes);
    /// Why a credential request for `record` from the request's peer shows no window;
    /// nullopt when it may.
    std::optional<std::string> refusalForPeer(const JobInfo& record) const;
    /// The peer of `request` stopped waiting: its window is closed.
    void handlePeerGone(RequestId request);
    /// `serial`: the request the steps are for; they are skipped once it is no longer
    /// waiting for the user. 0: run them in any case.
    void queueSteps(const std::vector<WindowStep>& steps, RequestId serial = 0);
    bool isWaiting(RequestId serial) const;
    /// The job id of the request being answered.
    std::optional<std::string> currentJobId() const;
    /// `request`: the request the decision answers; 0: the one waiting now.
    void decide(const std::string& name, RequestId request,
                const std::function<std::string(JobInfo&)>& complete);
    void launchBrowser(const LaunchRequest& request);
    void log(const std::string& line) const;

    ListenerSettings m_settings;
    MainQueue& m_mainQueue;
    NotificationCenter& m_notifications;
    LogSink m_log;
    std::shared_ptr<WindowState> m_window;
    ReplyEndpoint m_endpoint;

    mutable std::mutex m_recordMutex;
    JobInfo m_jobInfo;
    /// The last request read; m_jobInfo is its record.
    RequestId m_currentRequest = 0;
    /// The credential request waiting for the user's decision.
    std::optional<RequestId> m_awaitedRequest;
    /// The last credential request whose peer left before the user decided, and its job.
    RequestId m_leftRequest = 0;
    std::string m_leftJobId;

    std::vector<NotificationCenter::Token> m_observerTokens;
};

} // namespace vorda::agent
