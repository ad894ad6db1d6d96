#include "IppPrintServer.h"

#include "CertificateCheck.h"
#include "JobOptions.h"
#include "TlsGate.h"

#include <cups/cups.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

namespace vorda::backend {

namespace {

constexpr int kConnectTimeoutMs = 30000;

/// libcups asks for a password on a 401: it gets none, so it never holds one, and the 401 comes
/// back to send(), which sets the Basic value itself.
const char* giveNoPassword(const char*, http_t*, const char*, const char*, void*)
{
    return nullptr;
}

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
    /// The end of the current exchange, however busy the server keeps it.
    Clock::time_point deadline = Clock::time_point::max();
    bool overdue = false;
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
    if (now >= silence.deadline) {
        silence.overdue = true;
        return 0;
    }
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

/// A connection whose Authorization value (the password in Base64) is overwritten before
/// libcups frees it, where libcups keeps it in the connection itself (credentials up to about
/// 180 bytes; longer ones it allocates, and frees unwiped when it replaces them).
class Connection
{
public:
    explicit Connection(http_t* http) : m_http(http) {}
    ~Connection()
    {
        if (!m_http) {
            return;
        }
        if (char* authorization = httpGetAuthString(m_http)) {
            explicit_bzero(authorization, std::strlen(authorization));
        }
        // libcups clears its Authorization value and header field by their first byte only:
        // values as long as their buffers (HTTP_MAX_VALUE) overwrite them whole.
        const std::string field(HTTP_MAX_VALUE - 1, '-');
        httpSetField(m_http, HTTP_FIELD_AUTHORIZATION, field.c_str());
        const std::string value(HTTP_MAX_VALUE - sizeof("Basic "), '-');
        httpSetAuthString(m_http, "Basic", value.c_str());
        httpClose(m_http);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    http_t* get() const { return m_http; }
    explicit operator bool() const { return m_http != nullptr; }

    /// Sends HTTP Basic credentials with the requests from now on.
    void authorize(const std::string& login, const std::string& password)
    {
        std::string pair;
        pair.reserve(login.size() + 1 + password.size());
        pair += login;
        pair += ':';
        pair += password;
        std::vector<char> encoded(4 * (pair.size() / 3 + 1) + 1);
        httpEncode64_2(encoded.data(), static_cast<int>(encoded.size()), pair.data(),
                       static_cast<int>(pair.size()));
        httpSetAuthString(m_http, "Basic", encoded.data());
        explicit_bzero(encoded.data(), encoded.size());
        explicit_bzero(pair.data(), pair.size());
    }

private:
    http_t* m_http;
};
struct IppDelete
{
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

bool authenticationRefused(ipp_status_t status)
{
    // Forbidden too: the login is not allowed there, another may be.
    return status == IPP_STATUS_ERROR_NOT_AUTHENTICATED ||
           status == IPP_STATUS_ERROR_NOT_AUTHORIZED || status == IPP_STATUS_ERROR_FORBIDDEN ||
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
               status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE || status == IPP_STATUS_ERROR_BUSY ||
               status == IPP_STATUS_ERROR_NOT_POSSIBLE) {
        // "not possible" too: a server says so while it cannot take jobs for a while.
        result.kind = SendResult::Kind::Unreachable;
    } else if (status >= IPP_STATUS_ERROR_BAD_REQUEST && status < IPP_STATUS_ERROR_INTERNAL) {
        result.kind = SendResult::Kind::Rejected;
    } else {
        result.kind = SendResult::Kind::Failed;
    }
    return result;
}

/// The request's first attributes, as every request for a job carries them.
ipp_t* jobRequest(ipp_op_t operation, const char* uri, const SendRequest& request)
{
    ipp_t* ipp = ippNewRequest(operation);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 request.login.c_str());
    return ipp;
}

/// Whether the server makes a job first and takes its document after (Create-Job and
/// Send-Document).
bool createsJobs(ipp_t* printer)
{
    ipp_attribute_t* operations = ippFindAttribute(printer, "operations-supported", IPP_TAG_ENUM);
    bool create = false;
    bool send = false;
    for (int i = 0; operations && i < ippGetCount(operations); ++i) {
        create = create || ippGetInteger(operations, i) == IPP_OP_CREATE_JOB;
        send = send || ippGetInteger(operations, i) == IPP_OP_SEND_DOCUMENT;
    }
    return create && send;
}

/// The job's state and reasons in an answer about it.
void readJob(ipp_t* answer, SendResult& result)
{
    if (ipp_attribute_t* state = ippFindAttribute(answer, "job-state", IPP_TAG_ENUM)) {
        result.jobState = ippGetInteger(state, 0);
    }
    result.jobStateReasons.clear();
    if (ipp_attribute_t* reasons = ippFindAttribute(answer, "job-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0; i < ippGetCount(reasons); ++i) {
            if (const char* reason = ippGetString(reasons, i, nullptr)) {
                result.jobStateReasons.emplace_back(reason);
            }
        }
    }
    if (ipp_attribute_t* id = ippFindAttribute(answer, "job-id", IPP_TAG_INTEGER);
        id && result.remoteJobId == 0) {
        result.remoteJobId = ippGetInteger(id, 0);
    }
}

/// A fresh connection for the questions after an unclear end, with a fresh silence limit.
bool reconnect(http_t* http, Silence& silence, int* cancel)
{
    silence.silent = false;
    silence.spinning = false;
    silence.inRun = false;
    silence.overdue = false;
    return httpReconnect2(http, kConnectTimeoutMs, cancel) == 0 && !silence.silent;
}

bool cancelJob(http_t* http, const char* uri, const SendRequest& request, int jobId)
{
    ipp_t* cancel = jobRequest(IPP_OP_CANCEL_JOB, uri, request);
    ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    Ipp answer(cupsDoRequest(http, cancel, request.resource.c_str()));
    return cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE;
}

enum class Held
{
    Yes,
    No,
    Unknown,
};

/// Asks the server whether it holds the whole job; one that holds an unfinished part of it is
/// asked to cancel it, and then holds none.
Held holdsJob(http_t* http, const char* uri, const SendRequest& request, int jobId,
              const Silence& silence, SendResult& result)
{
    static const char* const kWanted[] = {"job-state", "job-state-reasons"};
    ipp_t* query = jobRequest(IPP_OP_GET_JOB_ATTRIBUTES, uri, request);
    ippAddInteger(query, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
    ippAddStrings(query, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kWanted)), nullptr, kWanted);
    Ipp answer(cupsDoRequest(http, query, request.resource.c_str()));
    if (silence.silent || silence.overdue) {
        return Held::Unknown;
    }
    const ipp_status_t status = cupsLastError();
    if (status == IPP_STATUS_ERROR_NOT_FOUND && answer) {
        return Held::No;
    }
    if (status > IPP_STATUS_OK_EVENTS_COMPLETE || !answer) {
        return Held::Unknown;
    }
    readJob(answer.get(), result);
    if (result.jobState == IPP_JSTATE_CANCELED || result.jobState == IPP_JSTATE_ABORTED) {
        return Held::No;
    }
    const bool incomplete = std::find(result.jobStateReasons.begin(), result.jobStateReasons.end(),
                                      "job-incoming") != result.jobStateReasons.end();
    if (result.jobState == 0) {
        return Held::Unknown;
    }
    if (!incomplete) {
        return Held::Yes;
    }
    return cancelJob(http, uri, request, jobId) && !silence.silent && !silence.overdue
               ? Held::No
               : Held::Unknown;
}

/// The server's "*-supported" attributes as text, as jobOptionsFor reads them.
ServerSupport supportOf(ipp_t* printer)
{
    ServerSupport support;
    for (const char* name : supportedAttributeNames()) {
        ipp_attribute_t* attribute = ippFindAttribute(printer, name, IPP_TAG_ZERO);
        if (!attribute) {
            continue;
        }
        std::vector<std::string>& values = support[name];
        for (int i = 0; i < ippGetCount(attribute); ++i) {
            switch (ippGetValueTag(attribute)) {
            case IPP_TAG_INTEGER:
            case IPP_TAG_ENUM:
                values.push_back(std::to_string(ippGetInteger(attribute, i)));
                break;
            case IPP_TAG_RANGE: {
                int upper = 0;
                const int lower = ippGetRange(attribute, i, &upper);
                values.push_back(std::to_string(lower) + "-" + std::to_string(upper));
                break;
            }
            case IPP_TAG_BOOLEAN:
                values.emplace_back(ippGetBoolean(attribute, i) ? "true" : "false");
                break;
            default:
                if (const char* text = ippGetString(attribute, i, nullptr)) {
                    values.emplace_back(text);
                }
            }
        }
    }
    return support;
}

void addJobAttributes(ipp_t* job, const std::vector<JobAttribute>& attributes)
{
    for (const JobAttribute& attribute : attributes) {
        const char* name = attribute.name.c_str();
        const int count = static_cast<int>(attribute.values.size());
        switch (attribute.type) {
        case JobAttribute::Type::Keyword: {
            std::vector<const char*> values;
            for (const std::string& value : attribute.values) {
                values.push_back(value.c_str());
            }
            ippAddStrings(job, IPP_TAG_JOB, IPP_TAG_KEYWORD, name, count, nullptr, values.data());
            break;
        }
        case JobAttribute::Type::Integer:
        case JobAttribute::Type::Enum: {
            std::vector<int> values;
            for (const std::string& value : attribute.values) {
                values.push_back(std::stoi(value));
            }
            ippAddIntegers(job, IPP_TAG_JOB,
                           attribute.type == JobAttribute::Type::Enum ? IPP_TAG_ENUM
                                                                      : IPP_TAG_INTEGER,
                           name, count, values.data());
            break;
        }
        case JobAttribute::Type::Range: {
            std::vector<int> lower, upper;
            for (const std::string& value : attribute.values) {
                const auto dash = value.find('-');
                lower.push_back(std::stoi(value.substr(0, dash)));
                upper.push_back(std::stoi(value.substr(dash + 1)));
            }
            ippAddRanges(job, IPP_TAG_JOB, name, count, lower.data(), upper.data());
            break;
        }
        }
    }
}

} // namespace

SendResult IppPrintServer::send(const SendRequest& request)
{
    cupsSetPasswordCB2(giveNoPassword, nullptr);
    cupsSetUser(request.login.c_str());
    // Every TLS session from here on, libcups's own reconnects included, is checked before
    // anything is written on it.
    TlsGate gate(request.host, request.port, request.pinnedCertificates, m_authorities,
                 m_firstCertificates);

    // Made unconnected, so the silence limit holds from the TLS handshake on.
    Connection http(httpConnect2(
        request.host.c_str(), request.port, nullptr, AF_UNSPEC,
        request.encrypted ? HTTP_ENCRYPTION_ALWAYS : HTTP_ENCRYPTION_IF_REQUESTED, 1, 0, nullptr));
    Silence silence{request.silenceLimit, std::min<Silence::Clock::duration>(
                                              request.silenceLimit, std::chrono::seconds(1))};
    const auto startExchange = [&]() {
        silence.deadline = Silence::Clock::now() + request.exchangeLimit;
        gate.startExchange(request.exchangeLimit);
    };
    const auto seconds = [](std::chrono::milliseconds limit) {
        const auto ms = limit.count();
        return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    };
    // Why the last exchange ended early, if it did: a certificate the gate refused, silence,
    // or the exchange's deadline.
    const auto brokenOff = [&]() -> std::optional<SendResult> {
        SendResult result;
        if (const auto refused = gate.refusal()) {
            result.kind = SendResult::Kind::Untrusted;
            if (refused->kind == TlsRefusal::Kind::Changed) {
                result.certificateChanged = true;
                result.message =
                    "the first connection showed " + refused->firstFingerprint + ", a later one " +
                    (refused->verdict.fingerprint.empty() ? std::string("no certificate")
                                                          : refused->verdict.fingerprint) +
                    "; nothing was sent on that one";
            } else {
                result.message = refused->verdict.reason;
                // The first connection showed this certificate: the administrator may pin it.
                if (!refused->verdict.fingerprint.empty()) {
                    result.pin = pinEntry(request.host, request.port, refused->verdict.fingerprint);
                }
            }
            return result;
        }
        if (silence.silent) {
            result.kind = SendResult::Kind::Unreachable;
            result.message = "the server was silent for " + seconds(request.silenceLimit);
            return result;
        }
        if (silence.overdue || gate.cutOff()) {
            result.kind = SendResult::Kind::Unreachable;
            result.message =
                "the server took longer than " + seconds(request.exchangeLimit) + " to answer";
            return result;
        }
        return std::nullopt;
    };
    if (http) {
        httpSetTimeout(http.get(), std::chrono::duration<double>(silence.period).count(),
                       giveUpWhenSilent, &silence);
    }
    startExchange();
    if (!http || httpReconnect2(http.get(), kConnectTimeoutMs, m_cancel) != 0) {
        if (auto early = brokenOff()) {
            return *early;
        }
        SendResult result;
        result.kind = SendResult::Kind::Unreachable;
        result.ippStatus = cupsLastError();
        result.message = cupsLastErrorString() ? cupsLastErrorString() : "no connection";
        return result;
    }

    char uri[1024];
    httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof(uri), request.encrypted ? "ipps" : "ipp",
                    nullptr, request.host.c_str(), request.port, request.resource.c_str());

    // One request; when the server answers 401 and there is a password, once more with it.
    bool authorized = false;
    const auto exchange = [&](const auto& makeRequest, const char* file) -> Ipp {
        for (;;) {
            startExchange();
            ipp_t* ipp = makeRequest();
            Ipp answer(file ? cupsDoFileRequest(http.get(), ipp, request.resource.c_str(), file)
                            : cupsDoRequest(http.get(), ipp, request.resource.c_str()));
            const http_status_t status = httpGetStatus(http.get());
            const bool wantsLogin = status == HTTP_STATUS_UNAUTHORIZED ||
                                    status == HTTP_STATUS_CUPS_AUTHORIZATION_CANCELED;
            if (!wantsLogin || authorized || !request.password || brokenOff()) {
                return answer;
            }
            authorized = true;
            http.authorize(request.login, *request.password);
        }
    };

    // The printer's formats and web page; this also settles the credentials, before the
    // document is on its way.
    std::vector<const char*> wanted = {"document-format-supported", "printer-more-info",
                                       "printer-is-accepting-jobs", "operations-supported"};
    wanted.insert(wanted.end(), supportedAttributeNames().begin(), supportedAttributeNames().end());
    const auto query = [&]() {
        ipp_t* ipp = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
        ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     request.login.c_str());
        ippAddStrings(ipp, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      static_cast<int>(wanted.size()), nullptr, wanted.data());
        return ipp;
    };
    Ipp printer = exchange(query, nullptr);
    if (auto early = brokenOff()) {
        return *early;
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

    if (request.connected) {
        request.connected();
    }

    const bool createJob = printer && createsJobs(printer.get());
    const JobOptions options = jobOptionsFor(request.copies, request.options,
                                             printer ? supportOf(printer.get()) : ServerSupport{});
    const auto sendOnce = [&]() -> SendResult {
        int jobId = 0;
        if (createJob) {
            // The job gets its id before any of the document goes: after an unclear end the
            // server can be asked about exactly this job.
            const auto create = [&]() {
                ipp_t* job = jobRequest(IPP_OP_CREATE_JOB, uri, request);
                ippAddString(job, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                             request.jobName.c_str());
                addJobAttributes(job, options.attributes);
                return job;
            };
            Ipp created = exchange(create, nullptr);
            if (auto early = brokenOff()) {
                return *early;
            }
            SendResult refused = outcome(cupsLastError(), http.get());
            if (refused.kind != SendResult::Kind::Accepted) {
                return refused;
            }
            if (ipp_attribute_t* id =
                    created ? ippFindAttribute(created.get(), "job-id", IPP_TAG_INTEGER)
                            : nullptr) {
                jobId = ippGetInteger(id, 0);
            }
            if (jobId <= 0) {
                SendResult failed;
                failed.kind = SendResult::Kind::Failed;
                failed.message = "the print server gave the new job no job-id";
                return failed;
            }
        }
        const auto document = [&]() {
            ipp_t* job =
                jobRequest(createJob ? IPP_OP_SEND_DOCUMENT : IPP_OP_PRINT_JOB, uri, request);
            if (createJob) {
                ippAddInteger(job, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
            } else {
                ippAddString(job, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                             request.jobName.c_str());
            }
            ippAddString(job, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                         format.c_str());
            if (createJob) {
                ippAddBoolean(job, IPP_TAG_OPERATION, "last-document", 1);
            } else {
                addJobAttributes(job, options.attributes);
            }
            return job;
        };
        Ipp answer = exchange(document, request.documentPath.c_str());
        const ipp_status_t status = cupsLastError();
        const std::string said = cupsLastErrorString() ? cupsLastErrorString() : "";
        const std::optional<SendResult> early = brokenOff();
        if (early && early->kind == SendResult::Kind::Untrusted) {
            // The gate refused a connection: nothing went on it, and no other is trusted.
            return *early;
        }
        // Silent, or past the exchange's limit: what the server did with the document is open.
        const bool silent = early.has_value();
        SendResult result = silent ? *early : outcome(status, http.get());
        result.moreInfo = moreInfo;
        result.remoteJobId = jobId;
        if (answer && !silent) {
            readJob(answer.get(), result);
        }
        // A clear answer: the server said what became of the document, or refused the request
        // (an HTTP refusal such as 401 comes without an IPP answer). libcups's own failures
        // are server errors.
        const bool refusedRequest =
            (status >= IPP_STATUS_ERROR_BAD_REQUEST && status < IPP_STATUS_ERROR_INTERNAL) ||
            status == IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED;
        const bool clear =
            !silent && ((answer && status < IPP_STATUS_ERROR_INTERNAL) || refusedRequest);
        if (clear) {
            if (result.kind != SendResult::Kind::Accepted && jobId > 0) {
                // The job it made stays empty: it goes, so that nothing of it is left there.
                startExchange();
                cancelJob(http.get(), uri, request, jobId);
            }
            return result;
        }
        const std::string why = silent ? result.message : (said.empty() ? "no answer" : said);
        if (jobId > 0) {
            // A new connection, through the same gate, to ask about exactly this job.
            startExchange();
            const bool asked = reconnect(http.get(), silence, m_cancel) && !gate.refusal();
            switch (asked ? holdsJob(http.get(), uri, request, jobId, silence, result)
                          : Held::Unknown) {
            case Held::Yes:
                result.kind = SendResult::Kind::Accepted;
                result.ippStatus = IPP_STATUS_OK;
                result.message = "stored as job " + std::to_string(jobId) +
                                 " though its answer to the document was lost (" + why + ")";
                return result;
            case Held::No:
                result.kind = SendResult::Kind::Failed;
                result.message = "the upload broke off (" + why +
                                 "), and the server holds no part of job " + std::to_string(jobId);
                return result;
            case Held::Unknown:
                break;
            }
        }
        result.kind = SendResult::Kind::Unclear;
        result.message =
            "the document went to the print server and no answer came (" + why + ")" +
            (jobId > 0 ? "; it may hold it as job " + std::to_string(jobId) : std::string());
        return result;
    };
    SendResult result;
    for (int copy = 1; copy <= options.repeat; ++copy) {
        result = sendOnce();
        if (result.kind != SendResult::Kind::Accepted && copy > 1) {
            // Copies are stored there already: sent elsewhere, the job would print again.
            result.kind = SendResult::Kind::Unclear;
            result.message = std::to_string(copy - 1) + " of " + std::to_string(options.repeat) +
                             " copies are stored there; then: " + result.message;
        }
        if (result.kind != SendResult::Kind::Accepted) {
            break;
        }
    }
    result.notes = options.leftOut;
    return result;
}

} // namespace vorda::backend
