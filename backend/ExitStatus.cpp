#include "ExitStatus.h"

#include "PrintServerConnection.h"

#include "vorda/HeldJobs.h"

#include <cups/ipp.h>

namespace vorda::backend {

static_assert(kIppNotFound == IPP_STATUS_ERROR_NOT_FOUND);
static_assert(kIppGone == IPP_STATUS_ERROR_GONE);
static_assert(kIppNotAcceptingJobs == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS);
static_assert(kIppBusy == IPP_STATUS_ERROR_BUSY);
static_assert(kIppJobPendingHeld == IPP_JSTATE_HELD);

namespace {

std::string release(const Outcome& outcome)
{
    return "; release it with lp -i " + (outcome.jobId.empty() ? "JOB" : outcome.jobId) +
           " -H resume";
}

Ending info(BackendStatus status, std::string message)
{
    return {status, Ending::Line::Info, std::move(message)};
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
        // ERROR, not INFO: CUPS clears an INFO message when the backend ends.
        return error(BackendStatus::Retry,
                     "The print server cannot take the job now (" + said + "); trying again later");
    }
    if (code == IPP_STATUS_ERROR_NOT_AUTHENTICATED || code == IPP_STATUS_ERROR_NOT_AUTHORIZED ||
        code == IPP_STATUS_ERROR_FORBIDDEN) {
        return error(BackendStatus::Hold, "Held: the print server refused the credentials (" +
                                              said + ")" + release(outcome));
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
        // The words the user's agent looks for when it starts, to release the job itself.
        return error(BackendStatus::Hold,
                     "Held: " + outcome.detail + "; " + std::string(kReleasedWhenAgentStarts) +
                         " (or: lp -i " + (outcome.jobId.empty() ? "JOB" : outcome.jobId) +
                         " -H resume)");
    case Happening::AgentUnavailable:
        return error(BackendStatus::Hold, "Held: " + outcome.detail + release(outcome) +
                                              " once the Vorda agent is running");
    case Happening::NoAnswer:
        // The agent runs: the user has only to be asked again.
        return error(BackendStatus::Hold,
                     "Held: " + outcome.detail + release(outcome) + " to be asked again");
    case Happening::AgentAnswerInvalid:
        return error(BackendStatus::Hold, "Held: " + outcome.detail + release(outcome));
    case Happening::CredentialsRefused:
        return error(BackendStatus::Hold, "Held: the print server refused the credentials of " +
                                              outcome.detail + release(outcome) +
                                              " to be asked again");
    case Happening::NoServerReached:
        if (outcome.ippStatus == IPP_STATUS_ERROR_BUSY ||
            outcome.ippStatus == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS) {
            // The server answered, busy: it is there. (libcups says "service unavailable"
            // when no connection comes about.)
            return serverRefused(outcome);
        }
        return error(BackendStatus::Retry, "No print server can be reached (" + outcome.detail +
                                               "); the job will be tried again later");
    case Happening::ServerRefused:
        return serverRefused(outcome);
    case Happening::UntrustedCertificate:
        return error(BackendStatus::Hold,
                     "Held, nothing sent: " + outcome.detail + release(outcome));
    case Happening::NoServerAfterAnswer:
        // A later try by CUPS would ask the user again for an answer already given.
        return error(BackendStatus::Hold, "Held: no print server took the job after the answer (" +
                                              outcome.detail + ")" + release(outcome));
    case Happening::NoKerberosTicket:
        // Without a ticket the password would go to the server instead: the user logs in again.
        return error(BackendStatus::Hold, "Held: no Kerberos ticket: " + outcome.detail +
                                              "; after kinit, release it with lp -i " +
                                              (outcome.jobId.empty() ? "JOB" : outcome.jobId) +
                                              " -H resume");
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
    case BackendStatus::Cancel:
        // The user's own Cancel is no failure.
        if (ending.line != Ending::Line::Error) {
            return SystemLog::Priority::Info;
        }
        return SystemLog::Priority::Error;
    case BackendStatus::Failed:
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
    } else if (ending.line == Ending::Line::Error) {
        status.error(ending.message);
    }
    status.debug(std::string("Ends with ") + statusName(ending.status) +
                 (outcome.stopRequested ? " (CUPS asked the backend to stop)" : ""));
    const auto priority = logPriority(ending);
    if (log && priority && !ending.message.empty()) {
        log->writeAt(*priority, std::string(who.empty() ? "Job" : who) + ": " + ending.message);
    }
    return ending.status;
}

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
    return "?";
}

} // namespace vorda::backend
