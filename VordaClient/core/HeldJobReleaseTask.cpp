/*
 * Runs a helper program under a deadline and turns its NUL-terminated output into a report or a
 * verdict on one job. The encode functions serve the program's side; the decode functions and the
 * two InProgram functions serve the agent's side, and both sides must agree on the field layout.
 * Control passes from an InProgram function to runProgram, which spawns, reads and reaps the
 * child, and then to the matching decoder. HeldJobReleaseTask is separate from this path: it runs
 * whatever release function it is given on a detached thread and shares only a mutex-guarded queue
 * pointer with it.
 */
#include "HeldJobRelease.h"

#include "ChildSpawn.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Passed whole to the child, so a CUPS_SERVER set for the agent also reaches the program that asks
// CUPS.
extern char** environ;

namespace vorda::agent {

namespace {

/// What the release program may take beyond the deadline it was given, to report it.
constexpr auto kProgramGrace = std::chrono::seconds(2);
/// A report longer than this is not one.
constexpr std::size_t kMaxReportBytes = 1 << 20;

// Cuts the text at its first NUL, since a NUL inside a field would shift every field after it. An
// empty text still writes its terminator and so stays a field.
void addField(std::string& out, std::string_view field)
{
    // Texts from CUPS are C strings: they hold no NUL.
    out.append(field.substr(0, field.find('\0')));
    out.push_back('\0');
}

// Accepts a text only when the whole of it is a number that fits: "12" passes, while "", "12x", "
// 12" and an overflowing value give nullopt.
template <typename Number> std::optional<Number> numberOf(std::string_view text)
{
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

class Pipe
{
public:
    // Close-on-exec keeps both ends out of other children. A stray copy of the write end would
    // hold back the end of file the reader waits for.
    Pipe() { m_ok = pipe2(m_fds, O_CLOEXEC) == 0; }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    bool ok() const { return m_ok; }
    int read() const { return m_fds[0]; }
    int write() const { return m_fds[1]; }
    void closeRead() { closeOne(m_fds[0]); }
    void closeWrite() { closeOne(m_fds[1]); }

private:
    static void closeOne(int& fd)
    {
        if (fd >= 0) {
            ::close(fd);
            // Marks the end as closed, so the destructor does not close a number that may by then
            // belong to another file.
            fd = -1;
        }
    }
    int m_fds[2] = {-1, -1};
    bool m_ok = false;
};

/// Waits for the child until `giveUp`, then kills it. False when it was not there to wait for
/// or had to be killed.
bool reap(pid_t pid, ReleaseClock::time_point giveUp, int& status)
{
    for (;;) {
        // Does not block: 0 means still running. It comes before the time check, so a child that
        // has already ended is collected even when the time is up.
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid) {
            return true;
        }
        if (ended < 0 && errno != EINTR) {
            return false;
        }
        if (ReleaseClock::now() >= giveUp) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be caught, so this blocking wait ends, and it leaves no zombie
            // behind.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return false;
        }
        // It closed its output: it is ending, which takes moments.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

// With "|" for NUL, job 12 "memo" on "office" and nothing left held gives
// "released|12|memo|office|left-held|0|". The count is written even when it is 0, because the
// decoder refuses a report without it.
std::string encodeReleaseReport(const HeldJobReleaseReport& report)
{
    std::string out;
    for (const ReleasedJob& job : report.released) {
        addField(out, "released");
        addField(out, std::to_string(job.id));
        addField(out, job.name);
        addField(out, job.printer);
    }
    addField(out, "left-held");
    addField(out, std::to_string(report.leftHeld));
    for (const std::string& problem : report.problems) {
        addField(out, "problem");
        addField(out, problem);
    }
    return out;
}

// Splits the output into fields first, then reads them as records. One bad record rejects the
// whole output, so no partial report gets out.
std::optional<HeldJobReleaseReport> decodeReleaseReport(std::string_view output)
{
    std::vector<std::string_view> fields;
    while (!output.empty()) {
        const auto end = output.find('\0');
        if (end == std::string_view::npos) {
            return std::nullopt; // cut short
        }
        fields.push_back(output.substr(0, end));
        output.remove_prefix(end + 1);
    }
    HeldJobReleaseReport report;
    bool counted = false;
    for (std::size_t i = 0; i < fields.size();) {
        const std::string_view kind = fields[i];
        // Fields after the kind itself: a lone "released" record has four fields, so 3 are left
        // and it just fits.
        const std::size_t left = fields.size() - i - 1;
        if (kind == "released" && left >= 3) {
            const auto id = numberOf<int>(fields[i + 1]);
            if (!id || *id <= 0) {
                return std::nullopt;
            }
            report.released.push_back(
                {*id, std::string(fields[i + 2]), std::string(fields[i + 3])});
            i += 4;
        } else if (kind == "left-held" && left >= 1 && !counted) {
            const auto count = numberOf<std::size_t>(fields[i + 1]);
            if (!count) {
                return std::nullopt;
            }
            report.leftHeld = *count;
            // A second "left-held" now fails its branch and ends in the refusal below.
            counted = true;
            i += 2;
        } else if (kind == "problem" && left >= 1) {
            report.problems.emplace_back(fields[i + 1]);
            i += 2;
        } else {
            return std::nullopt;
        }
    }
    if (!counted) {
        return std::nullopt; // every report has its count: this one ended early
    }
    return report;
}

namespace {

/// What a run of a helper program gave: its output, when it ended well in time.
struct ProgramRun
{
    std::string output;
    /// Why there is no output to read; empty when there is.
    std::string problem;
    /// Longer than any answer: not one.
    bool tooLong = false;
};

/// Runs `programPath` with `arguments`, its output read until it closes it, the program
/// killed when it has not answered by `deadline` (and a moment's grace for its own deadline
/// to act).
ProgramRun runProgram(const std::string& programPath, const std::vector<std::string>& arguments,
                      ReleaseClock::time_point deadline)
{
    ProgramRun run;
    Pipe output;
    if (!output.ok()) {
        run.problem = std::string("no pipe: ") + std::strerror(errno);
        return run;
    }
    // The pointers borrow from programPath and arguments, which outlive the spawn.
    std::vector<const char*> argv{programPath.c_str()};
    for (const std::string& argument : arguments) {
        argv.push_back(argument.c_str());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output.write(), STDOUT_FILENO);
    posix_spawnattr_t attributes;
    initChildSpawnAttributes(attributes);
    pid_t pid = 0;
    // No shell is involved, so user and job texts arrive as plain arguments. The error is the
    // return value, not errno.
    const int error = posix_spawn(&pid, programPath.c_str(), &actions, &attributes,
                                  const_cast<char* const*>(argv.data()), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy must go, or the read below would never see end of file after the child has
    // ended.
    output.closeWrite();
    if (error != 0) {
        run.problem = programPath + " does not start: " + std::strerror(error);
        return run;
    }

    bool timedOut = false;
    const auto giveUp = deadline + kProgramGrace;
    for (;;) {
        const auto wait =
            std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - ReleaseClock::now());
        // The cast drops fractions, so less than a millisecond counts as time up.
        if (wait.count() <= 0) {
            timedOut = true;
            break;
        }
        // A hang-up is reported without being asked for; the read then returns 0 and ends the
        // loop.
        pollfd readable{output.read(), POLLIN, 0};
        const int ready = poll(&readable, 1, static_cast<int>(wait.count()));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        char buffer[4096];
        const ssize_t got = ::read(output.read(), buffer, sizeof(buffer));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break; // the program closed its output: it has ended or is about to
        }
        run.output.append(buffer, static_cast<std::size_t>(got));
        if (run.output.size() > kMaxReportBytes) {
            run.tooLong = true;
            break;
        }
    }
    // A program with too much to say may be blocked on a full pipe and would otherwise keep reap
    // waiting until giveUp. The pid is not yet reaped, so it still names this child.
    if (timedOut || run.tooLong) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    const bool reaped = reap(pid, giveUp, status);
    if (timedOut || (!reaped && ReleaseClock::now() >= giveUp)) {
        run.problem = programPath + " did not answer in time and was stopped";
    } else if (!run.tooLong && reaped && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        // This is the raw wait status, not the exit code: on Linux, exit code 2 shows as 512.
        run.problem = programPath + " failed (status " + std::to_string(status) + ")";
    }
    return run;
}

// Sends the time as a remainder, because the program adds it to its own clock reading. Under a
// millisecond becomes "0", which the program refuses as a usage error.
std::string millisecondsLeft(ReleaseClock::time_point deadline)
{
    return std::to_string(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ReleaseClock::now())
            .count());
}

} // namespace

HeldJobReleaseReport releaseInProgram(const std::string& programPath, const std::string& user,
                                      ReleaseClock::time_point deadline)
{
    HeldJobReleaseReport report;
    const auto fail = [&](const std::string& why) {
        // Starts afresh, so a failed run carries one problem line and no jobs or count.
        report = HeldJobReleaseReport();
        report.problems.push_back("Cannot look at held print jobs: " + why);
        return report;
    };
    if (deadline <= ReleaseClock::now()) {
        return fail("no time left");
    }
    const ProgramRun run = runProgram(programPath, {user, millisecondsLeft(deadline)}, deadline);
    if (!run.problem.empty()) {
        return fail(run.problem);
    }
    auto decoded = run.tooLong ? std::nullopt : decodeReleaseReport(run.output);
    if (!decoded) {
        return fail(programPath + " gave an answer that is not a report");
    }
    return std::move(*decoded);
}

std::string encodeJobCheck(const std::optional<std::string>& refusal)
{
    std::string out;
    if (refusal) {
        addField(out, "refused");
        addField(out, *refusal);
    } else {
        addField(out, "allowed");
    }
    return out;
}

// The outer optional tells whether the output was an answer, the inner one holds the reason for a
// refusal. "Allowed" is therefore a filled outer optional around an empty inner one.
std::optional<std::optional<std::string>> decodeJobCheck(std::string_view output)
{
    using namespace std::string_view_literals;
    // The sv suffix keeps the NUL in the literal, so the terminator is compared too.
    if (output == "allowed\0"sv) {
        return std::optional<std::string>();
    }
    constexpr auto kRefused = "refused\0"sv;
    // The first NUL after the prefix must be the last byte. "refused|busy|" with "|" for NUL has
    // 13 bytes: the search from 8 finds 12, and the reason is the 4 bytes from 8. An extra field
    // is rejected.
    if (output.starts_with(kRefused) && output.size() > kRefused.size() &&
        output.find('\0', kRefused.size()) == output.size() - 1) {
        return std::optional<std::string>(
            std::string(output.substr(kRefused.size(), output.size() - kRefused.size() - 1)));
    }
    return std::nullopt;
}

// Every failure comes back as a reason to refuse; nullopt, meaning allowed, comes only from a
// decoded "allowed".
std::optional<std::string> foreignRequestRefusalInProgram(const std::string& programPath,
                                                          const std::string& user,
                                                          const std::string& jobId,
                                                          ReleaseClock::time_point deadline)
{
    if (deadline <= ReleaseClock::now()) {
        return "no time left to ask CUPS about the job";
    }
    const ProgramRun run =
        runProgram(programPath, {"--check-job", user, jobId, millisecondsLeft(deadline)}, deadline);
    if (!run.problem.empty()) {
        return "CUPS could not be asked about the job: " + run.problem;
    }
    auto decoded = run.tooLong ? std::nullopt : decodeJobCheck(run.output);
    if (!decoded) {
        return "CUPS could not be asked about the job: " + programPath +
               " gave an answer that is not one";
    }
    return std::move(*decoded);
}

// Owned jointly by the task object, its threads and their queued closures, so the mutex outlives
// whichever goes first.
struct HeldJobReleaseTask::Shared
{
    explicit Shared(MainQueue& queue) : mainQueue(&queue) {}
    std::mutex mutex;
    /// Null once the task object is gone.
    MainQueue* mainQueue;
};

HeldJobReleaseTask::HeldJobReleaseTask(MainQueue& mainQueue)
    : m_shared(std::make_shared<Shared>(mainQueue))
{}

HeldJobReleaseTask::~HeldJobReleaseTask()
{
    // Waits out a dispatch in progress, so no thread uses the queue through this object
    // afterwards.
    std::lock_guard lock(m_shared->mutex);
    m_shared->mainQueue = nullptr;
}

void HeldJobReleaseTask::start(const std::string& user, std::chrono::milliseconds bound, Done done,
                               Release release)
{
    // Fixed before the thread exists, so its start-up time counts against the bound.
    const auto deadline = ReleaseClock::now() + bound;
    // Captures copies and the shared state but not this, since the detached thread may outlive the
    // object.
    std::thread([shared = m_shared, user, deadline, done = std::move(done),
                 release = std::move(release)]() mutable {
        // Runs without the lock, so destroying the task does not wait for CUPS.
        HeldJobReleaseReport report = release(user, deadline);
        std::lock_guard lock(shared->mutex);
        if (!shared->mainQueue) {
            return;
        }
        shared->mainQueue->dispatchAsync(
            [shared, report = std::move(report), done = std::move(done)] {
                {
                    // Checked again because the task may have gone while the closure was queued.
                    // The inner block frees the mutex before done runs, so done may destroy the
                    // task, whose destructor takes the same mutex.
                    std::lock_guard lock(shared->mutex);
                    if (!shared->mainQueue) {
                        return;
                    }
                }
                done(report);
            });
    }).detach();
}

} // namespace vorda::agent
