#include "IppPrintServer.h"

#include <cups/cups.h>

#include <memory>
#include <string>

namespace vorda::backend {

namespace {

constexpr int kConnectTimeoutMs = 30000;

/// What the password callback may give: the password once per send.
struct PasswordOffer
{
    const std::string* password = nullptr;
    bool given = false;
};

const char* offerPassword(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/,
                          const char* /*resource*/, void* data)
{
    auto* offer = static_cast<PasswordOffer*>(data);
    // A second call means the server refused it: give nothing, so libcups stops asking.
    if (!offer || !offer->password || offer->given) {
        return nullptr;
    }
    offer->given = true;
    return offer->password->c_str();
}

struct HttpClose
{
    void operator()(http_t* http) const { httpClose(http); }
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
    PasswordOffer offer{request.password, false};
    cupsSetPasswordCB2(offerPassword, &offer);
    cupsSetUser(request.login.c_str());
    // Whatever happens below, libcups keeps no pointer to this call's password.
    struct Reset
    {
        ~Reset() { cupsSetPasswordCB2(offerPassword, nullptr); }
    } reset;

    Http http(
        httpConnect2(request.host.c_str(), request.port, nullptr, AF_UNSPEC,
                     request.encrypted ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1,
                     kConnectTimeoutMs, m_cancel));
    if (!http) {
        SendResult result;
        result.kind = SendResult::Kind::Unreachable;
        result.ippStatus = cupsLastError();
        result.message = cupsLastErrorString() ? cupsLastErrorString() : "no connection";
        return result;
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
    SendResult result = outcome(cupsLastError(), http.get());
    result.moreInfo = std::move(moreInfo);
    return result;
}

} // namespace vorda::backend
