#pragma once

#include "Agent.h"

#include <atomic>
#include <string>
#include <sys/types.h>

namespace vorda::backend {

/// The agent of one user at ipc://DIR/vorda-USER, reached as the request side of its
/// request/reply socket.
///
/// Before connecting, the socket file must be a socket owned by the user (lstat, no link
/// followed) in a folder that only root or the user can change, or that has the sticky bit,
/// so nobody else can put a socket of their own in its place between the check and the
/// connection. A socket that refuses connections (an agent that has ended) counts as no agent.
class ZmqAgent : public Agent
{
public:
    ZmqAgent(std::string socketDirectory, std::string user, uid_t uid,
             const std::atomic<bool>* stop = nullptr);

    AgentAnswer ask(const JobInfo& request, std::chrono::milliseconds wait) override;

    /// Largest request the agent takes, in bytes.
    static constexpr std::size_t kMaxRequestSize = 1023;

    const std::string& socketPath() const { return m_path; }

    /// Checks the folder and the socket file; "" when they are safe to use, otherwise why
    /// not. Sets `absent` when there is no file at the path.
    static std::string checkEndpoint(const std::string& path, uid_t uid, bool& absent);

private:
    std::string m_path;
    std::string m_user;
    uid_t m_uid;
    const std::atomic<bool>* m_stop;
};

} // namespace vorda::backend
