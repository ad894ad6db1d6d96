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
    const char* says; ///< part of the message; "" for none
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
    {"not accepting jobs retries later", Happening::ServerRefused,
     IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS, false, CUPS_BACKEND_RETRY, Ending::Line::Info,
     "trying again later"},
    {"busy retries later", Happening::ServerRefused, IPP_STATUS_ERROR_BUSY, false,
     CUPS_BACKEND_RETRY, Ending::Line::Info, "trying again later"},
    {"server error retries later", Happening::ServerRefused, IPP_STATUS_ERROR_INTERNAL, false,
     CUPS_BACKEND_RETRY, Ending::Line::Info, "trying again later"},
    {"no server reached retries later", Happening::NoServerReached,
     IPP_STATUS_ERROR_SERVICE_UNAVAILABLE, false, CUPS_BACKEND_RETRY, Ending::Line::Info,
     "tried again later"},
    {"format refused cancels the job", Happening::ServerRefused,
     IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED, false, CUPS_BACKEND_CANCEL,
     Ending::Line::Error, "refused the job"},
    {"credentials refused after the retries hold the job with the reason",
     Happening::CredentialsRefused, IPP_STATUS_ERROR_NOT_AUTHORIZED, false, CUPS_BACKEND_HOLD,
     Ending::Line::Error, "refused the credentials of bob; release it with lp -i 7 -H resume"},
    {"a refusal by status alone holds too", Happening::ServerRefused, IPP_STATUS_ERROR_FORBIDDEN,
     false, CUPS_BACKEND_HOLD, Ending::Line::Error, "refused the credentials"},
    {"no agent holds the job", Happening::AgentUnavailable, 0, false, CUPS_BACKEND_HOLD,
     Ending::Line::Error, "Held: bob; release it with lp -i 7 -H resume once the Vorda agent"},
    {"no agent running holds the job for the agent to release when it starts",
     Happening::AgentNotRunning, 0, false, CUPS_BACKEND_HOLD, Ending::Line::Error,
     "Held: bob; released when the Vorda agent starts (or: lp -i 7 -H resume)"},
    {"an answer for another job holds it", Happening::AgentAnswerInvalid, 0, false,
     CUPS_BACKEND_HOLD, Ending::Line::Error, "Held: "},
    {"the user's Cancel cancels the job", Happening::CancelledByUser, 0, false, CUPS_BACKEND_CANCEL,
     Ending::Line::Info, "Cancelled by bob"},
    {"no server after the user's answer holds the job rather than ask again",
     Happening::NoServerAfterAnswer, 0, false, CUPS_BACKEND_HOLD, Ending::Line::Error,
     "Held: no print server took the job"},
    {"the job cannot be read fails it (the queue's error policy decides)", Happening::CannotReadJob,
     0, false, CUPS_BACKEND_FAILED, Ending::Line::Error, "bob"},
};

TEST(ExitStatusTest, EachOutcomeEndsAsCupsExpects)
{
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        Outcome outcome;
        outcome.what = row.what;
        outcome.ippStatus = row.ippStatus;
        outcome.stopRequested = row.stopRequested;
        outcome.detail = "bob";
        outcome.jobId = "7";
        const Ending ending = endingFor(outcome);
        EXPECT_EQ(static_cast<int>(ending.status), row.status);
        EXPECT_EQ(ending.line, row.line);
        EXPECT_NE(ending.message.find(row.says), std::string::npos) << ending.message;
        // A queue setting only the administrator makes: never asked of cupsd.
        EXPECT_NE(static_cast<int>(ending.status), CUPS_BACKEND_AUTH_REQUIRED);
    }
}

} // namespace
