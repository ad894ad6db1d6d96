#include "vorda/AgentClient.h"

#include "vorda/AgentProtocol.h"
#include "vorda/Wipe.h"

#include <zmq.h>

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorda {

namespace agent_protocol {

std::string endpointPath(std::string_view socketDirectory, std::string_view login)
{
    std::string path(socketDirectory);
    path += "/vorda-";
    path += login;
    return path;
}

std::string endpointAddress(std::string_view socketPath)
{
    return "ipc://" + std::string(socketPath);
}

int probeSocket(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof(address.sun_path)) {
        return ENAMETOOLONG;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    int result = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        result = errno;
    }
    ::close(fd);
    return result;
}

} // namespace agent_protocol

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kSlice{200};
/// How long the connection itself may take; an agent accepts at once or not at all.
constexpr std::chrono::milliseconds kConnectWait{10000};

/// libzmq, loaded on the first exchange that reaches an agent: a program that never asks one
/// (the print backend with the owner method) neither maps it nor the libraries it links.
struct Zmq
{
    decltype(&::zmq_close) close = nullptr;
    decltype(&::zmq_connect) connect = nullptr;
    decltype(&::zmq_ctx_new) ctx_new = nullptr;
    decltype(&::zmq_ctx_term) ctx_term = nullptr;
    decltype(&::zmq_errno) errnum = nullptr;
    decltype(&::zmq_msg_close) msg_close = nullptr;
    decltype(&::zmq_msg_data) msg_data = nullptr;
    decltype(&::zmq_msg_init) msg_init = nullptr;
    decltype(&::zmq_msg_init_data) msg_init_data = nullptr;
    decltype(&::zmq_msg_more) msg_more = nullptr;
    decltype(&::zmq_msg_recv) msg_recv = nullptr;
    decltype(&::zmq_msg_send) msg_send = nullptr;
    decltype(&::zmq_msg_size) msg_size = nullptr;
    decltype(&::zmq_poll) poll = nullptr;
    decltype(&::zmq_setsockopt) setsockopt = nullptr;
    decltype(&::zmq_socket) socket = nullptr;
    decltype(&::zmq_socket_monitor) socket_monitor = nullptr;
    decltype(&::zmq_strerror) strerror = nullptr;
    /// Empty when every function is there, otherwise why not.
    std::string problem;
};

template <typename Function>
bool bind(void* library, const char* name, Function& function, std::string& problem)
{
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (!function && problem.empty()) {
        problem = std::string("libzmq lacks ") + name;
    }
    return function != nullptr;
}

const Zmq& zmq()
{
    static const Zmq loaded = [] {
        Zmq z;
        // Never unloaded: its I/O threads may outlive a context only by moments, and a
        // second exchange takes it again.
        void* library = ::dlopen(VORDA_LIBZMQ_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            const char* why = ::dlerror();
            z.problem = std::string("cannot load " VORDA_LIBZMQ_SONAME ": ") + (why ? why : "");
            return z;
        }
        bind(library, "zmq_close", z.close, z.problem);
        bind(library, "zmq_connect", z.connect, z.problem);
        bind(library, "zmq_ctx_new", z.ctx_new, z.problem);
        bind(library, "zmq_ctx_term", z.ctx_term, z.problem);
        bind(library, "zmq_errno", z.errnum, z.problem);
        bind(library, "zmq_msg_close", z.msg_close, z.problem);
        bind(library, "zmq_msg_data", z.msg_data, z.problem);
        bind(library, "zmq_msg_init", z.msg_init, z.problem);
        bind(library, "zmq_msg_init_data", z.msg_init_data, z.problem);
        bind(library, "zmq_msg_more", z.msg_more, z.problem);
        bind(library, "zmq_msg_recv", z.msg_recv, z.problem);
        bind(library, "zmq_msg_send", z.msg_send, z.problem);
        bind(library, "zmq_msg_size", z.msg_size, z.problem);
        bind(library, "zmq_poll", z.poll, z.problem);
        bind(library, "zmq_setsockopt", z.setsockopt, z.problem);
        bind(library, "zmq_socket", z.socket, z.problem);
        bind(library, "zmq_socket_monitor", z.socket_monitor, z.problem);
        bind(library, "zmq_strerror", z.strerror, z.problem);
        return z;
    }();
    return loaded;
}

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

/// A libzmq socket closed with linger 0 (an unsent request is dropped, never kept).
class Socket
{
public:
    Socket(void* context, int type) : m_socket(zmq().socket(context, type))
    {
        if (m_socket) {
            const int linger = 0;
            zmq().setsockopt(m_socket, ZMQ_LINGER, &linger, sizeof(linger));
        }
    }
    ~Socket()
    {
        if (m_socket) {
            zmq().close(m_socket);
        }
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    void* get() const { return m_socket; }

private:
    void* m_socket;
};

class Context
{
public:
    Context() : m_context(zmq().ctx_new()) {}
    ~Context()
    {
        if (m_context) {
            zmq().ctx_term(m_context);
        }
    }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    void* get() const { return m_context; }

private:
    void* m_context;
};

/// A received message whose bytes are wiped before libzmq frees them.
class Message
{
public:
    Message() { zmq().msg_init(&m_message); }
    ~Message()
    {
        wipe(zmq().msg_data(&m_message), zmq().msg_size(&m_message));
        zmq().msg_close(&m_message);
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;
    zmq_msg_t* get() { return &m_message; }
    std::string_view view()
    {
        return {static_cast<const char*>(zmq().msg_data(&m_message)), zmq().msg_size(&m_message)};
    }

private:
    zmq_msg_t m_message{};
};

/// One event of a socket monitor: its kind and value (for a connection, its descriptor).
struct MonitorEvent
{
    std::uint16_t event = 0;
    std::uint32_t value = 0;
};

std::optional<MonitorEvent> readEvent(void* monitor)
{
    Message first;
    if (zmq().msg_recv(first.get(), monitor, ZMQ_DONTWAIT) < 0) {
        return std::nullopt;
    }
    MonitorEvent event;
    const std::string_view bytes = first.view();
    if (bytes.size() >= 6) {
        std::memcpy(&event.event, bytes.data(), 2);
        std::memcpy(&event.value, bytes.data() + 2, 4);
    }
    // The second part names the endpoint.
    while (zmq().msg_more(first.get())) {
        Message rest;
        if (zmq().msg_recv(rest.get(), monitor, ZMQ_DONTWAIT) < 0 || !zmq().msg_more(rest.get())) {
            break;
        }
    }
    return event;
}

std::string zmqError(const char* what)
{
    return std::string(what) + ": " + zmq().strerror(zmq().errnum());
}

/// A request buffer libzmq sends without copying, wiped when libzmq lets it go.
void wipeAndFree(void* data, void* hint)
{
    wipe(data, reinterpret_cast<std::size_t>(hint));
    delete[] static_cast<char*>(data);
}

std::atomic<unsigned> g_monitorCount{0};

} // namespace

AgentClient::AgentClient(std::string socketPath, uid_t uid, std::string user)
    : m_path(std::move(socketPath)), m_uid(uid), m_user(std::move(user))
{}

std::string AgentClient::checkEndpoint(const std::string& path, uid_t uid, bool& absent)
{
    absent = false;
    struct stat folder
    {};
    const std::string folderPath = folderOf(path);
    if (::lstat(folderPath.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        return "the folder " + folderPath + " of the agent's endpoint is missing";
    }
    const bool othersMayReplace =
        (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0;
    if ((folder.st_uid != 0 && folder.st_uid != uid) || othersMayReplace) {
        return "the folder " + folderPath + " may be changed by another user";
    }
    struct stat file
    {};
    if (::lstat(path.c_str(), &file) != 0) {
        absent = errno == ENOENT;
        return absent ? "" : "cannot examine " + path + ": " + std::strerror(errno);
    }
    if (!S_ISSOCK(file.st_mode)) {
        return path + " is not a socket";
    }
    if (file.st_uid != uid) {
        return path + " belongs to another user (uid " + std::to_string(file.st_uid) + ")";
    }
    return "";
}

bool AgentClient::somebodyListens(const std::string& path)
{
    return agent_protocol::probeSocket(path) == 0;
}

AgentExchange AgentClient::exchange(std::string_view request,
                                    std::optional<std::chrono::milliseconds> wait,
                                    const std::atomic<bool>* stop) const
{
    AgentExchange result;
    const auto done = [&result](AgentExchange::Outcome outcome, std::string reason) {
        result.outcome = outcome;
        result.reason = std::move(reason);
        return std::move(result);
    };
    const std::string noAgent = "the Vorda agent of " + m_user + " is not running";
    bool absent = false;
    const std::string problem = checkEndpoint(m_path, m_uid, absent);
    if (absent) {
        return done(AgentExchange::Outcome::NoAgent, noAgent);
    }
    if (!problem.empty()) {
        return done(AgentExchange::Outcome::Unsafe, problem);
    }
    if (!somebodyListens(m_path)) {
        return done(AgentExchange::Outcome::NoAgent, noAgent);
    }
    if (request.size() > agent_protocol::kMaxRequestBytes) {
        return done(AgentExchange::Outcome::Failed, "the request is longer than the agent takes");
    }

    const auto start = Clock::now();
    // Without a wait, no deadline: the latest time there is.
    const bool bounded = wait.has_value();
    const Clock::time_point deadline = bounded ? start + *wait : Clock::time_point::max();
    const auto stopped = [stop] { return stop && stop->load(); };

    if (!zmq().problem.empty()) {
        return done(AgentExchange::Outcome::Failed, zmq().problem);
    }
    Context context;
    if (!context.get()) {
        return done(AgentExchange::Outcome::Failed, zmqError("no ZeroMQ context"));
    }
    Socket socket(context.get(), ZMQ_REQ);
    if (!socket.get()) {
        return done(AgentExchange::Outcome::Failed, zmqError("no ZeroMQ socket"));
    }
    // Never a second connection: whatever binds the path later is not the agent we checked.
    const int noReconnect = -1;
    const std::int64_t maxReply = agent_protocol::kMaxReplyBytes;
    zmq().setsockopt(socket.get(), ZMQ_RECONNECT_IVL, &noReconnect, sizeof(noReconnect));
    zmq().setsockopt(socket.get(), ZMQ_MAXMSGSIZE, &maxReply, sizeof(maxReply));
    const std::string monitorAddress =
        "inproc://vorda-agent-client-" + std::to_string(g_monitorCount.fetch_add(1));
    if (zmq().socket_monitor(socket.get(), monitorAddress.c_str(),
                             ZMQ_EVENT_CONNECTED | ZMQ_EVENT_DISCONNECTED | ZMQ_EVENT_CLOSED |
                                 ZMQ_EVENT_CONNECT_RETRIED) != 0) {
        return done(AgentExchange::Outcome::Failed, zmqError("no socket monitor"));
    }
    Socket monitor(context.get(), ZMQ_PAIR);
    if (!monitor.get() || zmq().connect(monitor.get(), monitorAddress.c_str()) != 0) {
        return done(AgentExchange::Outcome::Failed, zmqError("no socket monitor"));
    }
    // The monitor goes before the sockets close, so no event is left for a closed reader.
    struct StopMonitor
    {
        void* socket;
        ~StopMonitor() { zmq().socket_monitor(socket, nullptr, 0); }
    } stopMonitor{socket.get()};

    if (zmq().connect(socket.get(), agent_protocol::endpointAddress(m_path).c_str()) != 0) {
        return done(AgentExchange::Outcome::Failed, zmqError("cannot connect"));
    }

    // 1. The connection, and who accepted it.
    const auto connectDeadline = start + kConnectWait;
    for (bool connected = false; !connected;) {
        if (stopped()) {
            return done(AgentExchange::Outcome::Stopped, "the job was stopped");
        }
        const auto now = Clock::now();
        if (now >= connectDeadline || (bounded && now >= deadline)) {
            return done(AgentExchange::Outcome::NoAnswer,
                        "the Vorda agent of " + m_user + " did not take the connection");
        }
        zmq_pollitem_t item{monitor.get(), 0, ZMQ_POLLIN, 0};
        zmq().poll(&item, 1, static_cast<long>(kSlice.count()));
        while (const auto event = readEvent(monitor.get())) {
            if (event->event == ZMQ_EVENT_CONNECTED) {
                ucred peer{};
                socklen_t size = sizeof(peer);
                const int fd = static_cast<int>(event->value);
                if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
                    return done(AgentExchange::Outcome::Gone,
                                "the Vorda agent of " + m_user + " dropped the connection");
                }
                if (peer.uid != m_uid) {
                    return done(AgentExchange::Outcome::Unsafe, "the process at " + m_path +
                                                                    " runs as another user (uid " +
                                                                    std::to_string(peer.uid) + ")");
                }
                connected = true;
                break;
            }
            if (event->event != 0) {
                return done(AgentExchange::Outcome::NoAgent, noAgent);
            }
        }
    }

    // 2. The request, from a buffer of our own that is wiped once libzmq is done with it.
    {
        auto* copy = new char[request.size() + 1];
        std::memcpy(copy, request.data(), request.size());
        zmq_msg_t message;
        if (zmq().msg_init_data(&message, copy, request.size(), wipeAndFree,
                                reinterpret_cast<void*>(request.size())) != 0) {
            wipeAndFree(copy, reinterpret_cast<void*>(request.size()));
            return done(AgentExchange::Outcome::Failed, zmqError("no message"));
        }
        if (zmq().msg_send(&message, socket.get(), ZMQ_DONTWAIT) < 0) {
            zmq().msg_close(&message);
            return done(AgentExchange::Outcome::Gone,
                        "the Vorda agent of " + m_user + " did not take the request");
        }
    }

    // 3. The reply, or the connection's end.
    for (;;) {
        if (stopped()) {
            return done(AgentExchange::Outcome::Stopped, "the job was stopped");
        }
        auto slice = kSlice;
        if (bounded) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return done(AgentExchange::Outcome::NoAnswer,
                            "no answer from " + m_user + " in time");
            }
            slice = std::min(left, kSlice);
        }
        zmq_pollitem_t items[] = {{socket.get(), 0, ZMQ_POLLIN, 0},
                                  {monitor.get(), 0, ZMQ_POLLIN, 0}};
        zmq().poll(items, 2, static_cast<long>(slice.count()));
        if (items[0].revents & ZMQ_POLLIN) {
            Message reply;
            if (zmq().msg_recv(reply.get(), socket.get(), ZMQ_DONTWAIT) >= 0) {
                if (zmq().msg_size(reply.get()) == 0) {
                    // The agent closes on peers it does not allow with an empty reply.
                    return done(AgentExchange::Outcome::Refused,
                                "the Vorda agent of " + m_user + " refused this peer");
                }
                result.reply.assign(reply.view());
                return done(AgentExchange::Outcome::Reply, "");
            }
        }
        while (const auto event = readEvent(monitor.get())) {
            if (event->event == ZMQ_EVENT_DISCONNECTED || event->event == ZMQ_EVENT_CLOSED) {
                return done(AgentExchange::Outcome::Gone,
                            "the Vorda agent of " + m_user + " ended before it answered");
            }
        }
    }
}

} // namespace vorda
