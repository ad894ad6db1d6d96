// handed-ticket MODULE SERVICE HOST CACHE: asks the agent's Kerberos module, as the calling
// user, for the ticket the agent would hand the backend, and writes it alone into the
// credential cache CACHE, so a test can see what the ticket is good for.
#include "ModuleTicketSource.h"

#include <krb5/krb5.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: handed-ticket MODULE SERVICE HOST CACHE\n");
        return 2;
    }
    vorda::agent::ModuleTicketSource source(
        argv[1], [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    vorda::kerberos_ticket::Reply reply = source.ticket(argv[2], argv[3], 300);
    if (reply.status != vorda::kerberos_ticket::Reply::Status::Ticket) {
        std::fprintf(stderr, "no ticket: %s\n", reply.reason.c_str());
        return 1;
    }
    krb5_context context = nullptr;
    krb5_ccache cache = nullptr;
    krb5_creds* creds = nullptr;
    krb5_data data{};
    data.length = static_cast<unsigned int>(reply.ticket.size());
    data.data = reply.ticket.data();
    const bool ok = krb5_init_context(&context) == 0 &&
                    krb5_unmarshal_credentials(context, &data, &creds) == 0 &&
                    krb5_cc_resolve(context, argv[4], &cache) == 0 &&
                    krb5_cc_initialize(context, cache, creds->client) == 0 &&
                    krb5_cc_store_cred(context, cache, creds) == 0;
    std::printf("%s until %lld\n", reply.client.c_str(), static_cast<long long>(reply.endTime));
    return ok ? 0 : 1;
}
