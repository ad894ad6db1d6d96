// The release of held jobs at the agent's start, where CUPS cannot help: none running, one
// that takes the connection and never answers; and the program the agent runs it in, with
// its answers read back, whatever that program does. (With a real cupsd: tests/cups.)
#include "HeldJobRelease.h"
#include "AgentTestSupport.h"
#include "ListenerFixture.h"

#include "vorda/HeldJobs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <netinet/in.h>
#include <sys/socket.h>

namespace vorda::agent::test {
namespace {

/// Runs the release on a thread of its own: libcups keeps the server it was given per thread.
HeldJobReleaseReport releaseWith(const std::string& server, std::chrono::milliseconds bound)
{
    HeldJobReleaseReport report;
    // The join orders the thread's write to report before the return, so the captured references
    // need neither a lock nor an atomic.
    std::thread([&] {
        ::setenv("CUPS_SERVER", server.c_str(), 1);
        report = releaseJobsHeldForAgent("nobody", ReleaseClock::now() + bound);
    }).join();
    return report;
}

TEST(HeldJobRelease, OnlyTheBackendsExactHoldLineMarksAJobForTheAgent)
{
    using Why = vorda::HeldForAgent::Why;
    const std::string notRunning = vorda::heldForAgentMessage({Why::NotRunning, "alice", "12"});
    const std::string ended = vorda::heldForAgentMessage({Why::EndedBeforeAnswer, "alice", "12"});
    EXPECT_EQ(notRunning, "Held: the Vorda agent of alice is not running; released when the "
                          "Vorda agent starts (or: lp -i 12 -H resume)");
    // The wording of this second hold is not pinned; what counts is that its reason, user and job
    // id all come back out of the text.
    EXPECT_EQ(vorda::parseHeldForAgent(ended),
              (vorda::HeldForAgent{Why::EndedBeforeAnswer, "alice", "12"}));

    struct Row
    {
        const char* name;
        std::string message;
        bool marked;
    };
    // Only a fragment of the hold line. A print server's own text may contain it, so finding these
    // words somewhere in a message must not be enough to mark a job.
    const std::string words(vorda::kReleasedWhenAgentStarts);
    // The formatter accepts odd values, so the lines with no user, with a blank in the user or
    // with the ids 12x and 012 are built with it, and refusing them is left to the parser. If 012
    // were accepted, job 12 would have a second spelling.
    const Row rows[] = {
        {"not running", notRunning, true},
        {"ended before the user decided", ended, true},
        {"the words inside a server's text",
         "Held: the print server refused the credentials (" + words + ")", false},
        {"the whole line after a server's text", "server says: " + notRunning, false},
        {"the whole line with more after it", notRunning + " (really)", false},
        {"the line of another hold", "Held: bob; release it with lp -i 12 -H resume", false},
        {"no user", vorda::heldForAgentMessage({Why::NotRunning, "", "12"}), false},
        {"a user with a blank", vorda::heldForAgentMessage({Why::NotRunning, "a b", "12"}), false},
        {"no job id", vorda::heldForAgentMessage({Why::NotRunning, "alice", ""}), false},
        {"a job id that is no number",
         vorda::heldForAgentMessage({Why::NotRunning, "alice", "12x"}), false},
        {"a job id with a leading zero",
         vorda::heldForAgentMessage({Why::NotRunning, "alice", "012"}), false},
        {"empty", "", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(vorda::parseHeldForAgent(row.message).has_value(), row.marked) << row.message;
    }
}

TEST(HeldJobRelease, TheAgentReleasesOnlyItsOwnUsersJobMarkedForIt)
{
    using Why = vorda::HeldForAgent::Why;
    struct Row
    {
        const char* name;
        int jobId;
        std::string owner;
        std::string message;
        bool released;
    };
    // The job's owner, the user in the line and the job id in the line must all fit. For the agent
    // of alice and job 12, a line naming alice on mallory's job fails on the owner, and a line
    // naming job 13 fails on the id. A message copied from another job therefore releases nothing.
    const Row rows[] = {
        {"its user's job marked for it", 12, "alice",
         vorda::heldForAgentMessage({Why::NotRunning, "alice", "12"}), true},
        {"held at its logout", 12, "alice",
         vorda::heldForAgentMessage({Why::EndedBeforeAnswer, "alice", "12"}), true},
        {"another user's job", 12, "mallory",
         vorda::heldForAgentMessage({Why::NotRunning, "mallory", "12"}), false},
        {"another user's job whose line names this user", 12, "mallory",
         vorda::heldForAgentMessage({Why::NotRunning, "alice", "12"}), false},
        {"its user's job whose line names another user", 12, "alice",
         vorda::heldForAgentMessage({Why::NotRunning, "bob", "12"}), false},
        {"its user's job whose line names another job", 12, "alice",
         vorda::heldForAgentMessage({Why::NotRunning, "alice", "13"}), false},
        {"its user's job held for another reason", 12, "alice",
         "Held: the print server refused the credentials of alice", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isReleasableForAgent(row.jobId, row.owner, row.message, "alice"), row.released);
    }
}

// The absent path cannot be connected to because it does not exist, the stale one because nobody
// listens behind it. Both count as CUPS not running and give an empty report, unlike a server that
// accepts and stays silent, which has to be reported as a problem.
TEST(HeldJobRelease, WithoutACupsThereIsNothingToReleaseAndNothingToSay)
{
    TempDir dir;
    const auto stale = dir.path() / "stale.sock";
    plantStaleSocket(stale);
    for (const std::string& server : {(dir.path() / "absent.sock").string(), stale.string()}) {
        SCOPED_TRACE(server);
        const HeldJobReleaseReport report = releaseWith(server, std::chrono::seconds(20));
        EXPECT_TRUE(report.released.empty());
        EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    }
}

TEST(HeldJobRelease, ACupsThatNeverAnswersIsGivenUpAtTheDeadline)
{
    // Takes connections (the kernel's backlog does) and never reads or answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The port stays zero from the value initialisation, so bind picks a free one and parallel
    // test runs do not collide. It is known only after getsockname has written it back into
    // address.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    // Passed in as the room available and overwritten with the size used, so it has to be set
    // before the call.
    socklen_t length = sizeof(address);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // A std::thread cannot be joined with a time limit, so the worker raises this flag and the
    // test polls it. A plain join would hang together with the release it is meant to check.
    std::atomic<bool> returned{false};
    HeldJobReleaseReport report;
    std::thread worker([&] {
        ::setenv("CUPS_SERVER", server.c_str(), 1);
        report = releaseJobsHeldForAgent("nobody", ReleaseClock::now() + std::chrono::seconds(2));
        // Set last, so whoever sees true also finds the report complete.
        returned = true;
    });
    // Far more than the bound: a wait that ignored it would hang for CUPS's own minutes.
    const bool ended = waitUntil([&] { return returned.load(); }, std::chrono::seconds(60));
    if (!ended) {
        worker.detach();
        FAIL() << "the release did not end after its deadline";
    }
    worker.join();
    ::close(listener);
    EXPECT_TRUE(report.released.empty());
    // Giving up is reported once, and the text names the user whose jobs could not be listed.
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].find("Cannot list the held print jobs of nobody"),
              std::string::npos)
        << report.problems[0];
}

TEST(HeldJobReleaseReport, ReadsBackWhatTheProgramWrites)
{
    // The values are chosen to break a careless encoding: a tab, a line feed and quotes would
    // upset a format split on them, and the byte ff is not valid UTF-8. The name has to come back
    // byte for byte.
    HeldJobReleaseReport report;
    // Job names are the user's own texts: separators, quotes, line ends, bytes of any kind.
    report.released.push_back({7, "a\tb\nc \"d\" \xff", "queue one"});
    // The largest 32-bit int must pass as an id, while the refusal cases below use 99999999999,
    // which no longer fits. The empty name checks that a field of length zero is kept and does not
    // shift the printer into its place.
    report.released.push_back({2147483647, "", "q"});
    report.leftHeld = 3;
    report.problems.push_back("Cannot release print job 9: refused");
    const auto back = decodeReleaseReport(encodeReleaseReport(report));
    ASSERT_TRUE(back);
    ASSERT_EQ(back->released.size(), 2u);
    EXPECT_EQ(back->released[0].id, 7);
    EXPECT_EQ(back->released[0].name, report.released[0].name);
    EXPECT_EQ(back->released[0].printer, "queue one");
    EXPECT_EQ(back->released[1].id, 2147483647);
    EXPECT_EQ(back->leftHeld, 3u);
    EXPECT_EQ(back->problems, report.problems);

    // An empty report is not an empty text: it still carries its left-held count of 0. This lets
    // the reader tell a program that found nothing from one that said nothing, which is refused
    // below.
    const auto empty = decodeReleaseReport(encodeReleaseReport({}));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->released.empty() && empty->problems.empty() && empty->leftHeld == 0);
}

TEST(HeldJobReleaseReport, RefusesWhatIsNotAReport)
{
    using namespace std::string_literals;
    // Fields end with a NUL, so the literals need the s suffix; a plain C string would stop at the
    // first one. Literals are split where a digit follows, because "\00" would be read as one
    // octal escape and the digit would vanish. "cut short" lacks only the final NUL, and "record
    // without its fields" has an id and a name but no printer. The count must appear exactly once.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"nothing", ""},
        {"cut short", "left-held\0"s
                      "0"},
        {"no count", "problem\0x\0"s},
        {"two counts", "left-held\0"
                       "0\0left-held\0"
                       "1\0"s},
        {"unknown record", "left-held\0"
                           "0\0shell\0rm\0"s},
        {"record without its fields", "left-held\0"
                                      "0\0released\0"
                                      "7\0name\0"s},
        {"id not a number", "released\0seven\0n\0p\0left-held\0"
                            "0\0"s},
        {"id with spaces", "released\0 7\0n\0p\0left-held\0"
                           "0\0"s},
        {"id zero", "released\0"
                    "0\0n\0p\0left-held\0"
                    "0\0"s},
        {"id negative", "released\0-4\0n\0p\0left-held\0"
                        "0\0"s},
        {"id too large", "released\0"
                         "99999999999\0n\0p\0left-held\0"
                         "0\0"s},
        {"count negative", "left-held\0-1\0"s},
        {"count empty", "left-held\0\0"s},
        {"plain text", "Released job 7 on q\n"s},
    };
    for (const auto& [what, output] : cases) {
        EXPECT_FALSE(decodeReleaseReport(output)) << what;
    }
}

/// A stand-in for the release program: a shell script in `dir`.
std::string program(const TempDir& dir, const std::string& name, const std::string& body)
{
    const std::string path = (dir.path() / name).string();
    // The temporary stream is flushed and closed at the end of this statement. The script is thus
    // complete before it is run, and it is not still open for writing, which would make the kernel
    // refuse to execute it.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

TEST(HeldJobReleaseProgram, ItsAnswerOrWhatWentWrongIsTheReport)
{
    TempDir dir;
    struct Case
    {
        const char* what;
        std::string path;
        // A part of the expected problem text, not the whole, so system details around it may
        // vary.
        const char* problem; // empty: the report comes through
    };
    // The first script prints its argument as the job name, which shows that the user reaches the
    // program. In its printf format, \0007 is a NUL followed by the digit 7. "fails" writes a
    // perfectly valid report and then exits with 3: the exit status outweighs the output.
    // "endless" never closes its output, yet must end as "not a report" and not as a timeout, so
    // reading has to stop before the deadline.
    const std::vector<Case> cases = {
        {"answers with the user it was given",
         program(dir, "answers", R"(printf 'released\0007\000%s\000q\000left-held\0002\000' "$1")"),
         ""},
        {"absent", (dir.path() / "absent").string(), "does not start"},
        {"fails", program(dir, "fails", "printf 'left-held\\0000\\000'; exit 3"), "failed"},
        {"killed by a signal", program(dir, "killed", "kill -SEGV $$"), "failed"},
        {"answers nonsense", program(dir, "nonsense", "echo hello"), "not a report"},
        {"says nothing", program(dir, "silent", "exit 0"), "not a report"},
        {"answers without end", program(dir, "endless", "exec yes released"), "not a report"},
        {"the real program without a user", VORDA_RELEASE_PROGRAM, "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The row's title picks the user: only a title containing "without a user" gets the empty
        // string. Rewording that title would pass alice to the real program and change what the
        // row tests.
        const std::string user =
            std::string(c.what).find("without a user") == std::string::npos ? "alice" : "";
        const HeldJobReleaseReport report =
            releaseInProgram(c.path, user, ReleaseClock::now() + std::chrono::seconds(30));
        if (std::string(c.problem).empty()) {
            EXPECT_TRUE(report.problems.empty()) << report.problems.front();
            ASSERT_EQ(report.released.size(), 1u);
            EXPECT_EQ(report.released[0].id, 7);
            EXPECT_EQ(report.released[0].name, "alice");
            EXPECT_EQ(report.leftHeld, 2u);
            continue;
        }
        // A failed run must not let through any job from the output it managed to write; there is
        // just the one problem.
        EXPECT_TRUE(report.released.empty());
        ASSERT_EQ(report.problems.size(), 1u);
        EXPECT_NE(report.problems[0].find(c.problem), std::string::npos) << report.problems[0];
    }
}

// The same silent result as when the release runs in-process with an absent socket, but here it
// has to survive the real program's encoding, its exit status and the decoding.
TEST(HeldJobReleaseProgram, RunsTheReleaseWithoutACups)
{
    TempDir dir;
    ::setenv("CUPS_SERVER", (dir.path() / "absent.sock").c_str(), 1);
    const HeldJobReleaseReport report = releaseInProgram(
        VORDA_RELEASE_PROGRAM, "nobody", ReleaseClock::now() + std::chrono::seconds(20));
    EXPECT_TRUE(report.released.empty());
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
}

// Two separate waits need the bound. "hangs" keeps the output open, so the read never ends;
// "lingers" closes it, so the read ends at once and only the wait for the exit is left. The exec
// makes sleep take the shell's place and process id; without it, stopping the shell could leave
// the sleep running.
TEST(HeldJobReleaseProgram, AProgramThatNeverEndsIsStoppedAfterTheDeadline)
{
    TempDir dir;
    // Silent with its output open, and done with its output but not ended.
    for (const std::string& path : {program(dir, "hangs", "exec sleep 600"),
                                    program(dir, "lingers", "exec >&-; exec sleep 600")}) {
        SCOPED_TRACE(path);
        std::atomic<bool> returned{false};
        HeldJobReleaseReport report;
        std::thread worker([&] {
            report = releaseInProgram(path, "alice", ReleaseClock::now() + std::chrono::seconds(1));
            returned = true;
        });
        const bool ended = waitUntil([&] { return returned.load(); }, std::chrono::seconds(60));
        if (!ended) {
            worker.detach();
            FAIL() << "the wait for the program did not end after its deadline";
        }
        worker.join();
        ASSERT_EQ(report.problems.size(), 1u);
        EXPECT_NE(report.problems[0].find("did not answer in time"), std::string::npos)
            << report.problems[0];
    }
}

TEST(HeldJobReleaseTask, HandsTheReportToTheMainQueueAndDropsItWhenGone)
{
    DrainQueue queue;
    // Atomic because the release function may run on a thread of the task while the test thread
    // reads the count.
    std::atomic<int> calls{0};
    const auto release = [&](const std::string& user, ReleaseClock::time_point) {
        ++calls;
        HeldJobReleaseReport report;
        // The user is put into the printer field so that the delivered report shows which user the
        // task passed on.
        report.released.push_back({7, "report.pdf", user});
        return report;
    };
    std::vector<HeldJobReleaseReport> seen;
    {
        HeldJobReleaseTask task(queue);
        task.start(
            "alice", std::chrono::seconds(5),
            [&](const HeldJobReleaseReport& r) { seen.push_back(r); }, release);
        // Drained while the task still exists, since its destruction cancels the delivery. The
        // handler runs within this call, on the test's own thread.
        ASSERT_EQ(queue.drain(1, std::chrono::seconds(30)), 1u);
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].released.at(0).printer, "alice");

    // The task is gone before its report is delivered: the report is dropped.
    {
        HeldJobReleaseTask task(queue);
        task.start(
            "bob", std::chrono::seconds(5),
            [&](const HeldJobReleaseReport& r) { seen.push_back(r); }, release);
        // Waits until the report is already queued before the task is destroyed. Without this the
        // task could go first, and the test would not reach the case of a report that is posted
        // but has lost its receiver.
        ASSERT_TRUE(waitUntil([&] { return queue.pending() == 1; }, std::chrono::seconds(30)));
    }
    queue.drain(1);
    EXPECT_EQ(seen.size(), 1u);
    // The second release did run, so what was dropped is its delivery and not the work.
    EXPECT_EQ(calls, 2);
}

TEST(ForeignRequestCheck, AWindowOnlyForAJobOfTheUserThatAVordaQueuePrintsNow)
{
    constexpr int kProcessing = 5; // IPP_JSTATE_PROCESSING
    struct Row
    {
        const char* name;
        JobFacts job;
        const char* refusal; // nullptr: allowed
    };
    // Whatever CUPS does not tell counts against the request: an empty owner is treated as someone
    // else, an empty device URI as a foreign backend. Of the states, only 5 passes, so a job held
    // or finished gets no window even for its own user.
    const Row rows[] = {
        {"the user's job a vorda queue prints",
         {true, "alice", kProcessing, "vorda://s:631/q"},
         nullptr},
        {"a job CUPS does not have", {false, "", 0, ""}, "no such job"},
        {"another user's job", {true, "bob", kProcessing, "vorda://s:631/q"}, "not alice's"},
        {"a job whose owner CUPS keeps private",
         {true, "", kProcessing, "vorda://s:631/q"},
         "not alice's"},
        {"the user's held job", {true, "alice", 4, "vorda://s:631/q"}, "not being printed"},
        {"the user's finished job", {true, "alice", 9, "vorda://s:631/q"}, "not being printed"},
        {"the user's job on another backend",
         {true, "alice", kProcessing, "ipp://s:631/q"},
         "does not print through Vorda"},
        {"the user's job on a queue CUPS does not describe",
         {true, "alice", kProcessing, ""},
         "does not print through Vorda"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto refusal = jobCheckRefusal(row.job, "alice");
        if (!row.refusal) {
            EXPECT_FALSE(refusal) << *refusal;
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find(row.refusal), std::string::npos) << *refusal;
    }
}

TEST(ForeignRequestCheck, TheProgramsAnswerOrAnyFailureIsARefusal)
{
    using namespace std::string_literals;
    // The result is an optional within an optional. The outer one is empty when the text is no
    // answer at all; the inner one is empty when the job is allowed and otherwise holds the
    // reason. Testing only the outer one would take a refusal for a permission.
    const auto allowed = decodeJobCheck(encodeJobCheck(std::nullopt));
    ASSERT_TRUE(allowed);
    EXPECT_FALSE(*allowed);
    const auto refused = decodeJobCheck(encodeJobCheck("not yours"s));
    ASSERT_TRUE(refused && *refused);
    EXPECT_EQ(**refused, "not yours");
    // An answer must match completely: "allowed" without its closing NUL, said twice, or a refusal
    // with no reason or two reasons is not accepted as either verdict.
    for (const std::string& nonsense :
         {""s, "allowed"s, "allowed\0allowed\0"s, "refused\0"s, "refused\0a\0b\0"s, "yes\n"s}) {
        EXPECT_FALSE(decodeJobCheck(nonsense)) << nonsense;
    }

    TempDir dir;
    ::setenv("CUPS_SERVER", (dir.path() / "absent.sock").c_str(), 1);
    struct Case
    {
        const char* what;
        std::string path;
        const char* refusal; // nullptr: allowed
    };
    // Permission needs both the exact answer and a clean exit, so "allows and fails" is refused
    // although its output is right. The first script compares its three arguments and otherwise
    // prints nothing and exits non-zero, so a changed command line shows up as a refusal. An
    // absent CUPS is a refusal here, whereas the release of held jobs passes over it in silence.
    const std::vector<Case> cases = {
        {"allows, given the user and the job",
         program(dir, "allows",
                 R"([ "$1 $2 $3" = "--check-job alice 42" ] && printf 'allowed\000')"),
         nullptr},
        {"refuses", program(dir, "refuses", R"(printf 'refused\000not yours\000')"), "not yours"},
        {"answers nonsense", program(dir, "nonsense", "echo allowed"), "not one"},
        {"allows and fails", program(dir, "fails", "printf 'allowed\\000'; exit 1"), "failed"},
        {"hangs", program(dir, "hangs", "exec sleep 600"), "did not answer in time"},
        {"absent", (dir.path() / "absent").string(), "does not start"},
        {"the real program without a CUPS", VORDA_RELEASE_PROGRAM, "CUPS cannot be asked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The bound of two seconds is what ends the "hangs" row; the others should finish well
        // before it.
        const auto refusal = foreignRequestRefusalInProgram(
            c.path, "alice", "42", ReleaseClock::now() + std::chrono::seconds(2));
        if (!c.refusal) {
            EXPECT_FALSE(refusal) << *refusal;
            continue;
        }
        ASSERT_TRUE(refusal);
        EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
    }
}

} // namespace
} // namespace vorda::agent::test
