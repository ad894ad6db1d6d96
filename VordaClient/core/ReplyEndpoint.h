#pragma once

#include "InstanceLock.h"
#include "LogSink.h"
#include "PeerPolicy.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sys/types.h>

#include <zmq.hpp>

namespace vorda::agent {

/// Frames larger than this are dropped by libzmq before they are read; a request is at most
/// 1023 bytes.
inline constexpr std::int64_t kMaxFrameSize = 4 * 1024;

struct EndpointSettings
{
    /// Folder of the socket file; the endpoint is ipc://<socketDir>/vorda-<login>.
    std::string socketDir = "/tmp";
    /// Private folder of the lock that makes one agent per endpoint.
    std::string lockDir;
    /// Users besides the agent's own and root whose peers may talk to the endpoint.
    std::vector<std::string> extraUsers{"lp"};
    /// Pause after each handled request before the next receive.
    std::chrono::milliseconds requestPace{1000};
    /// Let the kernel-credential filter refuse other users' connections. Only tests switch
    /// it off, to reach the per-message check behind it.
    bool kernelPeerFilter = true;
    /// Called on the loop thread when the peer of an owed request has gone, before the
    /// peer-gone handler runs. Only tests set it, to hold the loop at that moment.
    std::function<void(std::uint64_t request)> peerGoneHook;
};

enum class BindStatus
{
    Bound,
    NoLoginName,  ///< the real uid has no entry in the user database
    SecondAgent,  ///< another agent serves the endpoint
    PathOccupied, ///< something that is not ours lies at the socket path
    BindFailed,   ///< the endpoint could not be bound
    SocketUnsafe, ///< after binding, the socket file is not ours with mode 0777
    LockUnusable, ///< the lock's folder or file is not safe to use
    AlreadyBound,
};

struct BindResult
{
    BindStatus status = BindStatus::Bound;
    std::string message;
    bool ok() const { return status == BindStatus::Bound; }
};

/// The file name of the lock that guards one socket path.
std::string lockNameFor(const std::string& socketPath);

/// The reply side of the per-user ZeroMQ endpoint: the lock that makes it the only one, the
/// socket file made with mode 0777, the refusal of peers that are not allowed, and the loop
/// thread ("vorda-listener") that alone uses the reply socket. It moves bytes; what they
/// mean is up to the request handler.
class ReplyEndpoint
{
public:
    /// Names one request; each request read gets the next number, starting at 1.
    using RequestId = std::uint64_t;
    /// Called on the loop thread with the bytes of a request from an allowed peer (at most
    /// 1024 of them). A reply is owed until reply() sends one for this request.
    using RequestHandler = std::function<void(RequestId request, const std::string& bytes)>;
    /// Called on the loop thread when the peer of the request in hand has gone away (it
    /// stopped waiting: cancelled, timed out, ended). The endpoint has already let the
    /// request go; a reply to it is dropped.
    using PeerGoneHandler = std::function<void(RequestId request)>;

    ReplyEndpoint(EndpointSettings settings, LogSink log);
    /// Calls close().
    ~ReplyEndpoint();
    ReplyEndpoint(const ReplyEndpoint&) = delete;
    ReplyEndpoint& operator=(const ReplyEndpoint&) = delete;

    /// Takes the lock, checks the socket path, binds with mode 0777 and checks the result.
    /// Nothing is left behind when it fails.
    BindResult bind();
    /// Starts the loop thread and returns at once. Needs a successful bind().
    void run(RequestHandler handler, PeerGoneHandler peerGone = {});
    /// Sends the reply to `request`: directly on the loop thread, handed over to it from any
    /// other thread. A reply for a request that is no longer owed is dropped and logged.
    void reply(RequestId request, std::string text);
    /// Stops and joins the loop thread (replies handed over before are still sent), closes
    /// the sockets and the context, removes the socket file if it is still the one bind()
    /// made, and then lets the lock go.
    void close();

    const std::string& endpoint() const { return m_endpoint; }
    const std::string& socketPath() const { return m_socketPath; }
    /// The uid of the request in hand's peer, as the kernel gave it. Only for the request
    /// handler, on the loop thread.
    std::optional<uid_t> requestPeerUid() const { return m_requestPeerUid; }

private:
    BindResult bindSocket(uid_t ownUid);
    void eventLoop();
    /// Takes what other threads handed over; true when the loop is to stop.
    bool takeHandOver();
    /// Reads a request if one is there and handles it; false when none was there.
    bool receiveRequest();
    /// `event`: the first frame of a monitor event, already read.
    void handleMonitorEvent(zmq::message_t& event, bool justRead);
    /// Handles every monitor event already queued, then lets the owed request go when its
    /// peer has gone. `justRead`: the request in hand was read just now, so a connection
    /// event for its descriptor may still be its own connection's accept.
    void drainMonitor(bool justRead);
    /// The peer of the owed request went away: the request is let go.
    void dropOwedRequest();
    bool readRequest(std::string& bytes, std::optional<uid_t>& peerUid, int& sourceFd);
    void refuse(RequestId request, std::optional<uid_t> peerUid);
    void sendOnSocket(RequestId request, std::string& text);
    void handOver(RequestId request, std::string reply);
    void handOverStop();
    void wakeLoop();
    /// Closes the sockets the loop thread polls, the monitor's events read first.
    void closeLoopSockets();
    void releaseSockets();
    void removeOwnSocketFile();
    void log(const std::string& line) const;

    EndpointSettings m_settings;
    LogSink m_log;
    RequestHandler m_handler;
    PeerGoneHandler m_peerGone;

    std::string m_endpoint;
    std::string m_socketPath;
    std::string m_wakeEndpoint;
    std::string m_monitorEndpoint;
    std::optional<PeerPolicy> m_policy;
    InstanceLock m_lock;
    /// Device and inode of the socket file this endpoint made.
    std::optional<std::pair<dev_t, ino_t>> m_boundSocket;

    std::unique_ptr<zmq::context_t> m_context;
    // Owned by the loop thread once run() has started it.
    std::unique_ptr<zmq::socket_t> m_responder;
    std::unique_ptr<zmq::socket_t> m_wakeReceiver;
    std::unique_ptr<zmq::socket_t> m_monitor;
    /// The request read and not yet answered; the reply socket receives nothing until then.
    struct OwedRequest
    {
        RequestId id = 0;
        /// The connection (libzmq's file descriptor) it came on; -1 when unknown.
        int fd = -1;
        /// Its disconnection was seen; acted upon once the events queued with it are read.
        bool peerGone = false;
    };
    std::optional<OwedRequest> m_owed;
    RequestId m_lastRequestId = 0;
    std::optional<uid_t> m_requestPeerUid;
    /// Descriptors whose connection ended and that no connection took again since.
    std::set<int> m_closedFds;
    std::map<uid_t, bool> m_refusedUids;
    std::uint64_t m_refusedConnections = 0;

    // The other threads' end of the hand-over to the loop thread.
    std::mutex m_wakeMutex;
    std::unique_ptr<zmq::socket_t> m_wakeSender;
    std::deque<std::pair<RequestId, std::string>> m_handedReplies;
    bool m_stopRequested = false;

    std::thread m_loopThread;
    std::atomic<std::thread::id> m_loopThreadId{};
};

} // namespace vorda::agent
