#pragma once

#include "BrowserLauncher.h"
#include "CredentialPrompt.h"
#include "LogSink.h"
#include "MainQueue.h"
#include "MessageHandling.h"
#include "NotificationCenter.h"
#include "PeerPolicy.h"

#include "vorda/JobInfo.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <zmq.hpp>

namespace vorda::agent {

struct ListenerSettings
{
    /// Folder of the socket file; the endpoint is ipc://<socketDir>/vorda-<login>.
    std::string socketDir = "/tmp";
    /// Users besides the agent's own and root whose peers may talk to the endpoint.
    std::vector<std::string> extraUsers{"lp"};
    /// Pause after each handled request before the next receive.
    std::chrono::milliseconds requestPace{1000};
    /// Absolute path of the browser program.
    std::string browserPath;
    /// The current locale's identifier ("en_GB"); asked on the loop thread.
    std::function<std::string()> localeIdentifier;
    /// Starts the browser; spawnDetached when empty.
    Launcher launcher;
    /// Let the kernel-credential filter refuse other users' connections. Only tests switch
    /// it off, to reach the per-message check behind it.
    bool kernelPeerFilter = true;
};

enum class BindStatus
{
    Bound,
    NoLoginName,  ///< the real uid has no entry in the user database
    SecondAgent,  ///< another agent serves the endpoint
    PathOccupied, ///< something that is not ours lies at the socket path
    BindFailed,   ///< the endpoint could not be bound
    SocketUnsafe, ///< after binding, the socket file is not ours with mode 0777
    AlreadyBound,
};

struct BindResult
{
    BindStatus status = BindStatus::Bound;
    std::string message;
    bool ok() const { return status == BindStatus::Bound; }
};

/// The agent's end of the per-user endpoint. bind() and run() are called once, from the
/// main thread; after run() only the loop thread ("vorda-listener") touches the reply
/// socket. Credential requests become window steps on the MainQueue; the user's decision
/// comes back as a "Print" or "CancelPrint" notification, whose reply is handed to the
/// loop thread to send.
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

    /// Checks the socket path, binds the endpoint with mode 0777, checks the result and
    /// registers for the two notifications. Nothing is left behind when it fails.
    BindResult bind();
    /// Starts the loop thread and returns at once. Needs a successful bind().
    void run();
    /// Drops the notification registrations, answers a credential request still waiting for
    /// the user with "CancelPrint", stops and joins the loop thread, and closes the sockets
    /// and the context. Runs when the agent quits (the destructor calls it).
    void close();

    // Window operations: each queues the steps of its request type and returns at once.
    void showLoginWindow();
    void showLoginRetryWindow();
    void showLoginAndPasswordWindow();
    void showLoginAndPasswordRetryWindow();

    /// Sends the record's serialize text as the reply: directly on the loop thread, handed
    /// to it from any other thread.
    void sendMessage(const JobInfo& record);

    void receivePrintNotification(const Notification& notification);
    void receiveCancelPrintNotification(const Notification& notification);

    const std::string& endpoint() const { return m_endpoint; }
    const std::string& socketPath() const { return m_socketPath; }
    /// A copy of the current record.
    JobInfo jobInfo() const;

private:
    struct WindowState;

    void eventLoop();
    void handleRequest(const std::string& bytes);
    /// Takes what other threads handed over; true when the loop is to stop.
    bool takeHandOver();
    void handleMonitorEvent();
    bool readRequest(std::string& bytes, std::optional<uid_t>& peerUid);
    void sendOnSocket(const std::string& text);
    void handOverReply(std::string reply);
    void handOverStop();
    void wakeLoop();
    void queueSteps(const std::vector<WindowStep>& steps);
    void decide(const std::string& name, const std::function<std::string(JobInfo&)>& complete);
    void launchBrowser(const LaunchRequest& request);
    void releaseSockets();
    void log(const std::string& line) const;

    ListenerSettings m_settings;
    MainQueue& m_mainQueue;
    NotificationCenter& m_notifications;
    LogSink m_log;
    std::shared_ptr<WindowState> m_window;

    std::string m_endpoint;
    std::string m_socketPath;
    std::string m_wakeEndpoint;
    std::string m_monitorEndpoint;
    std::optional<PeerPolicy> m_policy;
    /// Device and inode of the socket file this listener made.
    std::optional<std::pair<dev_t, ino_t>> m_boundSocket;

    std::unique_ptr<zmq::context_t> m_context;
    // Owned by the loop thread once run() has started it.
    std::unique_ptr<zmq::socket_t> m_responder;
    std::unique_ptr<zmq::socket_t> m_wakeReceiver;
    std::unique_ptr<zmq::socket_t> m_monitor;
    bool m_replyOwed = false;
    std::map<uid_t, bool> m_refusedUids;
    std::uint64_t m_refusedConnections = 0;

    // The other threads' end of the hand-over to the loop thread.
    std::mutex m_wakeMutex;
    std::unique_ptr<zmq::socket_t> m_wakeSender;
    std::deque<std::string> m_handedReplies;
    bool m_stopRequested = false;

    mutable std::mutex m_recordMutex;
    JobInfo m_jobInfo;
    bool m_awaitingDecision = false;

    std::thread m_loopThread;
    std::atomic<std::thread::id> m_loopThreadId{};
    std::vector<NotificationCenter::Token> m_observerTokens;
};

} // namespace vorda::agent
