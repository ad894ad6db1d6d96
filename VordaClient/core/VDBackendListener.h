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

    /// Sends the record's serialize text as the reply to the request in hand.
    void sendMessage(const JobInfo& record);

    void receivePrintNotification(const Notification& notification);
    void receiveCancelPrintNotification(const Notification& notification);

    const std::string& endpoint() const { return m_endpoint.endpoint(); }
    const std::string& socketPath() const { return m_endpoint.socketPath(); }
    /// A copy of the current record.
    JobInfo jobInfo() const;

private:
    struct WindowState;

    void handleRequest(const std::string& bytes);
    /// The peer of the request in hand stopped waiting: its window is closed.
    void handlePeerGone();
    /// `serial`: the request the steps are for; they are skipped once it is no longer
    /// waiting for the user. 0: run them in any case.
    void queueSteps(const std::vector<WindowStep>& steps, std::uint64_t serial = 0);
    bool isWaiting(std::uint64_t serial) const;
    /// The job id of the request being answered.
    std::optional<std::string> currentJobId() const;
    void decide(const std::string& name, const std::function<std::string(JobInfo&)>& complete);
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
    bool m_awaitingDecision = false;
    /// Counts credential requests; the one in hand has this number.
    std::uint64_t m_requestSerial = 0;
    /// The peer of the last credential request left before the user decided.
    bool m_peerLeft = false;

    std::vector<NotificationCenter::Token> m_observerTokens;
};

} // namespace vorda::agent
