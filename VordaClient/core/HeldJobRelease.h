#pragma once

#include "MainQueue.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorda::agent {

struct ReleasedJob
{
    int id = 0;
    std::string name;
    std::string printer;
};

/// What the look at the user's held jobs found and did.
struct HeldJobReleaseReport
{
    /// Released, in CUPS's order.
    std::vector<ReleasedJob> released;
    /// The user's held jobs left alone: held for another reason.
    std::size_t leftHeld = 0;
    /// One line each for the log: CUPS not reached, a release refused.
    std::vector<std::string> problems;
};

using ReleaseClock = std::chrono::steady_clock;

/// Whether the agent of `user` releases a held job: the job is the user's, and its message is
/// exactly the backend's hold for this job and this user's agent (vorda::parseHeldForAgent).
bool isReleasableForAgent(int jobId, std::string_view owner, std::string_view stateMessage,
                          std::string_view user);

/// Asks the local CUPS (cupsServer(): CUPS_SERVER, client.conf or the default socket) for
/// `user`'s held jobs, and releases (IPP Release-Job, as `user`) those that are held because
/// no agent of the user answered (isReleasableForAgent). Counts only `user`'s jobs. Never
/// asks for a password; every wait on CUPS ends by `deadline`. Blocks: not for the GUI
/// thread.
HeldJobReleaseReport releaseJobsHeldForAgent(const std::string& user,
                                             ReleaseClock::time_point deadline);

/// The report as the release program writes it to its output: NUL-terminated fields, a record
/// each ("released" id name printer, "left-held" count, "problem" text).
std::string encodeReleaseReport(const HeldJobReleaseReport& report);
/// The report back; nullopt for output that is not one (cut short, unknown records, bad numbers).
std::optional<HeldJobReleaseReport> decodeReleaseReport(std::string_view output);

/// What CUPS says of one job, for jobCheckRefusal.
struct JobFacts
{
    bool found = false;
    std::string owner;
    /// job-state (ipp_jstate_t); 0 when not known.
    int state = 0;
    /// The device URI of the job's queue; empty when not known.
    std::string deviceUri;
};

/// Why a credential request for this job from a peer other than the user's own processes
/// (root, the print backend's user) must not open a window: nullopt when the job is
/// `user`'s and a vorda queue is printing it now.
std::optional<std::string> jobCheckRefusal(const JobFacts& job, std::string_view user);

/// Asks the local CUPS about job `jobId` (as `user`, every wait ending by `deadline`) and
/// decides with jobCheckRefusal; a job CUPS cannot be asked about is refused. Blocks.
std::optional<std::string> foreignRequestRefusal(const std::string& user, const std::string& jobId,
                                                 ReleaseClock::time_point deadline);

/// The same in the program at `programPath` (vorda-release-held-jobs --check-job USER JOB
/// MILLISECONDS), so that libcups stays out of the agent; a program that does not answer in
/// time, fails or answers nonsense is a refusal. Blocks: not for the GUI thread.
std::optional<std::string> foreignRequestRefusalInProgram(const std::string& programPath,
                                                          const std::string& user,
                                                          const std::string& jobId,
                                                          ReleaseClock::time_point deadline);

/// The check's answer as the program writes it: "allowed", or "refused" and the reason, each
/// NUL-terminated.
std::string encodeJobCheck(const std::optional<std::string>& refusal);
/// Back; nullopt for output that is not an answer.
std::optional<std::optional<std::string>> decodeJobCheck(std::string_view output);

/// Runs releaseJobsHeldForAgent in the program at `programPath` (vorda-release-held-jobs
/// USER MILLISECONDS), so that libcups and its TLS and Kerberos libraries are loaded by a
/// process that ends, not by the agent, which stays for the whole session. The program is
/// killed when it has not answered by `deadline` (and a moment's grace for its own deadline
/// to act). A program that cannot start, fails or answers nonsense is one problem line.
/// Blocks: not for the GUI thread.
HeldJobReleaseReport releaseInProgram(const std::string& programPath, const std::string& user,
                                      ReleaseClock::time_point deadline);

/// Runs one release on a thread of its own and hands the report to the main queue. The
/// report is dropped when this object is gone before it arrives; the thread then ends by
/// its deadline on its own.
class HeldJobReleaseTask
{
public:
    using Release =
        std::function<HeldJobReleaseReport(const std::string& user, ReleaseClock::time_point)>;
    using Done = std::function<void(const HeldJobReleaseReport&)>;

    explicit HeldJobReleaseTask(MainQueue& mainQueue);
    ~HeldJobReleaseTask();
    HeldJobReleaseTask(const HeldJobReleaseTask&) = delete;
    HeldJobReleaseTask& operator=(const HeldJobReleaseTask&) = delete;

    /// Returns at once; `done` runs on the main queue.
    void start(const std::string& user, std::chrono::milliseconds bound, Done done,
               Release release);

private:
    struct Shared;
    std::shared_ptr<Shared> m_shared;
};

} // namespace vorda::agent
