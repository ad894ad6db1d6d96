// The agent's Kerberos module (TicketSource.h): libkrb5 and libcups are loaded into the agent
// only once a ticket is first asked for.
#include "DeviceURI.h"
#include "TicketSource.h"

#include "vorda/Wipe.h"

#include <cups/cups.h>
#include <krb5/krb5.h>

#include <cstring>
#include <ctime>
#include <memory>

namespace vorda::agent {

namespace {

using kerberos_ticket::Reply;

Reply noTicket(std::string reason)
{
    Reply reply;
    reply.status = Reply::Status::NoTicket;
    reply.reason = std::move(reason);
    return reply;
}

/// One libkrb5 context and what was made with it, freed in the right order.
class Krb5
{
public:
    Krb5() { m_error = krb5_init_context(&m_context); }
    ~Krb5()
    {
        if (m_out) {
            krb5_free_creds(m_context, m_out);
        }
        if (m_tgtRead) {
            krb5_free_cred_contents(m_context, &m_tgt);
        }
        if (m_scratch) {
            krb5_cc_destroy(m_context, m_scratch);
        }
        if (m_user) {
            krb5_cc_close(m_context, m_user);
        }
        for (krb5_principal principal : {m_me, m_tgs, m_server}) {
            if (principal) {
                krb5_free_principal(m_context, principal);
            }
        }
        if (m_context) {
            krb5_free_context(m_context);
        }
    }
    Krb5(const Krb5&) = delete;
    Krb5& operator=(const Krb5&) = delete;

    std::string message(krb5_error_code code) const
    {
        const char* text = krb5_get_error_message(m_context, code);
        std::string out = text ? text : "error " + std::to_string(code);
        krb5_free_error_message(m_context, text);
        return out;
    }

    Reply ticket(const std::string& service, const std::string& host, int lifetimeSeconds)
    {
        if (m_error) {
            return noTicket("Kerberos cannot be used here (" + std::to_string(m_error) + ")");
        }
        krb5_error_code e = krb5_cc_default(m_context, &m_user);
        if (!e) {
            e = krb5_cc_get_principal(m_context, m_user, &m_me);
        }
        if (e) {
            return noTicket("no Kerberos ticket of the user (" + message(e) + "): run kinit");
        }
        // Only the TGT goes into a scratch cache, so the KDC is asked afresh (with the end time
        // we want) and the user's own cache gets nothing written into it.
        const krb5_data* realm = krb5_princ_realm(m_context, m_me);
        e = krb5_build_principal_ext(m_context, &m_tgs, realm->length, realm->data, 6, "krbtgt",
                                     realm->length, realm->data, 0);
        krb5_creds wanted;
        std::memset(&wanted, 0, sizeof wanted);
        wanted.client = m_me;
        wanted.server = m_tgs;
        if (!e) {
            e = krb5_cc_retrieve_cred(m_context, m_user, 0, &wanted, &m_tgt);
            m_tgtRead = e == 0;
        }
        if (e) {
            return noTicket("no Kerberos ticket-granting ticket of the user (" + message(e) +
                            "): run kinit");
        }
        const std::time_t now = std::time(nullptr);
        if (m_tgt.times.endtime <= now) {
            return noTicket("the user's Kerberos ticket has expired: run kinit");
        }
        e = krb5_cc_new_unique(m_context, "MEMORY", nullptr, &m_scratch);
        if (!e) {
            e = krb5_cc_initialize(m_context, m_scratch, m_me);
        }
        if (!e) {
            e = krb5_cc_store_cred(m_context, m_scratch, &m_tgt);
        }
        if (!e) {
            e = serverPrincipal(service, host, realm);
        }
        if (e) {
            return noTicket("cannot prepare the ticket request (" + message(e) + ")");
        }
        std::memset(&wanted, 0, sizeof wanted);
        wanted.client = m_me;
        wanted.server = m_server;
        wanted.times.endtime = now + lifetimeSeconds;
        e = krb5_get_credentials(m_context, 0, m_scratch, &wanted, &m_out);
        if (e) {
            return noTicket("no ticket for " + service + "/" + host + " (" + message(e) + ")");
        }
        // A service ticket for what was asked, never a ticket-granting one.
        if (krb5_princ_size(m_context, m_out->server) != 2 ||
            krb5_princ_component(m_context, m_out->server, 0)->length != service.size() ||
            std::memcmp(krb5_princ_component(m_context, m_out->server, 0)->data, service.data(),
                        service.size()) != 0) {
            return noTicket("the KDC answered with a ticket for another service");
        }
        krb5_data* marshalled = nullptr;
        e = krb5_marshal_credentials(m_context, m_out, &marshalled);
        if (e) {
            return noTicket("cannot hand the ticket over (" + message(e) + ")");
        }
        Reply reply;
        reply.status = Reply::Status::Ticket;
        reply.ticket.assign(marshalled->data, marshalled->length);
        wipe(marshalled->data, marshalled->length);
        krb5_free_data(m_context, marshalled);
        reply.endTime = m_out->times.endtime;
        char* client = nullptr;
        if (krb5_unparse_name(m_context, m_me, &client) == 0) {
            reply.client = client;
            krb5_free_unparsed_name(m_context, client);
        }
        if (reply.ticket.size() > kerberos_ticket::kMaxTicketBytes || reply.client.empty()) {
            wipe(reply.ticket);
            return noTicket("the ticket is larger than the agent hands over");
        }
        return reply;
    }

private:
    /// SERVICE/host@REALM: the realm the configuration maps the host to, else the user's.
    krb5_error_code serverPrincipal(const std::string& service, const std::string& host,
                                    const krb5_data* userRealm)
    {
        std::string lowered;
        for (const char c : host) {
            lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        if (!lowered.empty() && lowered.back() == '.') {
            lowered.pop_back();
        }
        std::string realm(userRealm->data, userRealm->length);
        char** realms = nullptr;
        if (krb5_get_host_realm(m_context, lowered.c_str(), &realms) == 0) {
            if (realms && realms[0] && realms[0][0] != '\0') {
                realm = realms[0];
            }
            krb5_free_host_realm(m_context, realms);
        }
        return krb5_build_principal(m_context, &m_server, static_cast<unsigned>(realm.size()),
                                    realm.c_str(), service.c_str(), lowered.c_str(), nullptr);
    }

    krb5_context m_context = nullptr;
    krb5_error_code m_error = 0;
    krb5_ccache m_user = nullptr;
    krb5_ccache m_scratch = nullptr;
    krb5_principal m_me = nullptr;
    krb5_principal m_tgs = nullptr;
    krb5_principal m_server = nullptr;
    krb5_creds m_tgt{};
    bool m_tgtRead = false;
    krb5_creds* m_out = nullptr;
};

struct IppDeleter
{
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

struct HttpDeleter
{
    void operator()(http_t* http) const { httpClose(http); }
};

const char* textOf(ipp_t* response, const char* name, ipp_tag_t tag)
{
    ipp_attribute_t* attribute = ippFindAttribute(response, name, tag);
    return attribute ? ippGetString(attribute, 0, nullptr) : nullptr;
}

class Source : public TicketSource
{
public:
    ActiveJob activeJob(const std::string& jobId, const std::string& login,
                        int milliseconds) override
    {
        ActiveJob job;
        cupsSetUser(login.c_str());
        std::unique_ptr<http_t, HttpDeleter> http(httpConnect2(cupsServer(), ippPort(), nullptr,
                                                               AF_UNSPEC, cupsEncryption(), 1,
                                                               milliseconds, nullptr));
        if (!http) {
            job.problem = "the local CUPS cannot be reached";
            return job;
        }
        httpSetTimeout(http.get(), milliseconds / 1000.0, nullptr, nullptr);
        const std::string jobUri = "ipp://localhost/jobs/" + jobId;
        ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri.c_str());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     login.c_str());
        const char* jobAttributes[] = {"job-state", "job-originating-user-name", "job-printer-uri"};
        ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3,
                      nullptr, jobAttributes);
        Ipp response(cupsDoRequest(http.get(), request, "/"));
        if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING) {
            job.problem =
                "the local CUPS knows no job " + jobId + " (" + cupsLastErrorString() + ")";
            return job;
        }
        ipp_attribute_t* state = ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
        const char* owner = textOf(response.get(), "job-originating-user-name", IPP_TAG_NAME);
        const char* printerUri = textOf(response.get(), "job-printer-uri", IPP_TAG_URI);
        if (!owner || login != owner) {
            job.problem = "job " + jobId + " is not a job of " + login;
            return job;
        }
        if (!state || ippGetInteger(state, 0) != IPP_JSTATE_PROCESSING || !printerUri) {
            job.problem = "job " + jobId + " is not being printed now";
            return job;
        }
        request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, printerUri);
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "device-uri");
        response.reset(cupsDoRequest(http.get(), request, "/"));
        const char* device = response ? textOf(response.get(), "device-uri", IPP_TAG_URI) : nullptr;
        if (!device || std::strncmp(device, "vorda:", 6) != 0) {
            job.problem = "job " + jobId + " is not printed by a Vorda queue";
            return job;
        }
        JobInfo record = JobInfo::initWithArguments(std::vector<std::string>{});
        std::string error;
        if (!backend::addPrintServersFromDeviceURI(record, device, error)) {
            job.problem = "the queue of job " + jobId + " has a device URI of another form";
            return job;
        }
        for (const PrintServerRef& server : *record.printServers()) {
            if (server && server->host()) {
                job.hosts.push_back(*server->host());
            }
        }
        return job;
    }

    Reply ticket(const std::string& service, const std::string& host, int lifetimeSeconds) override
    {
        Krb5 krb5;
        return krb5.ticket(service, host, lifetimeSeconds);
    }
};

} // namespace

} // namespace vorda::agent

extern "C" __attribute__((visibility("default"))) vorda::agent::TicketSource*
vorda_kerberos_create()
{
    static_assert(
        std::is_same_v<decltype(&vorda_kerberos_create), vorda::agent::KerberosModuleEntry>);
    try {
        return new vorda::agent::Source();
    } catch (...) {
        return nullptr;
    }
}
