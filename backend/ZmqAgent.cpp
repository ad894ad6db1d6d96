#include "ZmqAgent.h"

#include "vorda/AgentProtocol.h"
#include "vorda/Wipe.h"

namespace vorda::backend {

ZmqAgent::ZmqAgent(const std::string& socketDirectory, const std::string& user, uid_t uid,
                   const std::atomic<bool>* stop)
    : m_client(agent_protocol::endpointPath(socketDirectory, user), uid, user), m_stop(stop)
{}

AgentAnswer ZmqAgent::ask(const JobInfo& request, std::chrono::milliseconds wait)
{
    std::string text = request.serialize();
    AgentExchange exchange = m_client.exchange(text, wait, m_stop);
    wipe(text);
    AgentAnswer answer;
    answer.reason = std::move(exchange.reason);
    switch (exchange.outcome) {
    case AgentExchange::Outcome::Reply:
        answer.kind = AgentAnswer::Kind::Reply;
        {
            // Handed over without a copy, so the one buffer with the password is wiped here.
            std::optional<std::string> reply(std::move(exchange.reply));
            answer.reply = JobInfo::initWithJSON(reply);
            wipe(reply);
        }
        break;
    case AgentExchange::Outcome::NoAgent:
        answer.kind = AgentAnswer::Kind::NoAgent;
        break;
    case AgentExchange::Outcome::NoAnswer:
        answer.kind = AgentAnswer::Kind::NoAnswer;
        break;
    case AgentExchange::Outcome::Unsafe:
        answer.kind = AgentAnswer::Kind::Unsafe;
        break;
    case AgentExchange::Outcome::Gone:
        answer.kind = AgentAnswer::Kind::Gone;
        break;
    case AgentExchange::Outcome::Refused:
    case AgentExchange::Outcome::Stopped:
    case AgentExchange::Outcome::Failed:
        answer.kind = AgentAnswer::Kind::Failed;
        break;
    }
    return answer;
}

} // namespace vorda::backend
