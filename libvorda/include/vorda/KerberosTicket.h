#pragma once

#include "vorda/AgentProtocol.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorda::kerberos_ticket {

/// The request's and the reply's "messageType".
inline constexpr std::string_view kMessageType = agent_protocol::kKerberosTicket;
/// How long a handed ticket stays valid at most, in seconds: long enough for one job.
inline constexpr int kLifetimeSeconds = 300;
/// The longest marshalled ticket taken; its base64 text keeps the reply well below the
/// protocol's reply limit.
inline constexpr std::size_t kMaxTicketBytes = 32 * 1024;
/// The longest service name (the part before the slash).
inline constexpr std::size_t kMaxServiceNameBytes = 64;

/// One request: a ticket for SERVICE/HOST for the job `jobId` of `login`.
struct Request
{
    std::string jobId;
    std::string login;
    std::string host;
    std::string service;
};

/// One reply.
struct Reply
{
    enum class Status
    {
        Ticket,   ///< `ticket` holds the marshalled credentials
        NoTicket, ///< the user has no valid ticket (none, expired, the KDC not reached)
        Refused,  ///< the agent does not hand a ticket for this request
    };
    Status status = Status::Refused;
    std::string jobId;
    /// The marshalled service ticket with its session key: a secret, wiped by its holder.
    std::string ticket;
    /// The client principal the ticket is for ("alice@EXAMPLE.ORG").
    std::string client;
    /// When the ticket ends, in seconds since the epoch.
    std::int64_t endTime = 0;
    /// Why there is no ticket, in words for a status line; never holds the ticket.
    std::string reason;
};

/// The request as one JSON object; at most the protocol's request limit for any request
/// that isValid().
std::string serialize(const Request& request);
/// The request, or nothing when the text is not a complete and valid one.
std::optional<Request> parseRequest(std::string_view text);
/// Whether a request's fields are in form: a job id of digits, a login, a host that
/// isServerHostName(), a service that isServiceName().
bool isValid(const Request& request);

/// The reply as one JSON object, the ticket in base64.
std::string serialize(const Reply& reply);
/// The reply, or nothing when the text is not one (a ticket reply needs a ticket of at
/// most kMaxTicketBytes and a client).
std::optional<Reply> parseReply(std::string_view text);

/// Whether the message text is a ticket request or reply (its "messageType").
bool isTicketMessage(std::string_view text);

/// A host name Negotiate can be used with: a fully qualified DNS name (letters, digits and
/// '-', at least two labels, at most 253 bytes), not an IP address and not "localhost".
bool isServerHostName(std::string_view host);
/// The same host: equal without regard to ASCII letter case and one final dot.
bool sameHost(std::string_view a, std::string_view b);
/// A service name: 1..kMaxServiceNameBytes letters, digits, '-' or '_'.
bool isServiceName(std::string_view service);

std::string toBase64(std::string_view bytes);
/// Nothing when the text is not padded base64 of the standard alphabet.
std::optional<std::string> fromBase64(std::string_view text);

} // namespace vorda::kerberos_ticket
