// What each outcome of a run means to the job and the queue: the one table of exit statuses.
#include "ExitStatus.h"

#include <gtest/gtest.h>

#include <cups/backend.h>
#include <cups/ipp.h>

using namespace vorda::backend;

namespace {

struct Row
{
    const char* name;
    Happening what;
    int ippStatus;
    bool stopRequested;
    int status; ///< CUPS_BACKEND_*
    Ending::Line line;
    const char* says;          ///< part of the message; "" for none
    const char* jobState = ""; ///< the JOBSTATE: keyword; "" for none
};

const Row kRows[] = {
    {"sent", Happening::Sent, IPP_STATUS_OK, false, CUPS_BACKEND_OK, Ending::Line::Info,
     "Sent to the print server as bob"},
    {"sent although CUPS asked to stop", Happening::Sent, IPP_STATUS_OK, true, CUPS_BACKEND_OK,
     Ending::Line::Info, "Sent"},
    {"cancel (SIGTERM) while waiting for the agent ends quietly", Happening::AgentUnavailable, 0,
     true, CUPS_BACKEND_OK, Ending::Line::None, ""},
    {"cancel (SIGTERM) during the upload ends quietly", Happening::NoServerReached,
     IPP_STATUS_ERROR_INTERNAL, true, CUPS_BACKEND_OK, Ending::Line::None, ""},
    {"cancel (SIGTERM) over a refusal ends quietly", Happening::ServerRefused,
     IPP_STATUS_ERROR_NOT_FOUND, true, CUPS_BACKEND_OK, Ending::Line::None, ""},
    {"bad device URI stops the queue", Happening::BadDeviceURI, 0, false, CUPS_BACKEND_STOP,
     Ending::Line::Error, "The printer configuration is incorrect"},
    {"settings that cannot work stop the queue", Happening::BadConfiguration, 0, false,
     CUPS_BACKEND_STOP, Ending::Line::Error, "The printer configuration is incorrect"},
    {"wrong queue path (not found) stops the queue", Happening::ServerRefused,
     IPP_STATUS_ERROR_NOT_FOUND, false, CUPS_BACKEND_STOP, Ending::Line::Error,
     "The printer configuration is incorrect"},
    {"queue gone stops the queue", Happening::ServerRefused, IPP_STATUS_ERROR_GONE, false,
     CUPS_BACKEND_STOP, Ending::Line::Error, "no longer exists"},
    // Held, never retried: cupsd aborts a job after a few retries (JobRetryLimit).
    {"not accepting jobs holds", Happening::ServerRefused, IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS,
     false, CUPS_BACKEND_HOLD, Ending::Line::Warning, "cannot take the job now"},
    {"busy holds", Happening::ServerRefused, IPP_STATUS_ERROR_BUSY, false, CUPS_BACKEND_HOLD,
     Ending::Line::Warning, "cannot take the job now"},
    {"server error holds", Happening::ServerRefused, IPP_STATUS_ERROR_INTERNAL, false,
     CUPS_BACKEND_HOLD, Ending::Line::Warning, "cannot take the job now"},
    {"no server reached for the whole wait holds", Happening::NoServerReached,
     IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: no print server could be reached (bob); release it with lp -i 7 -H resume"},
    {"a server busy for the whole wait is not called unreachable", Happening::NoServerReached,
     IPP_STATUS_ERROR_BUSY, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: the print server did not take the job (bob)"},
    {"in a printer class, no server reached lets the next printer take the job",
     Happening::NoServerInClass, IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, false, CUPS_BACKEND_FAILED,
     Ending::Line::Info, "queuing on the next printer in the class"},
    {"format refused cancels the job", Happening::ServerRefused,
     IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, false, CUPS_BACKEND_CANCEL,
     Ending::Line::Error, "refused the job"},
    {"credentials refused after the retries hold the job with the reason",
     Happening::CredentialsRefused, IPP_STATUS_ERROR_NOT_AUTHORIZED, false, CUPS_BACKEND_HOLD,
     Ending::Line::Warning, "refused the credentials of bob; release it with lp -i 7 -H resume"},
    {"a refusal by status alone holds too", Happening::ServerRefused, IPP_STATUS_ERROR_FORBIDDEN,
     false, CUPS_BACKEND_HOLD, Ending::Line::Warning, "refused the credentials"},
    {"no agent holds the job", Happening::AgentUnavailable, 0, false, CUPS_BACKEND_HOLD,
     Ending::Line::Warning, "Held: bob; release it with lp -i 7 -H resume once the Vorda agent"},
    {"no answer from a running agent holds the job to be asked again", Happening::NoAnswer, 0,
     false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: bob; release it with lp -i 7 -H resume to be asked again"},
    {"no agent running holds the job for the agent to release when it starts",
     Happening::AgentNotRunning, 0, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: the Vorda agent of bob is not running; released when the Vorda agent starts (or: "
     "lp -i 7 -H resume)"},
    {"an agent that ended before the user decided (logout) holds it for its next start",
     Happening::AgentEnded, 0, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: the Vorda agent of bob ended before the job was decided; released when the Vorda "
     "agent starts (or: lp -i 7 -H resume)"},
    {"a job whose user CUPS did not authenticate is held, nothing sent",
     Happening::UserNotAuthenticated, 0, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held, nothing sent: bob"},
    {"an answer for another job holds it", Happening::AgentAnswerInvalid, 0, false,
     CUPS_BACKEND_HOLD, Ending::Line::Warning, "Held: "},
    {"the user's Cancel cancels the job", Happening::CancelledByUser, 0, false, CUPS_BACKEND_CANCEL,
     Ending::Line::Info, "Cancelled by bob"},
    {"no server after the user's answer holds the job rather than ask again",
     Happening::NoServerAfterAnswer, 0, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: no print server took the job"},
    {"a job that may be stored already is held with where it may be", Happening::MayBeStored,
     IPP_STATUS_ERROR_INTERNAL, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: the job may already be at bob; see there whether it printed"},
    {"an account that needs information holds the job", Happening::ServerRefused,
     IPP_STATUS_ERROR_CUPS_ACCOUNT_INFO_NEEDED, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "for the account (bob); release it with lp -i 7", "account-info-needed"},
    {"a closed account holds the job", Happening::ServerRefused,
     IPP_STATUS_ERROR_CUPS_ACCOUNT_CLOSED, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: ", "account-closed"},
    {"an account over its quota holds the job", Happening::ServerRefused,
     IPP_STATUS_ERROR_CUPS_ACCOUNT_LIMIT_REACHED, false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: ", "account-limit-reached"},
    {"an account not authorized holds the job", Happening::ServerRefused,
     IPP_STATUS_ERROR_CUPS_ACCOUNT_AUTHORIZATION_FAILED, false, CUPS_BACKEND_HOLD,
     Ending::Line::Warning, "Held: ", "account-authorization-failed"},
    {"the job cannot be read fails it (the queue's error policy decides)", Happening::CannotReadJob,
     0, false, CUPS_BACKEND_FAILED, Ending::Line::Error, "bob"},
    {"an untrusted certificate holds the job", Happening::UntrustedCertificate, 0, false,
     CUPS_BACKEND_HOLD, Ending::Line::Warning, "Held, nothing sent: bob"},
    {"a certificate that changed holds the job and says so", Happening::CertificateChanged, 0,
     false, CUPS_BACKEND_HOLD, Ending::Line::Warning,
     "Held: the print server's certificate changed during the job (bob)"},
};

/// An outcome of job 7 with "bob" as its detail.
Outcome outcomeOf(Happening what, int ippStatus, bool stopRequested)
{
    Outcome outcome;
    outcome.what = what;
    outcome.ippStatus = ippStatus;
    outcome.stopRequested = stopRequested;
    outcome.detail = "bob";
    outcome.jobId = "7";
    return outcome;
}

TEST(ExitStatusTest, EachOutcomeEndsAsCupsExpects)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        const Ending ending = endingFor(outcomeOf(row.what, row.ippStatus, row.stopRequested));
        EXPECT_EQ(static_cast<int>(ending.status), row.status);
        EXPECT_EQ(ending.line, row.line);
        EXPECT_NE(ending.message.find(row.says), std::string::npos) << ending.message;
        EXPECT_EQ(ending.jobState, row.jobState);
        // A queue setting only the administrator makes: never asked of cupsd.
        EXPECT_NE(static_cast<int>(ending.status), CUPS_BACKEND_AUTH_REQUIRED);
    }
}

TEST(ExitStatusTest, TheSystemLogGetsEachEndingAtItsPriority)
{
    using Priority = vorda::SystemLog::Priority;
    struct LogRow
    {
        const char* name;
        Happening what;
        int ippStatus;
        bool stopRequested;
        std::optional<Priority> priority;
    };
    const LogRow rows[] = {
        {"sent: the run logged it already", Happening::Sent, 0, false, std::nullopt},
        {"a cancel by CUPS says nothing", Happening::AgentUnavailable, 0, true, std::nullopt},
        {"a hold is a warning", Happening::NoAnswer, 0, false, Priority::Warning},
        {"no server reached is a warning", Happening::NoServerReached, 0, false, Priority::Warning},
        {"on to the next printer of a class is news", Happening::NoServerInClass, 0, false,
         Priority::Info},
        {"a stopped queue is an error", Happening::BadDeviceURI, 0, false, Priority::Error},
        {"a refused job is an error", Happening::ServerRefused,
         IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, false, Priority::Error},
        {"an unreadable job is an error", Happening::CannotReadJob, 0, false, Priority::Error},
        {"the user's Cancel is news, no failure", Happening::CancelledByUser, 0, false,
         Priority::Info},
    };
    for (const LogRow& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(logPriority(endingFor(outcomeOf(row.what, row.ippStatus, row.stopRequested))),
                  row.priority);
    }
}

} // namespace
