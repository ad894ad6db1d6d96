// vorda-request as the print backend's stand-in: the password it takes from standard input,
// checked in the request that a real REP socket receives, with hostile input.
#include "AgentTestSupport.h"
#include "PeerPolicy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Starts the real vorda-request as a child process and plays the agent it talks to, all from the
// test's own thread. The fixture binds a REP socket in a temporary directory; run() then spawns
// the tool, feeds its standard input, answers requests while waiting for it to end, and hands back
// an Outcome. A test sets m_answer before run() to choose the reply, and compares the exit code,
// the two output streams and the received JSON with its table of cases. The socket, the directory
// and m_answer are shared by the runs of one test, so a run that leaves the socket unusable has to
// be followed by a new bind.
extern char** environ;

namespace vorda::agent {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

struct Outcome
{
    // Stays -1 when the tool could not be started, and is also -1 when a signal ended it, so it
    // never equals a real exit code.
    int status = -1;
    // Absent means that nothing arrived, which is how the tests prove that the tool refused before
    // sending. Text that is not JSON still counts as a request.
    std::optional<json> request; // what the endpoint received
    std::string err;
    std::string out;
};

// Gives an empty string for a file that cannot be opened as well as for an empty one.
std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// An endpoint where vorda-request expects the caller's agent, answering every request "{}".
class VordaRequestTool : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without this, closing the socket could leave an undelivered reply behind, and ending the
        // context would wait for it.
        m_rep.set(zmq::sockopt::linger, 0);
        // The socket file has to exist before the tool starts. Its name is built from the same
        // login that run() passes as --user, which is how the two meet.
        m_rep.bind("ipc://" + (m_dir.path() / ("vorda-" + login())).string());
    }

    static std::string login() { return loginNameOfRealUid().value(); }

    /// Runs the tool with `args` after the socket options, writing `input` to its standard
    /// input; the input stays open when `keepOpen`, or is closed before the tool starts when
    /// it is absent.
    Outcome run(const std::vector<std::string>& args, const std::optional<std::string>& input,
                bool keepOpen = false)
    {
        // The fixed options come first and the case's own follow. A repeated option takes its last
        // value: with "--timeout 10" here and "--timeout 0.5" in args, the tool reports 0.5 s.
        std::vector<std::string> argv = {VORDA_REQUEST_PATH,
                                         "--socket-dir",
                                         m_dir.path().string(),
                                         "--user",
                                         login(),
                                         "--timeout",
                                         "10"};
        argv.insert(argv.end(), args.begin(), args.end());
        // posix_spawn wants writable char pointers ending in a null one. They point into the
        // strings of argv, which must not change from here until the spawn.
        std::vector<char*> cargv;
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);

        int in[2];
        EXPECT_EQ(pipe(in), 0);
        const std::string errPath = (m_dir.path() / "err").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // An absent input leaves the child with no descriptor 0 at all, so its read fails. That
        // differs from an empty input, where the read succeeds and meets the end at once.
        if (input) {
            posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        } else {
            posix_spawn_file_actions_addclose(&actions, 0);
        }
        const std::string outPath = (m_dir.path() / "out").string();
        // Both output files are truncated at each run, so an Outcome never holds text of an
        // earlier one. Files rather than pipes mean that nobody has to drain them while the tool
        // runs.
        posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        // File actions run in the order they were added, so the read end is closed only after it
        // was copied to descriptor 0.
        posix_spawn_file_actions_addclose(&actions, in[0]);
        // If the child kept its own copy of the write end, it would never see the end of its
        // input, even after the parent closed its copy.
        posix_spawn_file_actions_addclose(&actions, in[1]);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        Outcome result;
        if (spawned != 0) {
            close(in[1]);
            // run() returns a value, so the fatal ASSERT macros cannot be used in it; the failure
            // is recorded and the default Outcome goes back.
            ADD_FAILURE() << "cannot start vorda-request";
            return result;
        }
        // The whole input is written before the loop below starts to serve. The longest one here
        // is 4096 bytes, which fits into a Linux pipe's buffer, so the write does not wait for the
        // tool to read.
        if (input && !input->empty()) {
            EXPECT_EQ(write(in[1], input->data(), input->size()),
                      static_cast<ssize_t>(input->size()));
        }
        // Closing the write end is what gives the tool the end of its input. With keepOpen it has
        // to decide from the bytes it already has.
        if (!keepOpen) {
            close(in[1]);
        }

        const auto deadline = Clock::now() + vorda::test::kEventDeadline;
        int status = 0;
        bool ended = false;
        // One thread both serves the socket and watches the child: it waits up to 20 ms for a
        // request, then asks without blocking whether the child has ended. Blocking in either
        // would stall the other, as the tool may exit without sending, or wait for a reply before
        // it exits.
        while (!ended && Clock::now() < deadline) {
            zmq::pollitem_t item{m_rep.handle(), 0, ZMQ_POLLIN, 0};
            zmq::poll(&item, 1, std::chrono::milliseconds(20));
            if (item.revents & ZMQ_POLLIN) {
                zmq::message_t message;
                (void)m_rep.recv(message, zmq::recv_flags::none);
                // The last argument turns exceptions off: malformed text becomes a discarded
                // value, which then fails the test's comparison instead of ending the loop with
                // the child still running.
                result.request = json::parse(message.to_string(), nullptr, false);
                // A REP socket must send before it can receive again. Skipping the reply makes the
                // tool run into its time limit and leaves this socket unable to take another
                // request.
                if (m_answer) {
                    m_rep.send(zmq::buffer(*m_answer), zmq::send_flags::none);
                }
            }
            ended = waitpid(pid, &status, WNOHANG) == pid;
        }
        // A tool that hangs, for instance by waiting for the end of an input kept open, is killed,
        // and the blocking waitpid reaps it so that no zombie is left.
        if (!ended) {
            ADD_FAILURE() << "vorda-request did not end";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        if (keepOpen) {
            close(in[1]);
        }
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.err = readFile(errPath);
        result.out = readFile(outPath);
        return result;
    }

    // Declared first and so destroyed last: the socket and its context are gone before the
    // directory that holds the socket file.
    test::TempDir m_dir;
    /// Nothing: the request is taken and never answered.
    std::optional<std::string> m_answer = "{}";
    zmq::context_t m_context;
    // Must stay below m_context, which it is built from. Being destroyed before it also matters,
    // since ending a context waits until its sockets are closed.
    zmq::socket_t m_rep{m_context, zmq::socket_type::rep};
};

TEST_F(VordaRequestTool, TakesThePasswordFromStandardInput)
{
    struct Case
    {
        const char* name;
        std::string input;
        bool keepOpen;
        int status;
        // An empty string is a password that was sent; only nullopt means that no request may go
        // out.
        std::optional<std::string> sent; // the request's password; nothing when none was sent
        // Looked for only in cases where nothing is sent. Most of those blame the input, so only a
        // case with another cause names its own text.
        const char* error = "standard input";
    };
    // Sits exactly on the limit for the line: 1000 bytes pass the input check and fail later with
    // 5 for the size of the request, while 1001 bytes are already refused with 2.
    const std::string longest(1000, 'a');
    // What fits with this record into the agent's request limit.
    const std::string fits(850, 'a');
    // The case with a NUL gives its length, 6, because a string built from the bare literal would
    // stop at "pa" and test something else.
    const Case cases[] = {
        {"one line", "s3cret\n", false, 0, "s3cret"},
        {"no line feed at the end", "s3cret", false, 0, "s3cret"},
        {"a line ending in CR LF", "s3cret\r\n", false, 0, "s3cret"},
        {"only the first line is the password", "first\nsecond\n", false, 0, "first"},
        {"the first line is read without waiting for the end", "first\nmore", true, 0, "first"},
        {"empty input is an empty password", "", false, 0, ""},
        {"an empty first line is an empty password", "\nsecond\n", false, 0, ""},
        {"spaces and UTF-8 are kept", " p\xc3\xa4ss word \n", false, 0, " p\xc3\xa4ss word "},
        {"a long password that fits the request", fits + "\n", false, 0, fits},
        {"the longest password makes a request the agent would cut: not sent", longest + "\n",
         false, 5, std::nullopt, "longer than the agent takes"},
        {"one byte too long", longest + "a\n", false, 2, std::nullopt},
        {"an endless line is refused without reading it to the end", std::string(4096, 'b'), true,
         2, std::nullopt},
        {"a NUL byte", std::string("pa\0ss\n", 6), false, 2, std::nullopt},
        {"not UTF-8", "caf\xe9\n", false, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = run(
            {"--type", "LoginAndPassword", "--job-id", "7", "--login", "alice", "--password-stdin"},
            c.input, c.keepOpen);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.sent) {
            ASSERT_TRUE(r.request);
            EXPECT_EQ((*r.request)["messageType"], "LoginAndPassword");
            EXPECT_EQ((*r.request)["login"], "alice");
            EXPECT_EQ((*r.request)["password"], *c.sent);
        } else {
            EXPECT_FALSE(r.request) << "a request went out";
            EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
        }
    }
}

TEST_F(VordaRequestTool, PasswordOptionsAndStandardInputThatIsNotThere)
{
    // The pipe is there but empty. Without --password-stdin it must not replace the given password
    // with an empty one.
    Outcome r = run({"--job-id", "7", "--password", "given"}, "");
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(r.request);
    EXPECT_EQ((*r.request)["password"], "given");

    r = run({"--job-id", "7", "--password", "given", "--password-stdin"}, "piped\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(r.request);
    EXPECT_NE(r.err.find("not both"), std::string::npos) << r.err;

    // Standard input is closed here, not empty: an empty one would be taken as an empty password
    // and sent, a failed read must end with 2.
    r = run({"--job-id", "7", "--password-stdin"}, std::nullopt);
    EXPECT_EQ(r.status, 2);
    EXPECT_FALSE(r.request);
    EXPECT_NE(r.err.find("cannot read the password"), std::string::npos) << r.err;
}

// A reply goes to a terminal: nothing in it may drive the terminal.
TEST_F(VordaRequestTool, PrintsControlCharactersOfTheReplyEscaped)
{
    struct Case
    {
        const char* name;
        std::string reply;
        std::string shown;
    };
    // The CSI literal is split in two because "2" is a hex digit and would otherwise become part
    // of the \x9b escape. In the first case the backslash sequence is plain text of the reply, so
    // it must come out unchanged rather than decoded. The last case ends in a lead byte with
    // nothing after it, and each of its two stray bytes is shown as its own \x form.
    const Case cases[] = {
        {"plain JSON stays as it is", R"({"login": "b\u00e4r"})", R"({"login": "b\u00e4r"})"},
        {"an escape sequence", "x\x1b]0;owned\x07y", "x\\u001B]0;owned\\u0007y"},
        {"carriage return and DEL; line feed and tab kept", "a\r\n\tb\x7f", "a\\u000D\n\tb\\u007F"},
        {"a C1 control (CSI)",
         "a\xc2\x9b"
         "2J",
         "a\\u009B2J"},
        {"UTF-8 text is kept", "gr\xc3\xbc\xc3\x9f", "gr\xc3\xbc\xc3\x9f"},
        {"bytes that are not UTF-8", "a\xff\xc3", "a\\xFF\\xC3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_answer = c.reply;
        const Outcome r = run({"--job-id", "7"}, std::nullopt);
        EXPECT_EQ(r.status, 0) << r.err;
        // The tool adds one line feed after the reply, which is not part of what is escaped.
        EXPECT_EQ(r.out, c.shown + "\n");
    }
}

// A ticket request goes out in the protocol's form; the reply is summed up, and the ticket
// itself is printed only when asked for.
TEST_F(VordaRequestTool, TicketRequestPrintsASummaryNotTheTicket)
{
    // The summary gives the decoded size: four base64 characters carry three bytes, so these 8
    // characters count as 6 bytes. The end time is in seconds since 1970 and is printed in UTC.
    const std::string ticketReply =
        R"({"messageType":"KerberosTicket","jobId":"7","status":"ticket","ticket":"c2VjcmV0",)"
        R"("client":"alice@EX.ORG","endTime":1900000000})";
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        std::string reply;
        int status;
        std::string out;
    };
    const Case cases[] = {
        {"a ticket",
         {},
         ticketReply,
         0,
         "ticket for job 7 as alice@EX.ORG, ends 2030-03-17T17:46:40Z, 6 bytes\n"},
        {"a ticket shown",
         {"--show-ticket"},
         ticketReply,
         0,
         "ticket for job 7 as alice@EX.ORG, ends 2030-03-17T17:46:40Z, 6 bytes\nc2VjcmV0\n"},
        {"no ticket",
         {},
         R"({"messageType":"KerberosTicket","jobId":"7","status":"none","reason":"run kinit"})",
         9,
         "no ticket: run kinit\n"},
        {"refused",
         {},
         R"({"messageType":"KerberosTicket","jobId":"7","status":"refused","reason":"\u001b[2J"})",
         9,
         "refused: \\u001B[2J\n"},
        {"not a ticket reply", {}, "{}", 5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_answer = c.reply;
        std::vector<std::string> args = {"--ticket", "Print.Ex.org", "--job-id",
                                         "7",        "--service",    "HTTP"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args, std::nullopt);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.out.find("secret"), std::string::npos);
        ASSERT_TRUE(r.request);
        // Comparing the whole object also rejects extra fields. The host keeps its capitals, and
        // the login is filled in although the case passes no --login.
        EXPECT_EQ(*r.request, json({{"messageType", "KerberosTicket"},
                                    {"jobId", "7"},
                                    {"login", login()},
                                    {"host", "Print.Ex.org"},
                                    {"service", "HTTP"}}));
    }
    // Each row breaks one rule: no job id, an address in place of a host name, a service with a
    // slash, --show-ticket without --ticket, and --ticket together with --raw. Only the first row
    // spells out its type, from which the type of the list is deduced; the bare braces after it
    // could not supply it.
    for (const std::vector<std::string>& wrong :
         {std::vector<std::string>{"--ticket", "print.ex.org"},
          {"--ticket", "10.0.0.1", "--job-id", "7"},
          {"--ticket", "print.ex.org", "--job-id", "7", "--service", "krbtgt/EX.ORG"},
          {"--show-ticket", "--job-id", "7"},
          {"--ticket", "print.ex.org", "--job-id", "7", "--raw", "{}"}}) {
        const Outcome r = run(wrong, std::nullopt);
        EXPECT_EQ(r.status, 2) << wrong.front();
        EXPECT_FALSE(r.request) << "nothing is sent";
    }
}

// Each wrong use gets one message that says what went wrong, and its own exit code.
TEST_F(VordaRequestTool, ErrorsSayWhatWentWrong)
{
    // Holds no socket, so pointing --socket-dir at it gives the case where no agent is there.
    test::TempDir empty;
    ::chmod(empty.path().c_str(), 0700);
    const std::string noSocket = (empty.path() / ("vorda-" + login())).string();
    const std::string socket = (m_dir.path() / ("vorda-" + login())).string();
    struct Case
    {
        const char* name;
        std::vector<std::string> args;
        bool answered;
        int status;
        // Compared with the start of the error output, so nothing may be printed before it. The
        // line feed at its end makes sure that the message stops there.
        std::string error;
    };
    const Case cases[] = {
        {"an unknown option",
         {"--nonsense"},
         true,
         2,
         "vorda-request: unknown option --nonsense\n"},
        {"an unknown option with a value",
         {"--nonsense", "1"},
         true,
         2,
         "vorda-request: unknown option --nonsense\n"},
        {"a stray word", {"stray"}, true, 2, "vorda-request: unknown argument \"stray\"\n"},
        {"an option without its value",
         {"--job-id"},
         true,
         2,
         "vorda-request: --job-id needs a value\n"},
        {"a time limit that is no number",
         {"--timeout", "soon"},
         true,
         2,
         "vorda-request: --timeout takes a number of seconds, not \"soon\"\n"},
        {"no such user",
         {"--user", "nobodyhere"},
         true,
         5,
         "vorda-request: no user nobodyhere on this machine\n"},
        {"no agent",
         {"--socket-dir", empty.path().string()},
         true,
         8,
         "vorda-request: no agent at " + noSocket + " (the Vorda agent of " + login() +
             " is not running)\n"},
        {"an agent that does not answer",
         {"--timeout", "1"},
         false,
         3,
         "vorda-request: no answer from the agent at " + socket + " in 1 s\n"},
        {"half a second",
         {"--timeout", "0.5"},
         false,
         3,
         "vorda-request: no answer from the agent at " + socket + " in 0.5 s\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.answered) {
            m_answer = "{}";
        } else {
            m_answer.reset();
        }
        // A valid job id comes first, so that the words added by the case are the only thing wrong
        // with the command line.
        std::vector<std::string> args = {"--job-id", "7"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args, std::nullopt);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The message first; a command line that is wrong is followed by the usage.
        EXPECT_EQ(r.err.substr(0, c.error.size()), c.error) << r.err;
        // The usage must appear exactly when the status is 2; for a missing agent or a timeout it
        // would only bury the message.
        EXPECT_EQ(r.err.find("Usage:") != std::string::npos, c.status == 2) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        if (!c.answered) {
            // The endpoint is a REP socket: a new one for the next case.
            m_rep.close();
            m_rep = zmq::socket_t(m_context, zmq::socket_type::rep);
            // Options belong to a socket, not to its context, so the new one needs its linger set
            // again.
            m_rep.set(zmq::sockopt::linger, 0);
            m_rep.bind("ipc://" + socket);
        }
    }
}

TEST_F(VordaRequestTool, HelpNamesTheDefaultTimeLimitAndEveryExitCode)
{
    const Outcome r = run({"--help"}, std::nullopt);
    EXPECT_EQ(r.status, 0);
    // run() has already passed "--timeout 10", so finding 300 shows that the help gives the
    // built-in default and not the value in effect.
    EXPECT_NE(r.out.find("--timeout SECONDS      give up after this long (default 300"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("8 no agent"), std::string::npos) << r.out;
}

// A socket of another user at the path: not even connected to, so its owner hears nothing.
TEST_F(VordaRequestTool, RefusesASocketOfAnotherUser)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "giving the socket to another user needs root";
    }
    const std::string socket = (m_dir.path() / ("vorda-" + login())).string();
    // Changes the owner of the socket file that SetUp() bound. The endpoint stays open and would
    // still receive a request, so an absent one shows that the tool held back.
    ASSERT_EQ(::lchown(socket.c_str(), 65534, 65534), 0);
    const Outcome r =
        run({"--type", "LoginAndPassword", "--job-id", "7", "--password-stdin"}, "s3cret\n");
    EXPECT_EQ(r.status, 6) << r.err;
    EXPECT_FALSE(r.request) << "the request went to another user's socket";
    EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
    EXPECT_TRUE(r.out.empty());
}

} // namespace
} // namespace vorda::agent
