#pragma once

#include "Agent.h"

#include "vorda/AgentClient.h"

#include <atomic>
#include <string>
#include <sys/types.h>

namespace vorda::backend {

/// The agent of one user at ipc://DIR/vorda-USER, reached through AgentClient: the folder,
/// the socket file and the process behind it must be the user's, the request goes over one
/// connection only, and the agent ending before it answers holds the job at once.
class ZmqAgent : public Agent
{
public:
    ZmqAgent(const std::string& socketDirectory, const std::string& user, uid_t uid,
             const std::atomic<bool>* stop = nullptr);

    AgentAnswer ask(const JobInfo& request, std::chrono::milliseconds wait) override;
    AgentAnswer askText(const std::string& request, std::chrono::milliseconds wait) override;

    const std::string& socketPath() const { return m_client.socketPath(); }

private:
    AgentClient m_client;
    const std::atomic<bool>* m_stop;
};

} // namespace vorda::backend
