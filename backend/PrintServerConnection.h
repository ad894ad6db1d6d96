#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vorda::backend {

/// IPP status codes the release decides on (ipp_status_t, kept here without libcups).
constexpr int kIppNotFound = 0x0406;
constexpr int kIppGone = 0x0407;
constexpr int kIppNotAcceptingJobs = 0x0506;
constexpr int kIppBusy = 0x0507;
/// An exchange may last this many silence limits at most.
constexpr int kExchangeLimitPerSilenceLimit = 10;
/// job-state pending-held (ipp_jstate_t).
constexpr int kIppJobPendingHeld = 4;

/// One document for one print server.
struct SendRequest
{
    std::string host;
    std::int32_t port = 631;
    std::string resource;  ///< "/ipp/print"
    bool encrypted = true; ///< ipps:// (TLS) or ipp://
    std::string login;     ///< requesting-user-name, and the HTTP Basic user
    /// Only ask whether the server is there and takes jobs (Get-Printer-Attributes); nothing
    /// of the job is sent. Accepted or AuthRefused then mean "it answered".
    bool probeOnly = false;
    /// Given to the server only when it asks for credentials. Absent: none to give.
    const std::string* password = nullptr;
    std::string documentPath;
    std::string documentFormat = "application/octet-stream";
    std::string jobName;
    int copies = 1;
    /// The job's options as CUPS gave them (argv[5]); each goes out as the job template
    /// attribute it names where the server supports it.
    std::vector<std::pair<std::string, std::string>> options{};
    /// Called once the server answered and the job is about to go; may be empty.
    std::function<void()> connected{};
    /// How long the server may stay silent in one exchange before it counts as unreachable.
    std::chrono::milliseconds silenceLimit{std::chrono::seconds(60)};
    /// How long one exchange (a request, the document with it, and its answer) may last at
    /// most, however busy the server keeps it.
    std::chrono::milliseconds exchangeLimit{silenceLimit * kExchangeLimitPerSilenceLimit};
    /// "HOST:PORT=SHA256" entries the administrator trusts besides the system's authorities.
    std::vector<std::string> pinnedCertificates;
};

struct SendResult
{
    enum class Kind
    {
        Accepted,    ///< the server took the job
        Unreachable, ///< no connection, or the server takes no jobs now: try another
        AuthRefused, ///< the server wants other credentials
        Rejected,    ///< the server refused the job itself; another try will not help
        Failed,      ///< the transfer broke off or the server failed; a later try may work
        Untrusted,   ///< the server's certificate is not trusted; nothing was sent to it
        /// The document went to the server and no clear answer came, nor could the server say
        /// whether it holds the job: sending it elsewhere could print it twice.
        Unclear,
    };
    Kind kind = Kind::Failed;
    /// What happened, for the job's status (never holds a password).
    std::string message;
    /// The printer's web page (printer-more-info), when the server names one.
    std::optional<std::string> moreInfo;
    /// The server's IPP status code (ipp_status_t), or libcups's for a failed exchange.
    int ippStatus = 0;
    /// The job's job-state (ipp_jstate_t) and job-state-reasons in the server's answer to the
    /// job; 0 and none when it named none.
    int jobState = 0;
    std::vector<std::string> jobStateReasons = {};
    /// For Untrusted: the entry that pins the server's certificate (HOST:PORT=SHA256).
    std::string pin{};
    /// For Untrusted: the certificate differed from the one the first connection showed.
    bool certificateChanged = false;
    /// The server's job-id for the job, 0 when it gave none.
    int remoteJobId = 0;
    /// Which of the job's options were left out and why, for DEBUG lines.
    std::vector<std::string> notes{};
};

/// Sends documents to IPP print servers.
class PrintServerConnection
{
public:
    virtual ~PrintServerConnection() = default;
    virtual SendResult send(const SendRequest& request) = 0;
};

} // namespace vorda::backend
