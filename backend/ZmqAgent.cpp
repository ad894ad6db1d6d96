/*
 * Puts one request to the user's agent through m_client and turns the outcome into an AgentAnswer.
 * ask goes from JobInfo to text and back, while askText passes text through as it is. Both hand
 * m_stop to the exchange and take the answer's kind from kindOf.
 */
#include "ZmqAgent.h"

#include "vorda/AgentProtocol.h"
#include "vorda/Wipe.h"

namespace vorda::backend {

// Only the pointer to the stop flag is kept, so the flag must outlive this object.
ZmqAgent::ZmqAgent(const std::string& socketDirectory, const std::string& user, uid_t uid,
                   const std::atomic<bool>* stop)
    : m_client(agent_protocol::endpointPath(socketDirectory, user), uid, user), m_stop(stop)
{}

namespace {

AgentAnswer::Kind kindOf(AgentExchange::Outcome outcome)
{
    switch (outcome) {
    case AgentExchange::Outcome::Reply:
        return AgentAnswer::Kind::Reply;
    case AgentExchange::Outcome::NoAgent:
        return AgentAnswer::Kind::NoAgent;
    case AgentExchange::Outcome::NoAnswer:
        return AgentAnswer::Kind::NoAnswer;
    case AgentExchange::Outcome::Unsafe:
        return AgentAnswer::Kind::Unsafe;
    case AgentExchange::Outcome::Gone:
        return AgentAnswer::Kind::Gone;
    // These three share one kind, so a caller has only the reason text to tell them apart.
    case AgentExchange::Outcome::Refused:
    case AgentExchange::Outcome::Stopped:
    case AgentExchange::Outcome::Failed:
        break;
    }
    return AgentAnswer::Kind::Failed;
}

} // namespace

AgentAnswer ZmqAgent::ask(const JobInfo& request, std::chrono::milliseconds wait)
{
    std::string text = request.serialize();
    AgentExchange exchange = m_client.exchange(text, wait, m_stop);
    wipe(text);
    AgentAnswer answer;
    answer.reason = std::move(exchange.reason);
    answer.kind = kindOf(exchange.outcome);
    // The kind is settled before parsing: Reply means that an answer came, not that it was valid
    // JSON.
    if (answer.kind == AgentAnswer::Kind::Reply) {
        // Handed over without a copy, so the one buffer with the password is wiped here.
        std::optional<std::string> reply(std::move(exchange.reply));
        answer.reply = JobInfo::initWithJSON(reply);
        wipe(reply);
    }
    return answer;
}

AgentAnswer ZmqAgent::askText(const std::string& request, std::chrono::milliseconds wait)
{
    AgentExchange exchange = m_client.exchange(request, wait, m_stop);
    AgentAnswer answer;
    answer.reason = std::move(exchange.reason);
    answer.kind = kindOf(exchange.outcome);
    // Moved whatever the outcome, so look at kind before using text.
    answer.text = std::move(exchange.reply);
    return answer;
}

} // namespace vorda::backend
