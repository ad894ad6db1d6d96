#include "VDBackendListener.h"

#include "EndpointGuard.h"

#include "vorda/Wipe.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorda::agent {

namespace {

constexpr std::int64_t kMaxMessageSize = 64 * 1024;

std::string pointerTag(const void* p)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%p", p);
    return buffer;
}

/// The login and password a "Print" notification carries, in any of the forms a window may
/// post the record in.
std::optional<std::pair<OptString, OptString>> credentialsOf(const std::any& object)
{
    const JobInfo* record = nullptr;
    if (const auto* value = std::any_cast<JobInfo>(&object)) {
        record = value;
    } else if (const auto* pointer = std::any_cast<const JobInfo*>(&object)) {
        record = *pointer;
    } else if (const auto* pointer = std::any_cast<JobInfo*>(&object)) {
        record = *pointer;
    } else if (const auto* shared = std::any_cast<std::shared_ptr<JobInfo>>(&object)) {
        record = shared->get();
    } else if (const auto* sharedConst = std::any_cast<std::shared_ptr<const JobInfo>>(&object)) {
        record = sharedConst->get();
    }
    if (!record) {
        return std::nullopt;
    }
    return std::make_pair(record->login(), record->password());
}

} // namespace

/// The prompt lives on the main thread; queued steps reach it through a weak reference, so
/// a step that runs after the listener is gone does nothing.
struct VDBackendListener::WindowState
{
    CredentialPromptFactory factory;
    std::unique_ptr<CredentialPrompt> prompt;
};

VDBackendListener::VDBackendListener(ListenerSettings settings, MainQueue& mainQueue,
                                     NotificationCenter& notifications,
                                     CredentialPromptFactory promptFactory, LogSink log)
    : m_settings(std::move(settings)), m_mainQueue(mainQueue), m_notifications(notifications),
      m_log(std::move(log)), m_window(std::make_shared<WindowState>())
{
    m_window->factory = std::move(promptFactory);
    if (!m_settings.launcher) {
        m_settings.launcher = spawnDetached;
    }
}

VDBackendListener::~VDBackendListener()
{
    close();
}

void VDBackendListener::log(const std::string& line) const
{
    if (m_log) {
        m_log(line);
    }
}

JobInfo VDBackendListener::jobInfo() const
{
    std::lock_guard lock(m_recordMutex);
    return m_jobInfo;
}

BindResult VDBackendListener::bind()
{
    if (m_context) {
        return {BindStatus::AlreadyBound, "the endpoint is already bound"};
    }
    const auto login = loginNameOfRealUid();
    if (!login) {
        return {BindStatus::NoLoginName,
                "uid " + std::to_string(getuid()) + " has no login name; no endpoint to bind"};
    }
    m_socketPath = m_settings.socketDir + "/vorda-" + *login;
    m_endpoint = "ipc://" + m_socketPath;
    const uid_t ownUid = geteuid();

    m_policy = PeerPolicy::forUsers(getuid(), m_settings.extraUsers);
    for (const auto& name : m_policy->unknownUsers()) {
        log("No user \"" + name + "\": it cannot reach the endpoint");
    }

    const SocketPathCheck check = inspectSocketPath(m_socketPath, ownUid);
    switch (check.state) {
    case SocketPathState::Absent:
        break;
    case SocketPathState::StaleSocket:
        if (::unlink(m_socketPath.c_str()) != 0 && errno != ENOENT) {
            return {BindStatus::BindFailed, "cannot remove the stale socket " + m_socketPath +
                                                " (" + std::strerror(errno) + ")"};
        }
        log("Removed the stale socket " + m_socketPath);
        break;
    case SocketPathState::LiveSocket:
        return {BindStatus::SecondAgent, check.reason};
    case SocketPathState::Foreign:
        return {BindStatus::PathOccupied, check.reason + "; it is left as it is"};
    }

    {
        std::lock_guard lock(m_recordMutex);
        m_jobInfo = JobInfo();
        m_awaitingDecision = false;
    }
    m_context = std::make_unique<zmq::context_t>();
    const std::string tag = pointerTag(this);
    m_wakeEndpoint = "inproc://vorda-listener-wake-" + tag;
    m_monitorEndpoint = "inproc://vorda-listener-monitor-" + tag;

    std::string bindError;
    // The socket file gets mode 0777 when it is made: bind with umask 0 in a thread whose
    // file-system attributes are its own, so the process umask never changes.
    std::thread binder([&] {
        if (::unshare(CLONE_FS) != 0) {
            bindError = std::string("cannot give the binding thread its own umask (") +
                        std::strerror(errno) + ")";
            return;
        }
        ::umask(0);
        try {
            auto socket = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::rep);
            socket->set(zmq::sockopt::linger, 0);
            socket->set(zmq::sockopt::maxmsgsize, kMaxMessageSize);
            if (m_settings.kernelPeerFilter) {
                for (const uid_t uid : m_policy->allowedUids()) {
                    const int value = static_cast<int>(uid);
                    if (zmq_setsockopt(socket->handle(), ZMQ_IPC_FILTER_UID, &value,
                                       sizeof(value)) != 0) {
                        throw zmq::error_t();
                    }
                }
            }
            if (zmq_socket_monitor(socket->handle(), m_monitorEndpoint.c_str(),
                                   ZMQ_EVENT_ACCEPT_FAILED) != 0) {
                throw zmq::error_t();
            }
            auto monitor = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::pair);
            monitor->set(zmq::sockopt::linger, 0);
            monitor->connect(m_monitorEndpoint);
            socket->bind(m_endpoint);
            m_responder = std::move(socket);
            m_monitor = std::move(monitor);
        } catch (const zmq::error_t& e) {
            bindError = "cannot bind " + m_endpoint + " (" + e.what() + ")";
        }
    });
    binder.join();

    if (bindError.empty()) {
        if (auto problem = checkBoundSocket(m_socketPath, ownUid)) {
            bindError = *problem;
            releaseSockets();
            m_context.reset();
            return {BindStatus::SocketUnsafe, bindError};
        }
        struct stat info
        {};
        if (::lstat(m_socketPath.c_str(), &info) == 0) {
            m_boundSocket.emplace(info.st_dev, info.st_ino);
        }
        try {
            m_wakeReceiver = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::pair);
            m_wakeReceiver->set(zmq::sockopt::linger, 0);
            m_wakeReceiver->bind(m_wakeEndpoint);
            std::lock_guard lock(m_wakeMutex);
            m_stopRequested = false;
            m_handedReplies.clear();
            m_wakeSender = std::make_unique<zmq::socket_t>(*m_context, zmq::socket_type::pair);
            m_wakeSender->set(zmq::sockopt::linger, 0);
            m_wakeSender->connect(m_wakeEndpoint);
        } catch (const zmq::error_t& e) {
            bindError = std::string("cannot set up the reply hand-over (") + e.what() + ")";
        }
    }
    if (!bindError.empty()) {
        releaseSockets();
        m_context.reset();
        return {BindStatus::BindFailed, bindError};
    }

    m_observerTokens.push_back(
        m_notifications.addObserver(kCancelPrintNotification, [this](const Notification& n) {
            receiveCancelPrintNotification(n);
        }));
    m_observerTokens.push_back(m_notifications.addObserver(
        kPrintNotification, [this](const Notification& n) { receivePrintNotification(n); }));
    return {};
}

void VDBackendListener::run()
{
    if (!m_responder || m_loopThread.joinable()) {
        return;
    }
    m_loopThread = std::thread([this] { eventLoop(); });
    m_loopThreadId = m_loopThread.get_id();
    // Named from here, so the name is in place when run() returns.
    pthread_setname_np(m_loopThread.native_handle(), "vorda-listener");
}

void VDBackendListener::close()
{
    for (const auto token : m_observerTokens) {
        m_notifications.removeObserver(token);
    }
    m_observerTokens.clear();
    if (m_loopThread.joinable()) {
        // A credential request still waiting for the user is cancelled: its peer gets an
        // answer instead of waiting for ever on an endpoint that is going away.
        std::optional<std::string> cancelled;
        {
            std::lock_guard lock(m_recordMutex);
            if (m_awaitingDecision) {
                m_awaitingDecision = false;
                cancelled = completeCancel(m_jobInfo);
                m_jobInfo.wipePassword();
            }
        }
        if (cancelled) {
            log("The listener closes: the waiting credential request is cancelled");
            handOverReply(std::move(*cancelled));
        }
        handOverStop();
        m_loopThread.join();
        m_loopThreadId = std::thread::id();
    }
    releaseSockets();
    m_context.reset();
    // Remove the socket file, but only if it is still the one this listener made.
    if (m_boundSocket) {
        struct stat info
        {};
        if (::lstat(m_socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
            info.st_dev == m_boundSocket->first && info.st_ino == m_boundSocket->second) {
            ::unlink(m_socketPath.c_str());
        }
        m_boundSocket.reset();
    }
}

void VDBackendListener::releaseSockets()
{
    m_responder.reset();
    m_monitor.reset();
    m_wakeReceiver.reset();
    std::lock_guard lock(m_wakeMutex);
    m_wakeSender.reset();
}

void VDBackendListener::handOverReply(std::string reply)
{
    std::lock_guard lock(m_wakeMutex);
    if (!m_wakeSender) {
        log("The endpoint is closed; a reply is dropped");
        return;
    }
    m_handedReplies.push_back(std::move(reply));
    wakeLoop();
}

void VDBackendListener::handOverStop()
{
    std::lock_guard lock(m_wakeMutex);
    m_stopRequested = true;
    if (m_wakeSender) {
        wakeLoop();
    }
}

void VDBackendListener::wakeLoop()
{
    // The token only wakes the loop; what it is to do is in the state behind m_wakeMutex.
    try {
        m_wakeSender->send(zmq::str_buffer("!"), zmq::send_flags::dontwait);
    } catch (const zmq::error_t& e) {
        log(std::string("Cannot wake the listener thread: ") + e.what());
    }
}

void VDBackendListener::sendMessage(const JobInfo& record)
{
    if (std::this_thread::get_id() == m_loopThreadId.load()) {
        sendOnSocket(record.serialize());
    } else {
        handOverReply(record.serialize());
    }
}

void VDBackendListener::sendOnSocket(const std::string& text)
{
    if (!m_replyOwed) {
        log("No request is waiting for a reply; a reply is dropped");
        return;
    }
    try {
        m_responder->send(zmq::buffer(text), zmq::send_flags::none);
    } catch (const zmq::error_t& e) {
        // The reply is lost, as the peer would lose it; the socket moves on either way.
        log(std::string("Cannot send a reply: ") + e.what());
    }
    m_replyOwed = false;
}

void VDBackendListener::eventLoop()
{
    using Clock = std::chrono::steady_clock;
    Clock::time_point resumeAt = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        const bool pausing = now < resumeAt;
        // While a reply is owed the reply socket cannot receive: only the hand-over wakes us.
        const bool receiving = !pausing && !m_replyOwed;
        std::array<zmq::pollitem_t, 3> items{{
            {m_wakeReceiver->handle(), 0, ZMQ_POLLIN, 0},
            {m_monitor->handle(), 0, ZMQ_POLLIN, 0},
            {m_responder->handle(), 0, ZMQ_POLLIN, 0},
        }};
        auto timeout = std::chrono::milliseconds(-1);
        if (pausing && !m_replyOwed) {
            timeout = std::chrono::ceil<std::chrono::milliseconds>(resumeAt - now);
        }
        try {
            zmq::poll(items.data(), receiving ? 3 : 2, timeout);
            if (items[0].revents & ZMQ_POLLIN) {
                if (takeHandOver()) {
                    break;
                }
            }
            if (items[1].revents & ZMQ_POLLIN) {
                handleMonitorEvent();
            }
            if (receiving && (items[2].revents & ZMQ_POLLIN)) {
                std::string bytes;
                std::optional<uid_t> peerUid;
                if (!readRequest(bytes, peerUid)) {
                    continue;
                }
                m_replyOwed = true;
                if (!peerUid || !m_policy->isAllowed(*peerUid)) {
                    const uid_t key = peerUid.value_or(static_cast<uid_t>(-1));
                    if (!m_refusedUids[key]) {
                        m_refusedUids[key] = true;
                        log("Refused a request from uid " +
                            (peerUid ? std::to_string(*peerUid) : std::string("(unknown)")) +
                            ": not allowed on " + m_endpoint);
                    }
                    // An empty frame releases the reply socket and tells the peer nothing.
                    sendOnSocket({});
                } else {
                    handleRequest(bytes);
                }
                resumeAt = Clock::now() + m_settings.requestPace;
            }
        } catch (const zmq::error_t& e) {
            log(std::string("Listener: ") + e.what());
        }
    }
    // The loop thread owns the sockets it polls; it closes them. A reply sent just before the
    // stop still gets a moment to reach its peer.
    try {
        m_responder->set(zmq::sockopt::linger, 1000);
    } catch (const zmq::error_t& e) {
        log(std::string("Listener: ") + e.what());
    }
    m_responder.reset();
    m_monitor.reset();
    m_wakeReceiver.reset();
}

bool VDBackendListener::readRequest(std::string& bytes, std::optional<uid_t>& peerUid)
{
    // Every frame of a multipart request is read, and the request is answered once.
    bool first = true;
    for (;;) {
        zmq::message_t frame;
        if (!m_responder->recv(frame, zmq::recv_flags::dontwait)) {
            return !first;
        }
        if (first) {
            first = false;
            // Not message_t::gets: it throws when the property is missing, which would leave
            // the request read but never answered.
            if (const char* peer = zmq_msg_gets(frame.handle(), "Peer-Address")) {
                peerUid = PeerPolicy::uidFromPeerAddress(peer);
            }
        }
        if (bytes.size() <= kMaxRequestBytes) {
            const std::size_t room = kMaxRequestBytes + 1 - bytes.size();
            bytes.append(frame.data<char>(), std::min(room, frame.size()));
        }
        if (!frame.more()) {
            return true;
        }
    }
}

void VDBackendListener::handleRequest(const std::string& bytes)
{
    RequestOutcome outcome =
        agent::handleRequest(textFromMessage(bytes), m_settings.localeIdentifier);
    {
        std::lock_guard lock(m_recordMutex);
        m_jobInfo = outcome.record;
        m_awaitingDecision = outcome.replyOwed();
    }
    if (outcome.logLine) {
        log(*outcome.logLine);
    }
    if (outcome.replyOwed()) {
        queueSteps(outcome.steps);
        return;
    }
    if (outcome.reply) {
        sendOnSocket(*outcome.reply);
    }
    if (outcome.launch) {
        launchBrowser(*outcome.launch);
    }
}

void VDBackendListener::launchBrowser(const LaunchRequest& request)
{
    const LaunchResult result = m_settings.launcher(m_settings.browserPath, request);
    if (!result.started) {
        log("Cannot start the browser " + m_settings.browserPath + ": " + result.error);
    }
}

bool VDBackendListener::takeHandOver()
{
    zmq::message_t token;
    while (m_wakeReceiver->recv(token, zmq::recv_flags::dontwait)) {
    }
    std::deque<std::string> replies;
    bool stop = false;
    {
        std::lock_guard lock(m_wakeMutex);
        replies.swap(m_handedReplies);
        stop = m_stopRequested;
    }
    // Replies handed over before a stop are still sent. A reply may carry a password.
    for (auto& reply : replies) {
        sendOnSocket(reply);
        vorda::wipe(reply);
    }
    return stop;
}

void VDBackendListener::handleMonitorEvent()
{
    zmq::message_t event;
    (void)m_monitor->recv(event, zmq::recv_flags::none);
    while (event.more()) {
        zmq::message_t rest;
        (void)m_monitor->recv(rest, zmq::recv_flags::none);
        event.move(rest);
    }
    // libzmq refuses a peer of another uid right after accept; it does not tell which uid.
    // Log the first refusal and then at each doubling, so a flood cannot fill the log.
    ++m_refusedConnections;
    if ((m_refusedConnections & (m_refusedConnections - 1)) == 0) {
        log("Refused a connection to " + m_endpoint + " from a user that is not allowed (" +
            std::to_string(m_refusedConnections) + " so far)");
    }
}

void VDBackendListener::queueSteps(const std::vector<WindowStep>& steps)
{
    std::weak_ptr<WindowState> weak = m_window;
    for (const WindowStep step : steps) {
        m_mainQueue.dispatchAsync([this, weak, step] {
            const auto window = weak.lock();
            if (!window) {
                return;
            }
            switch (step) {
            case WindowStep::ShowWindow:
                if (!window->prompt) {
                    if (window->factory) {
                        window->prompt = window->factory();
                    }
                    if (!window->prompt) {
                        // Without a window nobody can decide: cancel, so the peer is answered.
                        log("No credential window could be created; the job is cancelled");
                        decide(kCancelPrintNotification, completeCancel);
                        return;
                    }
                } else {
                    window->prompt->reset();
                    window->prompt->loadCredentials();
                }
                window->prompt->showWindow();
                break;
            case WindowStep::ShowPasswordTextField:
                if (window->prompt) {
                    window->prompt->showPasswordTextField();
                }
                break;
            case WindowStep::ShowRetryMessage:
                if (window->prompt) {
                    window->prompt->showRetryMessage();
                }
                break;
            }
        });
    }
}

void VDBackendListener::showLoginWindow()
{
    queueSteps({WindowStep::ShowWindow});
}

void VDBackendListener::showLoginRetryWindow()
{
    showLoginWindow();
    queueSteps({WindowStep::ShowRetryMessage});
}

void VDBackendListener::showLoginAndPasswordWindow()
{
    showLoginWindow();
    queueSteps({WindowStep::ShowPasswordTextField});
}

void VDBackendListener::showLoginAndPasswordRetryWindow()
{
    showLoginAndPasswordWindow();
    queueSteps({WindowStep::ShowRetryMessage});
}

void VDBackendListener::decide(const std::string& name,
                               const std::function<std::string(JobInfo&)>& complete)
{
    std::string reply;
    {
        std::lock_guard lock(m_recordMutex);
        if (!m_awaitingDecision) {
            log("Ignored a \"" + name + "\" decision: no request is waiting for one");
            return;
        }
        m_awaitingDecision = false;
        reply = complete(m_jobInfo);
        // The reply carries the password now; the record need not keep it.
        m_jobInfo.wipePassword();
    }
    handOverReply(std::move(reply));
    vorda::wipe(reply);
}

void VDBackendListener::receivePrintNotification(const Notification& notification)
{
    auto credentials = credentialsOf(notification.object);
    if (!credentials) {
        log("A \"Print\" notification carried no credentials; replying with empty ones");
        credentials.emplace();
    }
    decide(kPrintNotification, [&](JobInfo& current) {
        return completePrint(current, credentials->first, credentials->second);
    });
    vorda::wipe(credentials->second);
}

void VDBackendListener::receiveCancelPrintNotification(const Notification&)
{
    decide(kCancelPrintNotification, completeCancel);
}

} // namespace vorda::agent
