/*
 * Keeps the Kerberos tickets handed to the process in a memory cache that GSSAPI finds through the
 * environment. useOnlyHandedTickets points the process at that cache; TicketCache opens the same
 * one by name and fills it through add. A failed set-up in the constructor is not reported there
 * but shows in the text add returns.
 */
#include "TicketCache.h"

#include "vorda/Wipe.h"

#include <krb5/krb5.h>

#include <cstdlib>

namespace vorda::backend {

namespace {

constexpr const char* kCacheName = "MEMORY:vorda-backend";

} // namespace

void useOnlyHandedTickets(const std::string& service)
{
    ::setenv("KRB5CCNAME", kCacheName, 1);
    // An empty in-memory keytab: the backend user's own client keys are never used.
    ::setenv("KRB5_CLIENT_KTNAME", "MEMORY:vorda-backend-none", 1);
    ::setenv("CUPS_GSSSERVICENAME", service.c_str(), 1);
}

struct TicketCache::State
{
    krb5_context context = nullptr;
    krb5_ccache cache = nullptr;
    // Set once a ticket is stored. krb5_cc_initialize empties a cache, so running it again for a
    // second ticket would drop the first.
    bool initialized = false;
};

TicketCache::TicketCache() : m_state(new State)
{
    if (krb5_init_context(&m_state->context) != 0) {
        m_state->context = nullptr;
    } else if (krb5_cc_resolve(m_state->context, kCacheName, &m_state->cache) != 0) {
        m_state->cache = nullptr;
    }
}

TicketCache::~TicketCache()
{
    if (m_state->cache) {
        // Destroying also closes the handle and needs the context, so the context is freed after
        // it.
        krb5_cc_destroy(m_state->context, m_state->cache);
    }
    if (m_state->context) {
        krb5_free_context(m_state->context);
    }
    delete m_state;
}

std::string TicketCache::add(std::string& marshalled, std::string& client)
{
    krb5_data data{};
    data.length = static_cast<unsigned int>(marshalled.size());
    data.data = marshalled.data();
    krb5_creds* creds = nullptr;
    std::string problem;
    krb5_context context = m_state->context;
    if (!context || !m_state->cache) {
        problem = "Kerberos cannot be used by the backend";
    } else if (krb5_unmarshal_credentials(context, &data, &creds) != 0) {
        problem = "the agent's ticket cannot be read";
    } else if (!m_state->initialized &&
               krb5_cc_initialize(context, m_state->cache, creds->client) != 0) {
        problem = "the ticket cache cannot be made";
    } else if (krb5_cc_store_cred(context, m_state->cache, creds) != 0) {
        problem = "the ticket cannot be kept";
    } else {
        m_state->initialized = true;
        char* name = nullptr;
        // A name that cannot be written leaves client as it was, and the ticket still counts as
        // stored.
        if (krb5_unparse_name(context, creds->client, &name) == 0) {
            client = name;
            krb5_free_unparsed_name(context, name);
        }
    }
    if (creds) {
        krb5_free_creds(context, creds);
    }
    // Wiped on failure too, but only after unmarshalling, since data points into this buffer.
    wipe(marshalled);
    return problem;
}

} // namespace vorda::backend
