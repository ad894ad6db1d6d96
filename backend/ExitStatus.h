#pragma once

#include "StatusChannel.h"

#include "vorda/SystemLog.h"

#include <optional>
#include <string>
#include <string_view>

namespace vorda::backend {

/// The CUPS backend exit statuses (backend(7)); main checks them against <cups/backend.h>.
enum class BackendStatus
{
    Ok = 0,
    Failed = 1,
    AuthRequired = 2,
    Hold = 3,
    Stop = 4,
    Cancel = 5,
    Retry = 6,
};

/// What became of the job in this run of the backend.
enum class Happening
{
    Sent,                 ///< a print server accepted the job; detail: the login
    BadDeviceURI,         ///< the queue's device URI cannot be read; detail: why
    BadConfiguration,     ///< the settings cannot work; detail: why
    CannotReadJob,        ///< the document could not be kept for sending; detail: why
    CancelledByUser,      ///< the user chose Cancel in the credential window; detail: the user
    AgentNotRunning,      ///< nothing listens at the user's socket; detail: the user
    AgentEnded,           ///< the agent ended before the user decided; detail: the user
    UserNotAuthenticated, ///< CUPS did not authenticate the job's user; detail: why, what to set
    AgentUnavailable,     ///< no agent, not the user's socket, the exchange failed; detail: why
    NoAnswer,             ///< the agent took the request and no answer came in time; detail: why
    AgentAnswerInvalid,   ///< the agent answered for another job or in an unknown way
    CredentialsRefused,   ///< the server refused the credentials, asked for as often as allowed
    NoServerReached,      ///< no server could be reached or took jobs; detail: the last reason
    NoServerInClass,      ///< as NoServerReached, for a job sent to a printer class
    ServerRefused,        ///< a server answered the job with the error in ippStatus
    NoServerAfterAnswer,  ///< the user answered, and no server took the job in the time allowed
    UntrustedCertificate, ///< a server's TLS certificate is not trusted; nothing was sent to it
    CertificateChanged,   ///< a later connection showed another certificate than the first one
    MayBeStored,      ///< the document went to a server that gave no clear answer; detail: where
    NoKerberosTicket, ///< the agent handed no Kerberos ticket; detail: why
};

struct Outcome
{
    Happening what = Happening::Sent;
    /// The print server's IPP status code (ipp_status_t), 0 when none applies.
    int ippStatus = 0;
    /// CUPS asked the backend to stop (SIGTERM: the job was cancelled or the queue stopped).
    bool stopRequested = false;
    /// For the message; never holds a password.
    std::string detail;
    /// The CUPS job id, for the hint how to release a held job.
    std::string jobId;
};

/// How the backend ends and what the queue shows.
struct Ending
{
    enum class Line
    {
        None,    ///< nothing to say
        Info,    ///< INFO: the job's and printer's message while the backend runs
        Warning, ///< WARNING: stays the job's message; the printer's is cleared at the end
        Error,   ///< ERROR: also stays the printer's message, and goes to CUPS's error log
    };
    BackendStatus status = BackendStatus::Ok;
    Line line = Line::None;
    std::string message;
    /// The job-state-reasons keyword CUPS sets on the job for it; empty: none.
    std::string jobState = {};
};

/// The one place that decides what an outcome means to the job and the queue. It never
/// answers AUTH_REQUIRED: cupsd would then set the queue's auth-info-required by itself, a
/// queue setting the administrator did not make; refused credentials hold the job instead,
/// and releasing it asks the user again.
Ending endingFor(const Outcome& outcome);

/// Writes the ending's line and a DEBUG line with the status to `status`, and the ending's
/// message to `log` (when given) as "`who`: message" at the priority of the ending: error
/// for a failed, cancelled or stopped job, warning for a held or retried one; returns the
/// status.
BackendStatus report(const Outcome& outcome, StatusChannel& status, SystemLog* log = nullptr,
                     std::string_view who = {});

/// The system log's priority of an ending's message; nullopt: the run's own lines say it.
std::optional<SystemLog::Priority> logPriority(const Ending& ending);

/// The status's name in backend(7), for DEBUG lines: "CUPS_BACKEND_HOLD".
const char* statusName(BackendStatus status);

} // namespace vorda::backend
