#pragma once

#include "vorda/KerberosTicket.h"

#include <string>
#include <vector>

namespace vorda::agent {

/// What the local CUPS says of one job: the servers of the vorda queue that is processing it
/// now for its user. `hosts` is empty, and `problem` says why, when the job is not such a job.
struct ActiveJob
{
    std::vector<std::string> hosts;
    std::string problem;
};

/// The Kerberos side of the agent, in the module the agent loads at its first ticket request
/// (KerberosModule.cpp). Calls block (the local CUPS, the KDC): never on the GUI thread.
class TicketSource
{
public:
    virtual ~TicketSource() = default;

    /// Asks the local CUPS, as `login`, about job `jobId`, waiting at most `milliseconds`.
    virtual ActiveJob activeJob(const std::string& jobId, const std::string& login,
                                int milliseconds) = 0;

    /// One service ticket for SERVICE/HOST from the user's own credential cache, ending within
    /// `lifetimeSeconds`: never the ticket-granting ticket, and the user's cache is not
    /// changed. Status NoTicket with the reason when the user has no valid ticket or the KDC
    /// cannot be reached.
    virtual kerberos_ticket::Reply ticket(const std::string& service, const std::string& host,
                                          int lifetimeSeconds) = 0;
};

/// The module's entry point: a new TicketSource, or null.
inline constexpr const char* kKerberosModuleEntry = "vorda_kerberos_create";
using KerberosModuleEntry = TicketSource* (*)();

} // namespace vorda::agent
