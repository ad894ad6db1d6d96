#include "TicketRequests.h"

#include "MessageHandling.h"

#include "vorda/KerberosTicket.h"

namespace vorda::agent {

std::optional<std::string>
answerTicketRequest(const std::string& bytes,
                    const std::function<std::string(const std::string&)>& handler)
{
    const std::optional<std::string> text = textFromMessage(bytes);
    if (!text || !kerberos_ticket::isTicketMessage(*text)) {
        return std::nullopt;
    }
    if (handler) {
        return handler(*text);
    }
    kerberos_ticket::Reply refused;
    refused.status = kerberos_ticket::Reply::Status::Refused;
    refused.reason = "this agent hands no Kerberos tickets";
    if (const auto request = kerberos_ticket::parseRequest(*text)) {
        refused.jobId = request->jobId;
    }
    return kerberos_ticket::serialize(refused);
}

} // namespace vorda::agent
