// The method "kerberos": service tickets from the job user's agent instead of a password.
#include "PrintRelease.h"

#include "vorda/KerberosTicket.h"
#include "vorda/Wipe.h"

#include <algorithm>

namespace vorda::backend {

// Shared by ask and askForTickets, which call it for an answer of any kind but Reply.
Outcome PrintRelease::noAnswer(const AgentAnswer& answer) const
{
    m_status.debug("No answer from the agent: " + answer.reason);
    // Only an agent that was not running, or ended before the user decided (a logout),
    // releases the job itself when it starts; its hold line names the user alone.
    if (answer.kind == AgentAnswer::Kind::NoAgent || answer.kind == AgentAnswer::Kind::Gone) {
        m_log.writeAt(SystemLog::Priority::Info,
                      "No answer for " + jobName() + ": " + answer.reason);
        return outcome(answer.kind == AgentAnswer::Kind::NoAgent ? Happening::AgentNotRunning
                                                                 : Happening::AgentEnded,
                       m_job.login().value_or(""));
    }
    // Here the detail is the agent's reason, whereas the outcomes above carry the user's name.
    return outcome(answer.kind == AgentAnswer::Kind::NoAnswer ? Happening::NoAnswer
                                                              : Happening::AgentUnavailable,
                   answer.reason);
}

// Succeeds, returning nothing, once at least one ticket was kept. A host without a ticket is
// skipped, but an agent that does not answer, or answers for another job, ends the whole attempt
// even when earlier tickets were kept.
std::optional<Outcome> PrintRelease::askForTickets(Credentials& credentials)
{
    namespace kt = kerberos_ticket;
    const std::string jobId = m_job.jobId().value_or("");
    const std::string login = m_job.login().value_or("");
    credentials.login = login;
    const std::string service = m_configuration.kerberosServiceName();
    std::vector<std::string> hosts;
    for (const PrintServerRef& server : *m_job.printServers()) {
        const std::string host = server->host().value_or("");
        // Compares host names alone, so two servers on one host with different ports lead to one
        // question.
        if (std::none_of(hosts.begin(), hosts.end(),
                         [&](const std::string& h) { return kt::sameHost(h, host); })) {
            hosts.push_back(host);
        }
    }
    // Stands when the list is empty; otherwise each failure replaces it, and the last one is what
    // the hold reports.
    std::string why = "the job has no print server";
    std::size_t kept = 0;
    for (const std::string& host : hosts) {
        if (stopRequested()) {
            return outcome(Happening::NoServerReached, "the job was stopped");
        }
        const kt::Request request{jobId, login, host, service};
        // Tested before the agent is asked; the other hosts still get their turn.
        if (!kt::isValid(request)) {
            why = "the print server " + host +
                  " is not named by its full host name in the device URI, which Kerberos needs";
            continue;
        }
        m_status.debug("Asking the agent of " + login + " for a ticket for " + service + "/" +
                       host);
        AgentAnswer answer = m_agent.askText(kt::serialize(request), m_options.ticketWait);
        if (answer.kind != AgentAnswer::Kind::Reply) {
            return noAnswer(answer);
        }
        std::optional<kt::Reply> reply = kt::parseReply(answer.text);
        // The raw answer can hold the ticket as well, so it is wiped as soon as it is parsed,
        // before any of the returns below.
        wipe(answer.text);
        if (!reply || reply->jobId != jobId) {
            if (reply) {
                // A ticket parsed from an answer for another job must not stay in memory either.
                wipe(reply->ticket);
            }
            m_log.writeAt(SystemLog::Priority::Warning,
                          "Held " + jobName() + ": the agent's ticket answer is not for it");
            return outcome(Happening::AgentAnswerInvalid,
                           "the Vorda agent gave an answer of an unknown kind");
        }
        if (reply->status != kt::Reply::Status::Ticket) {
            why = reply->reason.empty() ? "the agent handed none" : reply->reason;
            m_status.debug("No ticket for " + host + ": " + why);
            continue;
        }
        std::string client;
        // An empty string means the ticket was kept, so a missing hook has to yield a text to
        // count as a failure.
        const std::string problem = m_options.keepTicket
                                        ? m_options.keepTicket(reply->ticket, client)
                                        : std::string("no ticket cache");
        // Wiped before the result is looked at, so that it also happens when the ticket could not
        // be kept.
        wipe(reply->ticket);
        if (!problem.empty()) {
            why = problem;
            continue;
        }
        ++kept;
        m_status.debug("Ticket for " + service + "/" + host + " as " + client);
    }
    // One ticket is enough to go on: with two hosts and one kept ticket the job is still sent.
    if (kept == 0) {
        m_log.writeAt(SystemLog::Priority::Warning,
                      "Held " + jobName() + ": no Kerberos ticket (" + why + ")");
        return outcome(Happening::NoKerberosTicket, login + " (" + why + ")");
    }
    return std::nullopt;
}

} // namespace vorda::backend
