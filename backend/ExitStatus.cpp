#include "ExitStatus.h"

#include "PrintServerConnection.h"

#include "vorda/HeldJobs.h"

#include <cups/ipp.h>

namespace vorda::backend {

// The constants on the left are kept apart from the libcups header; if one differed from its
// libcups value, the build stops here instead of a comparison going wrong at run time.
static_assert(kIppNotFound == IPP_STATUS_ERROR_NOT_FOUND);
static_assert(kIppGone == IPP_STATUS_ERROR_GONE);
static_assert(kIppNotAcceptingJobs == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS);
static_assert(kIppBusy == IPP_STATUS_ERROR_BUSY);
static_assert(kIppJobPendingHeld == IPP_JSTATE_HELD);

namespace {

// Begins with a semicolon because it continues a sentence, and has no full stop because some
// callers add words after it. For job 42 it gives "; release it with lp -i 42 -H resume"; without
// an id the word JOB stands in its place.
std::string release(const Outcome& outcome)
{
    return "; release it with lp -i " + (outcome.jobId.empty() ? "JOB" : outcome.jobId) +
           " -H resume";
}

// The Info line does more than choose the message's prefix: for a Cancel ending, logPriority reads
// it to tell the user's own choice from a refusal.
Ending info(BackendStatus status, std::string message)
{
    return {status, Ending::Line::Info, std::move(message)};
}

/// A hold concerns one job: its reason goes to the job, never to the queue's message, which
/// other users see.
Ending held(std::string message)
{
    return {BackendStatus::Hold, Ending::Line::Warning, std::move(message)};
}

Ending error(BackendStatus status, std::string message)
{
    return {status, Ending::Line::Error, std::move(message)};
}

bool comesLater(int ippStatus)
{
    return ippStatus == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS || ippStatus == IPP_STATUS_ERROR_BUSY ||
           ippStatus == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE ||
           ippStatus == IPP_STATUS_ERROR_TEMPORARY;
}

/// The job-state-reasons keyword of an account status, or null.
const char* accountReason(int ippStatus)
{
    switch (ippStatus) {
    case IPP_STATUS_ERROR_CUPS_ACCOUNT_INFO_NEEDED:
        return "account-info-needed";
    case IPP_STATUS_ERROR_CUPS_ACCOUNT_CLOSED:
        return "account-closed";
    case IPP_STATUS_ERROR_CUPS_ACCOUNT_LIMIT_REACHED:
        return "account-limit-reached";
    case IPP_STATUS_ERROR_CUPS_ACCOUNT_AUTHORIZATION_FAILED:
        return "account-authorization-failed";
    default:
        return nullptr;
    }
}

Ending serverRefused(const Outcome& outcome)
{
    const int code = outcome.ippStatus;
    const std::string said = outcome.detail.empty()
                                 ? std::string(ippErrorString(static_cast<ipp_status_t>(code)))
                                 : outcome.detail;
    if (code == IPP_STATUS_ERROR_NOT_FOUND || code == IPP_STATUS_ERROR_GONE) {
        // As CUPS's ipp backend: jobs wait for the administrator instead of being lost.
        return error(BackendStatus::Stop, "The printer configuration is incorrect or the print "
                                          "server's queue no longer exists: " +
                                              said);
    }
    if (comesLater(code) || (code >= IPP_STATUS_ERROR_INTERNAL && code < 0x0600)) {
        // Held, never retried: cupsd aborts a job after a few retries.
        return held("Held: the print server cannot take the job now (" + said + ")" +
                    release(outcome));
    }
    if (const char* account = accountReason(code)) {
        // The user's account with the server: held, so the job waits until it is sorted out.
        Ending ending = held("Held: the print server refused the job for the account (" + said +
                             ")" + release(outcome));
        ending.jobState = account;
        return ending;
    }
    if (code == IPP_STATUS_ERROR_NOT_AUTHENTICATED || code == IPP_STATUS_ERROR_NOT_AUTHORIZED ||
        code == IPP_STATUS_ERROR_FORBIDDEN) {
        return held("Held: the print server refused the credentials (" + said + ")" +
                    release(outcome));
    }
    // The job itself is refused (its format, its size, an attribute): another try is the same.
    return error(BackendStatus::Cancel, "The print server refused the job: " + said);
}

} // namespace

Ending endingFor(const Outcome& outcome)
{
    if (outcome.stopRequested && outcome.what != Happening::Sent) {
        // CUPS cancelled the job or stopped the queue: it has decided already.
        return {BackendStatus::Ok, Ending::Line::None, {}};
    }
    switch (outcome.what) {
    case Happening::Sent:
        return info(BackendStatus::Ok, "Sent to the print server as " + outcome.detail);
    case Happening::BadDeviceURI:
        return error(BackendStatus::Stop,
                     "The printer configuration is incorrect: bad device URI: " + outcome.detail);
    case Happening::BadConfiguration:
        return error(BackendStatus::Stop,
                     "The printer configuration is incorrect: " + outcome.detail);
    case Happening::CannotReadJob:
        return error(BackendStatus::Failed, outcome.detail);
    case Happening::CancelledByUser:
        return info(BackendStatus::Cancel, "Cancelled by " + outcome.detail);
    case Happening::AgentNotRunning:
    case Happening::AgentEnded:
        // Exactly the line the user's agent looks for when it starts, to release the job.
        return held(heldForAgentMessage({outcome.what == Happening::AgentNotRunning
                                             ? HeldForAgent::Why::NotRunning
                                             : HeldForAgent::Why::EndedBeforeAnswer,
                                         outcome.detail, outcome.jobId}));
    case Happening::UserNotAuthenticated:
        return held("Held, nothing sent: " + outcome.detail);
    case Happening::AgentUnavailable:
        return held("Held: " + outcome.detail + release(outcome) +
                    " once the Vorda agent is running");
    case Happening::NoAnswer:
        // The agent runs: the user has only to be asked again.
        return held("Held: " + outcome.detail + release(outcome) + " to be asked again");
    case Happening::AgentAnswerInvalid:
        return held("Held: " + outcome.detail + release(outcome));
    case Happening::CredentialsRefused:
        return held("Held: the print server refused the credentials of " + outcome.detail +
                    release(outcome) + " to be asked again");
    case Happening::NoServerReached:
        // Held, never retried: cupsd aborts a job after a few retries.
        if (outcome.ippStatus == IPP_STATUS_ERROR_BUSY ||
            outcome.ippStatus == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS) {
            // It answered, busy: it is there. (libcups says "service unavailable" when no
            // connection comes about.)
            return held("Held: the print server did not take the job (" + outcome.detail + ")" +
                        release(outcome));
        }
        return held("Held: no print server could be reached (" + outcome.detail + ")" +
                    release(outcome));
    case Happening::NoServerInClass:
        return info(BackendStatus::Failed, "No print server can be reached (" + outcome.detail +
                                               "); queuing on the next printer in the class");
    case Happening::ServerRefused:
        return serverRefused(outcome);
    case Happening::UntrustedCertificate:
        return held("Held, nothing sent: " + outcome.detail + release(outcome));
    case Happening::CertificateChanged:
        // What went before the change went to the first certificate's holder: no "nothing
        // sent", and no pin for a certificate that may be an attacker's.
        return held("Held: the print server's certificate changed during the job (" +
                    outcome.detail + ")" + release(outcome));
    case Happening::MayBeStored:
        return held("Held: the job may already be at " + outcome.detail +
                    "; see there whether it printed before you release it" + release(outcome));
    case Happening::NoServerAfterAnswer:
        // A later try by CUPS would ask the user again for an answer already given.
        return held("Held: no print server took the job after the answer (" + outcome.detail + ")" +
                    release(outcome));
    case Happening::NoKerberosTicket:
        // Without a ticket the password would go to the server instead: the user logs in again.
        return held("Held: no Kerberos ticket: " + outcome.detail +
                    "; after kinit, release it with lp -i " +
                    (outcome.jobId.empty() ? "JOB" : outcome.jobId) + " -H resume");
    }
    return error(BackendStatus::Failed, "Unknown outcome");
}

std::optional<SystemLog::Priority> logPriority(const Ending& ending)
{
    switch (ending.status) {
    case BackendStatus::Ok:
        return std::nullopt;
    case BackendStatus::Hold:
    case BackendStatus::Retry:
        return SystemLog::Priority::Warning;
    case BackendStatus::Failed:
        // The next printer of a class takes it.
        if (ending.line == Ending::Line::Info) {
            return SystemLog::Priority::Info;
        }
        return SystemLog::Priority::Error;
    case BackendStatus::Cancel:
        // The user's own Cancel is no failure.
        if (ending.line != Ending::Line::Error) {
            return SystemLog::Priority::Info;
        }
        return SystemLog::Priority::Error;
    case BackendStatus::AuthRequired:
    case BackendStatus::Stop:
        return SystemLog::Priority::Error;
    }
    return SystemLog::Priority::Error;
}

BackendStatus report(const Outcome& outcome, StatusChannel& status, SystemLog* log,
                     std::string_view who)
{
    const Ending ending = endingFor(outcome);
    if (ending.line == Ending::Line::Info) {
        status.info(ending.message);
    } else if (ending.line == Ending::Line::Warning) {
        status.warning(ending.message);
    } else if (ending.line == Ending::Line::Error) {
        status.error(ending.message);
    }
    if (!ending.jobState.empty()) {
        status.jobState(ending.jobState);
    }
    status.debug(std::string("Ends with ") + statusName(ending.status) +
                 (outcome.stopRequested ? " (CUPS asked the backend to stop)" : ""));
    const auto priority = logPriority(ending);
    if (log && priority && !ending.message.empty()) {
        log->writeAt(*priority, std::string(who.empty() ? "Job" : who) + ": " + ending.message);
    }
    return ending.status;
}

// The result points to a string literal: it stays valid for the whole run and must not be freed.
const char* statusName(BackendStatus status)
{
    switch (status) {
    case BackendStatus::Ok:
        return "CUPS_BACKEND_OK";
    case BackendStatus::Failed:
        return "CUPS_BACKEND_FAILED";
    case BackendStatus::AuthRequired:
        return "CUPS_BACKEND_AUTH_REQUIRED";
    case BackendStatus::Hold:
        return "CUPS_BACKEND_HOLD";
    case BackendStatus::Stop:
        return "CUPS_BACKEND_STOP";
    case BackendStatus::Cancel:
        return "CUPS_BACKEND_CANCEL";
    case BackendStatus::Retry:
        return "CUPS_BACKEND_RETRY";
    }
    // Returned for a value outside the enumeration, so report can append the result to its debug
    // line without a null check.
    return "?";
}

} // namespace vorda::backend
