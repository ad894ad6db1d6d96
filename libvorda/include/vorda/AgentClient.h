#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace vorda {

/// How one exchange with an agent ended.
struct AgentExchange
{
    enum class Outcome
    {
        Reply,    ///< `reply` holds the agent's answer
        NoAgent,  ///< nothing listens at the endpoint
        Unsafe,   ///< the endpoint or its peer is not the user's own; nothing was sent
        Gone,     ///< the agent ended or dropped the connection before it answered
        NoAnswer, ///< no answer in time
        Refused,  ///< the agent refused this peer (an empty reply)
        Stopped,  ///< the caller's stop flag was raised
        Failed,   ///< anything else (see reason)
    };
    Outcome outcome = Outcome::Failed;
    /// The reply's bytes; the caller wipes it when it may hold a password.
    std::string reply;
    /// Why, in words for a status line or a terminal; never holds the request or the reply.
    std::string reason;
};

/// The requesting side of one user's agent endpoint, shared by the print backend and
/// vorda-request.
///
/// Before anything is sent: the folder of the socket may be changed only by root or the user
/// (or has the sticky bit), the socket file is a socket owned by the user (lstat, no link
/// followed), and the process that accepted the connection runs as the user (SO_PEERCRED of
/// the connected socket). The connection is made once: libzmq does not reconnect, so a socket
/// bound later at the same path never receives the request or answers it, and a dropped
/// connection ends the exchange at once with Gone.
class AgentClient
{
public:
    /// `socketPath`: see agent_protocol::endpointPath. `uid`: the user the agent must run
    /// as. `user`: the login, for messages.
    AgentClient(std::string socketPath, uid_t uid, std::string user);

    /// Sends `request` (at most agent_protocol::kMaxRequestBytes) and waits for one reply:
    /// at most `wait` (none: without end), ending early when `stop` turns true. Looks at
    /// `stop` at least every 200 ms.
    AgentExchange exchange(std::string_view request, std::optional<std::chrono::milliseconds> wait,
                           const std::atomic<bool>* stop = nullptr) const;

    const std::string& socketPath() const { return m_path; }

    /// Checks the folder and the socket file; "" when they are safe to use, otherwise why
    /// not. Sets `absent` when there is no file at the path.
    static std::string checkEndpoint(const std::string& path, uid_t uid, bool& absent);
    /// Whether a process accepts connections on the socket (a plain connect, nothing sent).
    static bool somebodyListens(const std::string& path);

private:
    std::string m_path;
    uid_t m_uid;
    std::string m_user;
};

} // namespace vorda
