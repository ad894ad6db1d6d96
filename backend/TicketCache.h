#pragma once

#include <string>

namespace vorda::backend {

/// Makes libcups's Negotiate use only the tickets this process is handed: the default cache
/// is the process's own in-memory cache, no client keytab is read, and libcups asks for
/// tickets of `service` (CUPS_GSSSERVICENAME). Must run before the first GSSAPI call.
void useOnlyHandedTickets(const std::string& service);

/// The handed service tickets, in the in-memory cache useOnlyHandedTickets names. Destroying
/// the cache (when the object ends) frees the tickets and their session keys.
class TicketCache
{
public:
    TicketCache();
    ~TicketCache();
    TicketCache(const TicketCache&) = delete;
    TicketCache& operator=(const TicketCache&) = delete;

    /// Adds one marshalled ticket (krb5_marshal_credentials) and wipes `marshalled`; "" when
    /// it was stored, otherwise why not. `client` is set to the ticket's client principal.
    std::string add(std::string& marshalled, std::string& client);

private:
    struct State;
    State* m_state;
};

} // namespace vorda::backend
