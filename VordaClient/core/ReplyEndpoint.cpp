#include "ReplyEndpoint.h"

#include "vorda/AgentProtocol.h"

#include "EndpointGuard.h"
#include "MessageHandling.h"

#include "vorda/Wipe.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorda::agent {

namespace {

std::string pointerTag(const void* p)
{
    char buffer[32];
    std::snprintf(buffer, sizeof(buffer), "%p", p);
    return buffer;
}

std::unique_ptr<zmq::socket_t> pairSocket(zmq::context_t& context)
{
    auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::pair);
    socket->set(zmq::sockopt::linger, 0);
    return socket;
}

} // namespace

std::string lockNameFor(const std::string& socketPath)
{
    // One lock per socket path: agents with the same endpoint exclude each other, agents
    // given different socket folders (tests) do not.
    std::string name = socketPath;
    std::replace(name.begin(), name.end(), '/', '_');
    return "vorda-agent" + name + ".lock";
}

ReplyEndpoint::ReplyEndpoint(EndpointSettings settings, LogSink log)
    : m_settings(std::move(settings)), m_log(std::move(log))
{}

ReplyEndpoint::~ReplyEndpoint()
{
    close();
}

void ReplyEndpoint::log(const std::string& line) const
{
    if (m_log) {
        m_log(line);
    }
}

BindResult ReplyEndpoint::bind()
{
    if (m_context) {
        return {BindStatus::AlreadyBound, "the endpoint is already bound"};
    }
    const auto login = loginNameOfRealUid();
    if (!login) {
        return {BindStatus::NoLoginName,
                "uid " + std::to_string(getuid()) + " has no login name; no endpoint to bind"};
    }
    m_socketPath = agent_protocol::endpointPath(m_settings.socketDir, *login);
    m_endpoint = agent_protocol::endpointAddress(m_socketPath);

    // The lock decides, before anything looks at the socket path, which agent binds it.
    const InstanceLock::Result locked =
        m_lock.acquire(m_settings.lockDir, lockNameFor(m_socketPath));
    switch (locked.status) {
    case InstanceLock::Status::Held:
        break;
    case InstanceLock::Status::HeldByOther:
        return {BindStatus::SecondAgent, "another agent already serves " + m_socketPath +
                                             " (it holds the lock " + m_lock.path() + ")"};
    case InstanceLock::Status::Unusable:
        return {BindStatus::LockUnusable, locked.message};
    }

    BindResult result = bindSocket(geteuid());
    if (!result.ok()) {
        releaseSockets();
        m_context.reset();
        m_lock.release();
    }
    return result;
}

BindResult ReplyEndpoint::bindSocket(uid_t ownUid)
{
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

    const std::string tag = pointerTag(this);
    m_wakeEndpoint = "inproc://vorda-endpoint-wake-" + tag;
    m_monitorEndpoint = "inproc://vorda-endpoint-monitor-" + tag;
    try {
        m_context = std::make_unique<zmq::context_t>();
        // The first socket starts libzmq's own threads: here, with the process umask, not
        // in the binding thread below whose umask is 0.
        m_wakeReceiver = pairSocket(*m_context);
        m_wakeReceiver->bind(m_wakeEndpoint);
        std::lock_guard lock(m_wakeMutex);
        m_stopRequested = false;
        m_handedReplies.clear();
        m_wakeSender = pairSocket(*m_context);
        m_wakeSender->connect(m_wakeEndpoint);
    } catch (const zmq::error_t& e) {
        return {BindStatus::BindFailed,
                std::string("cannot set up the reply hand-over (") + e.what() + ")"};
    }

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
            socket->set(zmq::sockopt::maxmsgsize, kMaxFrameSize);
            if (m_settings.kernelPeerFilter) {
                for (const uid_t uid : m_policy->allowedUids()) {
                    const int value = static_cast<int>(uid);
                    if (zmq_setsockopt(socket->handle(), ZMQ_IPC_FILTER_UID, &value,
                                       sizeof(value)) != 0) {
                        throw zmq::error_t();
                    }
                }
            }
            // Accepts and disconnections tell when the peer of an owed request goes away.
            if (zmq_socket_monitor(socket->handle(), m_monitorEndpoint.c_str(),
                                   ZMQ_EVENT_ACCEPT_FAILED | ZMQ_EVENT_ACCEPTED |
                                       ZMQ_EVENT_DISCONNECTED) != 0) {
                throw zmq::error_t();
            }
            auto monitor = pairSocket(*m_context);
            monitor->connect(m_monitorEndpoint);
            socket->bind(m_endpoint);
            m_responder = std::move(socket);
            m_monitor = std::move(monitor);
        } catch (const zmq::error_t& e) {
            bindError = "cannot bind " + m_endpoint + " (" + e.what() + ")";
        }
    });
    binder.join();
    if (!bindError.empty()) {
        return {BindStatus::BindFailed, bindError};
    }

    if (auto problem = checkBoundSocket(m_socketPath, ownUid)) {
        return {BindStatus::SocketUnsafe, *problem};
    }
    struct stat info
    {};
    if (::lstat(m_socketPath.c_str(), &info) == 0) {
        m_boundSocket.emplace(info.st_dev, info.st_ino);
    }
    return {};
}

void ReplyEndpoint::run(RequestHandler handler, PeerGoneHandler peerGone)
{
    if (!m_responder || m_loopThread.joinable()) {
        return;
    }
    m_handler = std::move(handler);
    m_peerGone = std::move(peerGone);
    // The thread records its own id before it serves: a request already queued is taken at
    // once, and its reply must go out directly, not wait in the hand-over.
    m_loopThread = std::thread([this] {
        m_loopThreadId = std::this_thread::get_id();
        eventLoop();
    });
    // Named from here, so the name is in place when run() returns.
    pthread_setname_np(m_loopThread.native_handle(), "vorda-listener");
}

void ReplyEndpoint::close()
{
    if (m_loopThread.joinable()) {
        handOverStop();
        m_loopThread.join();
        m_loopThreadId = std::thread::id();
    }
    releaseSockets();
    m_context.reset();
    removeOwnSocketFile();
    // Last: until here no other agent may bind the path.
    m_lock.release();
}

void ReplyEndpoint::removeOwnSocketFile()
{
    if (!m_boundSocket) {
        return;
    }
    struct stat info
    {};
    if (::lstat(m_socketPath.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == m_boundSocket->first && info.st_ino == m_boundSocket->second) {
        ::unlink(m_socketPath.c_str());
    }
    m_boundSocket.reset();
}

void ReplyEndpoint::closeLoopSockets()
{
    // The monitor stops first and its unread events are read: libzmq loses the memory of
    // events still queued when the monitor's socket closes.
    if (m_responder && m_monitor) {
        (void)zmq_socket_monitor(m_responder->handle(), nullptr, 0);
        zmq::message_t event;
        try {
            while (m_monitor->recv(event, zmq::recv_flags::dontwait)) {
            }
        } catch (const zmq::error_t& e) {
            log(std::string("Listener: ") + e.what());
        }
    }
    m_responder.reset();
    m_monitor.reset();
    m_wakeReceiver.reset();
}

void ReplyEndpoint::releaseSockets()
{
    closeLoopSockets();
    std::lock_guard lock(m_wakeMutex);
    m_wakeSender.reset();
}

void ReplyEndpoint::reply(RequestId request, std::string text)
{
    if (std::this_thread::get_id() == m_loopThreadId.load()) {
        sendOnSocket(request, text);
    } else {
        handOver(request, std::move(text));
    }
}

void ReplyEndpoint::handOver(RequestId request, std::string reply)
{
    std::lock_guard lock(m_wakeMutex);
    if (!m_wakeSender) {
        log("The endpoint is closed; the reply to request " + std::to_string(request) +
            " is dropped");
        vorda::wipe(reply);
        return;
    }
    m_handedReplies.emplace_back(request, std::move(reply));
    wakeLoop();
}

void ReplyEndpoint::handOverStop()
{
    std::lock_guard lock(m_wakeMutex);
    m_stopRequested = true;
    if (m_wakeSender) {
        wakeLoop();
    }
}

void ReplyEndpoint::wakeLoop()
{
    // The token only wakes the loop; what it is to do is in the state behind m_wakeMutex.
    try {
        m_wakeSender->send(zmq::str_buffer("!"), zmq::send_flags::dontwait);
    } catch (const zmq::error_t& e) {
        log(std::string("Cannot wake the listener thread: ") + e.what());
    }
}

void ReplyEndpoint::sendOnSocket(RequestId request, std::string& text)
{
    // A reply may carry a password: it is wiped whether it goes out or not.
    if (!m_owed || m_owed->id != request) {
        log("The reply to request " + std::to_string(request) +
            " is dropped: that request is no longer waiting" +
            (m_owed ? " (request " + std::to_string(m_owed->id) + " is)" : std::string()));
        vorda::wipe(text);
        return;
    }
    try {
        m_responder->send(zmq::buffer(text), zmq::send_flags::none);
    } catch (const zmq::error_t& e) {
        // The reply is lost, as the peer would lose it; the socket moves on either way.
        log(std::string("Cannot send a reply: ") + e.what());
    }
    vorda::wipe(text);
    m_owed.reset();
}

void ReplyEndpoint::dropOwedRequest()
{
    const RequestId request = m_owed->id;
    // REP owes a reply before it receives again; libzmq drops one whose peer is gone.
    std::string empty;
    sendOnSocket(request, empty);
    if (m_settings.peerGoneHook) {
        m_settings.peerGoneHook(request);
    }
    if (m_peerGone) {
        m_peerGone(request);
    }
}

void ReplyEndpoint::eventLoop()
{
    using Clock = std::chrono::steady_clock;
    // A socket's descriptor becomes readable when libzmq has news for it; a socket found
    // empty is not asked again until then. zmq_poll would ask each of the three sockets
    // twice per wait, and each asking is a system call: per request that was most of the
    // loop's cost. The reply socket, always used when a request came, is asked by reading.
    const int wakeFd = m_wakeReceiver->get(zmq::sockopt::fd);
    const int monitorFd = m_monitor->get(zmq::sockopt::fd);
    const int responderFd = m_responder->get(zmq::sockopt::fd);
    bool wakeNews = true;
    bool monitorNews = true;
    // A request was served since the descriptors were last looked at.
    bool served = false;
    Clock::time_point resumeAt = Clock::now();
    for (;;) {
        try {
            if (wakeNews) {
                wakeNews = false;
                if (takeHandOver()) {
                    break;
                }
            }
            if (monitorNews) {
                monitorNews = false;
                drainMonitor(false);
            }
            const auto now = Clock::now();
            const bool pausing = now < resumeAt;
            // While a reply is owed the reply socket cannot receive: only the hand-over wakes us.
            const bool receiving = !pausing && !m_owed;
            if (receiving && served) {
                // Without a pace, requests back to back must not keep a hand-over (a reply,
                // the stop) or the monitor's events waiting.
                served = false;
                std::array<pollfd, 2> news{{{wakeFd, POLLIN, 0}, {monitorFd, POLLIN, 0}}};
                if (::poll(news.data(), news.size(), 0) > 0) {
                    wakeNews = news[0].revents != 0;
                    monitorNews = news[1].revents != 0;
                    continue;
                }
            }
            if (receiving && receiveRequest()) {
                resumeAt = Clock::now() + m_settings.requestPace;
                served = true;
                continue;
            }
            std::array<pollfd, 3> items{{
                {wakeFd, POLLIN, 0},
                {monitorFd, POLLIN, 0},
                {responderFd, POLLIN, 0},
            }};
            int timeout = -1;
            if (pausing && !m_owed) {
                timeout = static_cast<int>(
                    std::chrono::ceil<std::chrono::milliseconds>(resumeAt - now).count());
            }
            served = false;
            if (::poll(items.data(), receiving ? 3 : 2, timeout) < 0) {
                if (errno != EINTR) {
                    log(std::string("Listener: ") + std::strerror(errno));
                }
                continue;
            }
            wakeNews = items[0].revents != 0;
            monitorNews = items[1].revents != 0;
        } catch (const zmq::error_t& e) {
            log(std::string("Listener: ") + e.what());
            // What was being read may be left unread: ask every socket again.
            wakeNews = true;
            monitorNews = true;
        }
    }
    // The loop thread owns the sockets it polls; it closes them. A reply sent just before the
    // stop still gets a moment to reach its peer.
    try {
        m_responder->set(zmq::sockopt::linger, 1000);
    } catch (const zmq::error_t& e) {
        log(std::string("Listener: ") + e.what());
    }
    closeLoopSockets();
}

bool ReplyEndpoint::receiveRequest()
{
    std::string bytes;
    std::optional<uid_t> peerUid;
    int sourceFd = -1;
    if (!readRequest(bytes, peerUid, sourceFd)) {
        return false;
    }
    const RequestId request = ++m_lastRequestId;
    // libzmq may still hand over a message of a connection whose end was seen.
    m_owed = OwedRequest{request, sourceFd, sourceFd >= 0 && m_closedFds.count(sourceFd) > 0};
    m_requestPeerUid = peerUid;
    if (peerUid && m_policy->isAllowed(*peerUid)) {
        m_handler(request, bytes);
    } else {
        refuse(request, peerUid);
    }
    // libzmq queues a connection's events before its messages: what is queued now says
    // whether the peer of a request still owed its reply already left. A request answered
    // already leaves the events to the monitor's descriptor, which stays readable for them.
    if (m_owed) {
        drainMonitor(true);
    }
    return true;
}

void ReplyEndpoint::refuse(RequestId request, std::optional<uid_t> peerUid)
{
    const uid_t key = peerUid.value_or(static_cast<uid_t>(-1));
    if (!m_refusedUids[key]) {
        m_refusedUids[key] = true;
        log("Refused a request from uid " +
            (peerUid ? std::to_string(*peerUid) : std::string("(unknown)")) + ": not allowed on " +
            m_endpoint);
    }
    // An empty frame releases the reply socket and tells the peer nothing.
    std::string empty;
    sendOnSocket(request, empty);
}

bool ReplyEndpoint::readRequest(std::string& bytes, std::optional<uid_t>& peerUid, int& sourceFd)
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
            // The connection's descriptor, as the monitor's events name it.
            sourceFd = zmq_msg_get(frame.handle(), ZMQ_SRCFD);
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

bool ReplyEndpoint::takeHandOver()
{
    zmq::message_t token;
    while (m_wakeReceiver->recv(token, zmq::recv_flags::dontwait)) {
    }
    std::deque<std::pair<RequestId, std::string>> replies;
    bool stop = false;
    {
        std::lock_guard lock(m_wakeMutex);
        replies.swap(m_handedReplies);
        stop = m_stopRequested;
    }
    // Replies handed over before a stop are still sent.
    for (auto& [request, reply] : replies) {
        sendOnSocket(request, reply);
    }
    return stop;
}

void ReplyEndpoint::drainMonitor(bool justRead)
{
    zmq::message_t event;
    while (m_monitor->recv(event, zmq::recv_flags::dontwait)) {
        handleMonitorEvent(event, justRead);
    }
    if (m_owed && m_owed->peerGone) {
        dropOwedRequest();
    }
}

void ReplyEndpoint::handleMonitorEvent(zmq::message_t& event, bool justRead)
{
    std::uint16_t id = 0;
    std::int32_t value = -1;
    if (event.size() >= sizeof(id) + sizeof(value)) {
        std::memcpy(&id, event.data<char>(), sizeof(id));
        std::memcpy(&value, event.data<char>() + sizeof(id), sizeof(value));
    }
    while (event.more()) {
        zmq::message_t rest;
        (void)m_monitor->recv(rest, zmq::recv_flags::none);
        event.move(rest);
    }
    switch (id) {
    case ZMQ_EVENT_DISCONNECTED:
        // A descriptor is reused only after its connection closed, and libzmq reports that
        // close before the new accept: a disconnection seen while the request is owed is
        // its own connection's.
        m_closedFds.insert(value);
        if (m_owed && value == m_owed->fd) {
            m_owed->peerGone = true;
        }
        return;
    case ZMQ_EVENT_ACCEPTED:
        m_closedFds.erase(value);
        // Read along with the request, an accept of its descriptor is its own connection's,
        // following an older connection's end. (A peer that left and whose descriptor was
        // taken again before this drain is missed: its window then stays.)
        if (justRead && m_owed && value == m_owed->fd) {
            m_owed->peerGone = false;
        }
        return;
    case ZMQ_EVENT_ACCEPT_FAILED:
        break;
    default:
        return;
    }
    // libzmq refuses a peer of another uid right after accept; it does not tell which uid.
    // Log the first refusal and then at each doubling, so a flood cannot fill the log.
    ++m_refusedConnections;
    if ((m_refusedConnections & (m_refusedConnections - 1)) == 0) {
        log("Refused a connection to " + m_endpoint + " from a user that is not allowed (" +
            std::to_string(m_refusedConnections) + " so far)");
    }
}

} // namespace vorda::agent
