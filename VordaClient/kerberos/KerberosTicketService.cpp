#include "KerberosTicketService.h"

#include "vorda/Wipe.h"

namespace vorda::agent {

using kerberos_ticket::Reply;

KerberosTicketService::KerberosTicketService(std::string ownLogin,
                                             std::function<TicketPolicy()> policy,
                                             ActiveJobCheck activeJob, TicketSource& source)
    : m_ownLogin(std::move(ownLogin)), m_policy(std::move(policy)),
      m_activeJob(std::move(activeJob)), m_source(source)
{}

KerberosTicketService::Answer KerberosTicketService::answer(const std::string& text)
{
    const auto request = kerberos_ticket::parseRequest(text);
    Reply reply;
    const auto refuse = [&reply](std::string reason) {
        reply.status = Reply::Status::Refused;
        reply.reason = std::move(reason);
    };
    if (request) {
        reply.jobId = request->jobId;
    }
    const std::string job = request ? "job " + request->jobId : "a malformed request";
    if (!request) {
        refuse("not a valid ticket request");
    } else if (request->login != m_ownLogin) {
        refuse("this agent hands tickets only for jobs of " + m_ownLogin);
    } else if (const TicketPolicy policy = m_policy(); !policy.enabled) {
        refuse("the print queues do not use Kerberos");
    } else if (request->service != policy.service) {
        refuse("tickets are handed only for the service " + policy.service);
    } else {
        const ActiveJob active = m_activeJob(request->jobId, request->login);
        bool ownServer = false;
        for (const std::string& host : active.hosts) {
            ownServer = ownServer || kerberos_ticket::sameHost(host, request->host);
        }
        if (active.hosts.empty()) {
            refuse(active.problem.empty() ? "the job is not being printed now" : active.problem);
        } else if (!ownServer) {
            refuse(request->host + " is not a print server of job " + request->jobId);
        } else {
            reply =
                m_source.ticket(request->service, request->host, kerberos_ticket::kLifetimeSeconds);
            reply.jobId = request->jobId;
        }
    }
    Answer answer;
    answer.reply = kerberos_ticket::serialize(reply);
    if (reply.status == Reply::Status::Ticket) {
        answer.logLine = "Handed a ticket for " + request->service + "/" + request->host + " as " +
                         reply.client + " for job " + request->jobId;
    } else {
        answer.logLine = "No ticket for " + job + ": " + reply.reason;
    }
    wipe(reply.ticket);
    return answer;
}

} // namespace vorda::agent
