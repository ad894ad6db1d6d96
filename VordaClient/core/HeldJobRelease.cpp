/*
 * Asks CUPS over IPP about one user's print jobs, either to release jobs held for the agent or to
 * judge whether a credential request belongs to a job now printing. Both paths start in
 * connectToCups, which sets libcups's user and password callback for the calling thread and ties
 * the connection's waits to the caller's deadline. Releasing turns the job list into HeldJob
 * records and sends one Release-Job for each that passes isReleasableForAgent. Checking collects
 * JobFacts in up to two queries and leaves the verdict to jobCheckRefusal. Failures come back as
 * text, and a check that cannot reach CUPS refuses.
 */
#include "HeldJobRelease.h"

#include "vorda/HeldJobs.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorda::agent {

namespace {

// Ties a connection to a unique_ptr, so the early returns below close it too; the deleter does not
// run for a null pointer.
struct HttpCloser
{
    void operator()(http_t* http) const { httpClose(http); }
};
struct IppDeleter
{
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// A null answer makes libcups give up authentication, so the request fails with an error status
// instead of waiting for input.
const char* noPassword(const char*, http_t*, const char*, const char*, void*)
{
    // An agent has no terminal to ask on; a release that needs a password is not made.
    return nullptr;
}

// Timeout callback of the connection: 1 tells libcups to keep waiting, 0 to give up.
int beforeDeadline(http_t*, void* data)
{
    // The data is a pointer to the caller's deadline, not a copy, so that deadline must outlive
    // the connection.
    return ReleaseClock::now() < *static_cast<const ReleaseClock::time_point*>(data) ? 1 : 0;
}

// Describes the latest libcups request of this thread; call it before sending another one.
std::string lastError()
{
    const char* message = cupsLastErrorString();
    return message ? message : ippErrorString(cupsLastError());
}

/// True when `server` is a local socket that is missing or refuses connections. (libcups
/// reports every failed connect as EHOSTDOWN.)
bool nobodyListensAt(const char* server)
{
    // A host name such as "localhost" is no socket path, so a failed connect to it is reported as
    // a problem rather than passed over.
    if (!server || server[0] != '/') {
        return false;
    }
    sockaddr_un address{};
    // Equal length is refused as well, because strcpy below also writes the terminating zero.
    if (std::strlen(server) >= sizeof(address.sun_path)) {
        return false;
    }
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, server);
    // Non-blocking, so this probe cannot use up time beyond the caller's deadline.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // The result is taken before close, which may change errno. Other errors, such as a lack of
    // permission, do not count as nobody listening.
    const bool refused =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
        (errno == ENOENT || errno == ECONNREFUSED);
    ::close(fd);
    return refused;
}

struct HeldJob
{
    int id = 0;
    std::string name;
    std::string printerUri;
    std::string stateMessage;
    std::string owner;
};

/// The jobs of one Get-Jobs response, each group up to its separator.
std::vector<HeldJob> heldJobsOf(ipp_t* response)
{
    std::vector<HeldJob> jobs;
    HeldJob job;
    bool held = false;
    // Ends one job group: keeps the job if it has an id and is held, then clears both variables so
    // that nothing leaks into the next group.
    const auto finish = [&] {
        if (job.id > 0 && held) {
            jobs.push_back(job);
        }
        job = HeldJob();
        held = false;
    };
    for (ipp_attribute_t* a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
        const char* name = ippGetName(a);
        // An attribute without a name separates two groups. With job 7 held, a separator, then job
        // 8 processing, 7 is stored here and 8 is dropped by the last finish().
        if (!name) {
            finish();
            continue;
        }
        // Skips the operation attributes, such as the charset, that come before the jobs.
        if (ippGetGroupTag(a) != IPP_TAG_JOB) {
            continue;
        }
        const std::string_view key = name;
        const char* text = ippGetString(a, 0, nullptr);
        if (key == "job-id" && ippGetValueTag(a) == IPP_TAG_INTEGER) {
            job.id = ippGetInteger(a, 0);
        } else if (key == "job-state" && ippGetValueTag(a) == IPP_TAG_ENUM) {
            held = ippGetInteger(a, 0) == IPP_JSTATE_HELD;
        } else if (key == "job-name" && text) {
            job.name = text;
        } else if (key == "job-printer-uri" && text) {
            job.printerUri = text;
        } else if (key == "job-printer-state-message" && text) {
            job.stateMessage = text;
        } else if (key == "job-originating-user-name" && text) {
            job.owner = text;
        }
    }
    // No separator follows the last group, so without this call the last job would be lost.
    finish();
    return jobs;
}

std::string queueOf(const std::string& printerUri)
{
    const auto slash = printerUri.rfind('/');
    return slash == std::string::npos ? printerUri : printerUri.substr(slash + 1);
}

} // namespace

// CUPS's owner and the user named in the state message must both be the given user, and the
// message must name this very job. For job 42 a message naming job 41 fails, as does one written
// "042", since the ids are compared as text.
bool isReleasableForAgent(int jobId, std::string_view owner, std::string_view stateMessage,
                          std::string_view user)
{
    const auto held = vorda::parseHeldForAgent(stateMessage);
    return held && owner == user && held->user == user && held->jobId == std::to_string(jobId);
}

namespace {

/// A connection to the local CUPS as `user`, every wait bounded by `deadline`; null with
/// `problem` set (empty when no CUPS listens: nothing to say then).
Http connectToCups(const std::string& user, const ReleaseClock::time_point& deadline,
                   std::string& problem)
{
    // libcups keeps these per thread.
    cupsSetPasswordCB2(noPassword, nullptr);
    cupsSetUser(user.c_str());

    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ReleaseClock::now());
    // The cast drops fractions, so less than one millisecond left already counts as none.
    if (left.count() <= 0) {
        problem = "no time left to ask CUPS";
        return nullptr;
    }
    int cancel = 0;
    // A timeout of 0 makes the object without connecting, so the connect's error is ours
    // to read.
    Http http(
        httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 0, &cancel));
    if (!http) {
        problem = std::string("CUPS's address ") + cupsServer() + " is not usable";
        return nullptr;
    }
    // The connect gets all the time that is left. An empty problem tells the callers that nobody
    // listens, as opposed to a failure worth reporting.
    if (httpReconnect2(http.get(), static_cast<int>(left.count()), &cancel) != 0) {
        problem = nobodyListensAt(cupsServer())
                      ? std::string()
                      : std::string("cannot reach CUPS at ") + cupsServer() + ": " +
                            std::strerror(httpError(http.get()));
        return nullptr;
    }
    // Each wait is looked at every second and given up once the deadline has passed.
    httpSetTimeout(http.get(), 1.0, beforeDeadline,
                   const_cast<ReleaseClock::time_point*>(&deadline));
    return http;
}

} // namespace

HeldJobReleaseReport releaseJobsHeldForAgent(const std::string& user,
                                             ReleaseClock::time_point deadline)
{
    HeldJobReleaseReport report;
    std::string problem;
    Http http = connectToCups(user, deadline, problem);
    if (!http) {
        // Where no CUPS runs, no job waits in it: nothing to say.
        if (!problem.empty()) {
            report.problems.push_back("Cannot look at held print jobs: " + problem);
        }
        return report;
    }

    // cupsDoRequest frees the request it is given, so this pointer has no Ipp owner; one would
    // free it twice.
    ipp_t* query = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, "ipp://localhost/");
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user.c_str());
    ippAddBoolean(query, IPP_TAG_OPERATION, "my-jobs", 1);
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    static const char* const wanted[] = {"job-id",
                                         "job-state",
                                         "job-name",
                                         "job-printer-uri",
                                         "job-printer-state-message",
                                         "job-originating-user-name"};
    ippAddStrings(query, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(wanted)), nullptr, wanted);
    Ipp jobs(cupsDoRequest(http.get(), query, "/"));
    // IPP success codes go up to this one; anything above it is an error, even when a response
    // came back.
    if (!jobs || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        report.problems.push_back("Cannot list the held print jobs of " + user + ": " +
                                  lastError());
        return report;
    }

    for (const HeldJob& job : heldJobsOf(jobs.get())) {
        // my-jobs is a request; CUPS may list others' jobs where its policy shows them.
        if (job.owner != user) {
            continue;
        }
        if (!isReleasableForAgent(job.id, job.owner, job.stateMessage, user)) {
            // Counts only the user's own jobs that are held for some other reason; jobs of other
            // users were skipped before.
            ++report.leftHeld;
            continue;
        }
        // Checked before each release. Jobs released so far stay in the report, and the first one
        // out of time ends the loop, so later ones get no message of their own.
        if (ReleaseClock::now() >= deadline) {
            report.problems.push_back("No time left to release job " + std::to_string(job.id));
            break;
        }
        ipp_t* release = ippNewRequest(IPP_OP_RELEASE_JOB);
        const std::string jobUri = "ipp://localhost/jobs/" + std::to_string(job.id);
        ippAddString(release, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri.c_str());
        ippAddString(release, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     user.c_str());
        Ipp answer(cupsDoRequest(http.get(), release, "/jobs"));
        if (cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
            report.problems.push_back("Cannot release print job " + std::to_string(job.id) + ": " +
                                      lastError());
            // One failed release does not stop the others.
            continue;
        }
        report.released.push_back({job.id, job.name, queueOf(job.printerUri)});
    }
    return report;
}

// Returns the first reason against the job, or nothing when it may go on. Existence comes first
// because the other facts mean something only for a job that was found.
std::optional<std::string> jobCheckRefusal(const JobFacts& job, std::string_view user)
{
    if (!job.found) {
        return "CUPS has no such job for " + std::string(user);
    }
    if (job.owner != user) {
        return "the job is not " + std::string(user) + "'s";
    }
    // A held, pending or finished job is refused too; only the processing state passes.
    if (job.state != IPP_JSTATE_PROCESSING) {
        return "the job is not being printed now";
    }
    if (!job.deviceUri.starts_with("vorda:")) {
        return "the job's queue does not print through Vorda";
    }
    return std::nullopt;
}

std::optional<std::string> foreignRequestRefusal(const std::string& user, const std::string& jobId,
                                                 ReleaseClock::time_point deadline)
{
    int id = 0;
    const auto [end, error] = std::from_chars(jobId.data(), jobId.data() + jobId.size(), id);
    // The whole text must be a positive number that fits an int: "42" passes, while "", "42a",
    // "+42", "0" and an overflowing number are refused before CUPS is contacted.
    if (error != std::errc() || end != jobId.data() + jobId.size() || id <= 0) {
        return "the request names no job";
    }
    std::string problem;
    Http http = connectToCups(user, deadline, problem);
    if (!http) {
        // Unlike the release, this refuses even when the problem is empty: without a CUPS nothing
        // can vouch for the job.
        return "CUPS cannot be asked about the job" + (problem.empty() ? "" : ": " + problem);
    }
    JobFacts facts;
    ipp_t* query = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    const std::string jobUri = "ipp://localhost/jobs/" + std::to_string(id);
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, jobUri.c_str());
    ippAddString(query, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 user.c_str());
    static const char* const jobWanted[] = {"job-state", "job-originating-user-name",
                                            "job-printer-uri"};
    ippAddStrings(query, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(jobWanted)), nullptr, jobWanted);
    Ipp job(cupsDoRequest(http.get(), query, "/"));
    std::string printerUri;
    // On failure found is not set here, and the code goes on to jobCheckRefusal instead of
    // returning.
    if (job && cupsLastError() <= IPP_STATUS_OK_CONFLICTING) {
        facts.found = true;
        if (ipp_attribute_t* a = ippFindAttribute(job.get(), "job-state", IPP_TAG_ENUM)) {
            facts.state = ippGetInteger(a, 0);
        }
        if (ipp_attribute_t* a =
                ippFindAttribute(job.get(), "job-originating-user-name", IPP_TAG_NAME)) {
            facts.owner = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
        }
        if (ipp_attribute_t* a = ippFindAttribute(job.get(), "job-printer-uri", IPP_TAG_URI)) {
            printerUri = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
        }
    }
    // The device URI belongs to the queue, not to the job, so it takes a second request over the
    // same connection and under the same deadline.
    if (facts.found && !printerUri.empty()) {
        ipp_t* printer = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
        const std::string queueUri = "ipp://localhost/printers/" + queueOf(printerUri);
        ippAddString(printer, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     queueUri.c_str());
        ippAddString(printer, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                     user.c_str());
        ippAddString(printer, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                     "device-uri");
        Ipp answer(cupsDoRequest(http.get(), printer, "/"));
        if (answer && cupsLastError() <= IPP_STATUS_OK_CONFLICTING) {
            if (ipp_attribute_t* a = ippFindAttribute(answer.get(), "device-uri", IPP_TAG_URI)) {
                // A missing string becomes empty text, which fails the prefix test in
                // jobCheckRefusal.
                facts.deviceUri = ippGetString(a, 0, nullptr) ? ippGetString(a, 0, nullptr) : "";
            }
        }
    }
    return jobCheckRefusal(facts, user);
}

} // namespace vorda::agent
