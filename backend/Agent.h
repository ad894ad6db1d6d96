#pragma once

#include "vorda/JobInfo.h"

#include <chrono>
#include <optional>
#include <string>

namespace vorda::backend {

/// The answer of a user's agent to one request.
struct AgentAnswer
{
    enum class Kind
    {
        Reply,    ///< `reply` holds the agent's record
        NoAgent,  ///< nothing listens at the user's endpoint
        NoAnswer, ///< the agent took the request but did not answer in time
        Unsafe,   ///< the endpoint is not the user's own socket; not contacted
        Gone,     ///< the agent ended or dropped the connection before it answered
        Failed,   ///< the exchange failed otherwise (see reason)
    };
    Kind kind = Kind::NoAgent;
    JobInfo reply;
    /// The reply's text, for askText(); the caller wipes it.
    std::string text;
    /// Why, for the job's status line (never holds a password).
    std::string reason;
};

/// A user's agent as the backend sees it: one request, one answer, bounded in time.
class Agent
{
public:
    virtual ~Agent() = default;
    virtual AgentAnswer ask(const JobInfo& request, std::chrono::milliseconds wait) = 0;
    /// Sends a request of its own form (a Kerberos ticket request) and gives the reply as
    /// text in `text`; an agent that cannot fails.
    virtual AgentAnswer askText(const std::string& request, std::chrono::milliseconds wait)
    {
        static_cast<void>(request);
        static_cast<void>(wait);
        AgentAnswer answer;
        answer.kind = AgentAnswer::Kind::Failed;
        answer.reason = "this agent takes no such request";
        return answer;
    }
};

} // namespace vorda::backend
