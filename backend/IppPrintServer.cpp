#include "IppPrintServer.h"

#include "CertificateCheck.h"

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>

namespace vorda::backend {

namespace {

constexpr int kConnectTimeoutMs = 30000;

/// The server's certificate as the connection stands now.
CertificateVerdict checkConnection(http_t* http, const SendRequest& request,
                                   const std::optional<std::string>& authorities)
{
    std::vector<std::string> chain;
    cups_array_t* credentials = nullptr;
    if (httpCopyCredentials(http, &credentials) == 0 && credentials) {
        for (auto* item = static_cast<http_credential_t*>(cupsArrayFirst(credentials)); item;
             item = static_cast<http_credential_t*>(cupsArrayNext(credentials))) {
            chain.emplace_back(static_cast<const char*>(item->data), item->datalen);
        }
    }
    httpFreeCredentials(credentials);
    return checkCertificate(chain, request.host, request.port, request.pinnedCertificates,
                            authorities);
}

/// What the password callback may give: the password once per send, and only on a
/// connection whose certificate is trusted.
struct PasswordOffer
{
    const std::string* password = nullptr;
    bool given = false;
    const SendRequest* request = nullptr;
    const std::optional<std::string>* authorities = nullptr;
    bool refusedCertificate = false;
};

/// The silence limit of one send. libcups waits one period at a time and then asks
/// giveUpWhenSilent; it also asks at once in some states, and when there is something to read
/// that gave no data yet (TLS records of the protocol itself, or the connection's end). So the
/// limit counts wall time across one run of asks that follow each other closely.
struct Silence
{
    using Clock = std::chrono::steady_clock;
    Clock::duration limit;
    Clock::duration period;
    Clock::time_point runStart{};
    Clock::time_point lastAsk{};
    bool inRun = false;
    int quickAsks = 0;
    bool silent = false;
    bool spinning = false;
};

int giveUpWhenSilent(http_t* http, void* data)
{
    auto& silence = *static_cast<Silence*>(data);
    const auto now = Silence::Clock::now();
    if (!silence.inRun || now - silence.lastAsk > silence.period * 3 / 2) {
        // Something came or went since the last ask: a new silence begins.
        silence.inRun = true;
        silence.runStart = now;
        silence.quickAsks = 0;
    } else if (now - silence.lastAsk < silence.period / 2 && ++silence.quickAsks > 1000) {
        // Asked again and again without a wait: libcups makes no progress.
        silence.spinning = true;
        return 0;
    }
    silence.lastAsk = now;
    pollfd connection{httpGetFd(http), POLLIN, 0};
    if (connection.fd >= 0 && ::poll(&connection, 1, 0) > 0) {
        return 1; // let libcups read it
    }
    if (now - silence.runStart >= silence.limit) {
        silence.silent = true;
        return 0;
    }
    return 1;
}

const char* offerPassword(const char* /*prompt*/, http_t* http, const char* /*method*/,
                          const char* /*resource*/, void* data)
{
    auto* offer = static_cast<PasswordOffer*>(data);
    // A second call means the server refused it: give nothing, so libcups stops asking.
    if (!offer || !offer->password || offer->given) {
        return nullptr;
    }
    if (offer->request->encrypted &&
        !checkConnection(http, *offer->request, *offer->authorities).trusted) {
        offer->refusedCertificate = true;
        return nullptr;
    }
    offer->given = true;
    return offer->password->c_str();
}

struct HttpClose
{
    void operator()(http_t* http) const
    {
        // The Authorization value holds the password in Base64; libcups frees it unwiped.
        if (char* authorization = httpGetAuthString(http)) {
            explicit_bzero(authorization, std::strlen(authorization));
        }
        httpClose(http);
    }
};
struct IppDelete
{
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Http = std::unique_ptr<http_t, HttpClose>;
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

bool authenticationRefused(ipp_status_t status)
{
    return status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
           status == IPP_STATUS_ERROR_NOT_AUTHORIZED ||
           status == IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED;
}

SendResult outcome(ipp_status_t status, http_t* http)
{
    SendResult result;
    result.message = cupsLastErrorString() ? cupsLastErrorString() : ippErrorString(status);
    result.ippStatus = status;
    if (status <= IPP_STATUS_OK_EVENTS_COMPLETE) {
        result.kind = SendResult::Kind::Accepted;
    } else if (authenticationRefused(status) ||
               (http && httpGetStatus(http) == HTTP_STATUS_UNAUTHORIZED)) {
        result.kind = SendResult::Kind::AuthRefused;
    } else if (status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS ||
               status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_BUSY) {
        result.kind = SendResult::Kind::Unreachable;
    } else if (status >= IPP_STATUS_ERROR_BAD_REQUEST && status < IPP_STATUS_ERROR_INTERNAL) {
        result.kind = SendResult::Kind::Rejected;
    } else {
        result.kind = SendResult::Kind::Failed;
    }
    return result;
}

} // namespace

SendResult IppPrintServer::send(const SendRequest& request)
{
    PasswordOffer offer{request.password, false, &request, &m_authorities, false};
    cupsSetPasswordCB2(offerPassword, &offer);
    cupsSetUser(request.login.c_str());
    // Whatever happens below, libcups keeps no pointer to this call's password.
    struct Reset
    {
        ~Reset() { cupsSetPasswordCB2(offerPassword, nullptr); }
    } reset;

    // Made unconnected, so the silence limit holds from the TLS handshake on.
    Http http(httpConnect2(
        request.host.c_str(), request.port, nullptr, AF_UNSPEC,
        request.encrypted ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1, 0, nullptr));
    Silence silence{request.silenceLimit, std::min<Silence::Clock::duration>(
                                              request.silenceLimit, std::chrono::seconds(1))};
    const bool& silent = silence.silent;
    const auto silenceResult = [&request]() {
        SendResult result;
        result.kind = SendResult::Kind::Unreachable;
        const auto ms = request.silenceLimit.count();
        result.message =
            "the server was silent for " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms");
        return result;
    };
    if (http) {
        httpSetTimeout(http.get(), std::chrono::duration<double>(silence.period).count(),
                       giveUpWhenSilent, &silence);
    }
    if (!http || httpReconnect2(http.get(), kConnectTimeoutMs, m_cancel) != 0) {
        if (silent) {
            return silenceResult();
        }
        SendResult result;
        result.kind = SendResult::Kind::Unreachable;
        result.ippStatus = cupsLastError();
        result.message = cupsLastErrorString() ? cupsLastErrorString() : "no connection";
        return result;
    }
    const auto untrusted = [&request](const CertificateVerdict& verdict) {
        SendResult result;
        result.kind = SendResult::Kind::Untrusted;
        result.message =
            verdict.reason.empty() ? "its certificate changed during the exchange" : verdict.reason;
        if (!verdict.fingerprint.empty()) {
            result.pin = pinEntry(request.host, request.port, verdict.fingerprint);
        }
        return result;
    };
    if (request.encrypted) {
        const CertificateVerdict verdict = checkConnection(http.get(), request, m_authorities);
        if (!verdict.trusted) {
            return untrusted(verdict);
        }
    }

    char uri[1024];
    httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), request.encrypted ? "ipps" : "ipp",
                    nullptr, request.host.c_str(), request.port, request.resource.c_str());

    // The printer's formats and web page; this also settles the credentials, before the
    // document is on its way.
    static const char* const kWanted[] = {"document-format-supported", "printer-more-info",
                                          "printer-is-accepting-jobs"};
    ipp_t* query = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 request.login.c_str());
    ippAddStrings(query, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    Ipp printer(cupsDoRequest(http.get(), query, request.resource.c_str()));
    if (silent) {
        return silenceResult();
    }
    // A connection made again inside libcups is checked before the document goes on it.
    if (request.encrypted) {
        const CertificateVerdict verdict = checkConnection(http.get(), request, m_authorities);
        if (!verdict.trusted || offer.refusedCertificate) {
            return untrusted(verdict);
        }
    }
    SendResult checked = outcome(cupsLastError(), http.get());
    if (checked.kind != SendResult::Kind::Accepted) {
        return checked;
    }
    std::string format = request.documentFormat;
    std::optional<std::string> moreInfo;
    if (printer) {
        if (ipp_attribute_t* formats =
                ippFindAttribute(printer.get(), "document-format-supported", IPP_TAG_MIMETYPE)) {
            if (!ippContainsString(formats, format.c_str())) {
                format = "application/octet-stream";
            }
        }
        if (ipp_attribute_t* info =
                ippFindAttribute(printer.get(), "printer-more-info", IPP_TAG_URI)) {
            if (const char* link = ippGetString(info, 0, nullptr)) {
                moreInfo = link;
            }
        }
        // A server that takes no jobs now passes the job to the next one.
        if (ipp_attribute_t* accepting =
                ippFindAttribute(printer.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
            accepting && !ippGetBoolean(accepting, 0)) {
            checked.kind = SendResult::Kind::Unreachable;
            checked.ippStatus = IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS;
            checked.message = "the print server is not accepting jobs";
            return checked;
        }
    }
    if (request.probeOnly) {
        return checked;
    }

    ipp_t* job = ippNewRequest(IPP_OP_PRINT_JOB);
    ippAddString(job, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(job, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 request.login.c_str());
    ippAddString(job, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                 request.jobName.c_str());
    ippAddString(job, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 format.c_str());
    if (request.copies > 1) {
        ippAddInteger(job, IPP_TAG_JOB, IPP_TAG_INTEGER, "copies", request.copies);
    }
    Ipp answer(
        cupsDoFileRequest(http.get(), job, request.resource.c_str(), request.documentPath.c_str()));
    if (silent) {
        return silenceResult();
    }
    SendResult result = outcome(cupsLastError(), http.get());
    result.moreInfo = std::move(moreInfo);
    return result;
}

} // namespace vorda::backend
