#pragma once

#include "TicketSource.h"

#include <functional>
#include <string>

namespace vorda::agent {

/// Whether job `jobId` of `login` is being printed by a vorda queue now, and to which servers:
/// the one place the ticket decision asks the local CUPS.
using ActiveJobCheck = std::function<ActiveJob(const std::string& jobId, const std::string& login)>;

/// What the agent's settings allow for tickets, read from the machine-wide backend settings.
struct TicketPolicy
{
    /// The queues use the method "kerberos".
    bool enabled = false;
    /// The only service a ticket is handed for.
    std::string service;
};

/// Answers a ticket request (the peer is one the agent's policy allows): one service ticket
/// for the configured service on a server of the job, for a job of the agent's own user that
/// a vorda queue is printing now; Refused with the reason otherwise. The reply text is
/// kerberos_ticket::serialize of the reply; the caller wipes it after sending.
class KerberosTicketService
{
public:
    KerberosTicketService(std::string ownLogin, std::function<TicketPolicy()> policy,
                          ActiveJobCheck activeJob, TicketSource& source);

    struct Answer
    {
        std::string reply;
        /// For the system log; never holds the ticket.
        std::string logLine;
    };
    Answer answer(const std::string& request);

private:
    std::string m_ownLogin;
    std::function<TicketPolicy()> m_policy;
    ActiveJobCheck m_activeJob;
    TicketSource& m_source;
};

} // namespace vorda::agent
