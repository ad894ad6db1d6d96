// The release of one job, with the agent and the print servers played by scripted fakes:
// which identity goes out, when the user is asked, and how each outcome ends the backend.
#include "PrintRelease.h"

#include "vorda/HeldJobs.h"
#include "vorda/KerberosTicket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>

using namespace vorda;
using namespace vorda::backend;

namespace {

// Typed as the password in many scripted answers and then searched for in the lines a run writes,
// so it must be text that no ordinary message contains.
constexpr const char* kSecret = "Pa55-w0rd!";

// What a test needs to know of one SendRequest, copied during the call because the tests look at
// it after the run has ended.
struct SentRequest
{
    std::string host;
    int port;
    std::string login;
    // No password and an empty password stay distinct here, since the login, owner and kerberos
    // methods must send none at all.
    std::optional<std::string> password;
    std::string resource;
    bool encrypted;
    bool probe;
    std::chrono::milliseconds silenceLimit;
    std::vector<std::string> pins;
};

/// Plays the print servers: each send takes the next scripted result (probes from their
/// own script); an empty script accepts.
class FakeServers : public PrintServerConnection
{
public:
    // Results for sends of the document, used from the front. A case can thus script these without
    // counting the probes that come before them.
    std::deque<SendResult> script;
    // Results for requests with probeOnly set. A probe answered with AuthRefused still shows that
    // a server is there: with {kUnreachable, kRefused} the user is asked and the job goes to the
    // second server.
    std::deque<SendResult> probeScript;
    // Probes and document sends together in the order they happened, told apart by the probe flag.
    std::vector<SentRequest> sent;

    SendResult send(const SendRequest& request) override
    {
        // Recorded before a result is picked, so attempts that fail are listed too. The values
        // follow the member order of SentRequest, and the password is copied into a string of its
        // own so that the record does not depend on the caller's.
        sent.push_back(
            {request.host, request.port, request.login,
             request.password ? std::optional<std::string>(*request.password) : std::nullopt,
             request.resource, request.encrypted, request.probeOnly, request.silenceLimit,
             request.pinnedCertificates});
        // A reference, so that the pop below shortens the script itself and not a copy of it.
        std::deque<SendResult>& from = request.probeOnly ? probeScript : script;
        // A script therefore lists just the results before the first success: with {kUnreachable}
        // the first server fails and the second takes the job. Likewise an unscripted probe finds
        // its server present.
        if (from.empty()) {
            return {SendResult::Kind::Accepted, "", std::nullopt};
        }
        // Copied before the pop, which destroys the element at the front.
        SendResult next = from.front();
        from.pop_front();
        return next;
    }
};

// Stands in for the user's agent on both of its channels: ask takes JobInfo questions from script,
// askText takes text requests from textScript. Both record the request before answering, so a test
// can check what was asked even when the answer is a failure.
class FakeAgent : public Agent
{
public:
    std::deque<AgentAnswer> script;
    std::vector<JobInfo> asked;
    /// Set while the request waits, as SIGTERM from CUPS would.
    std::atomic<bool>* stopWhileAsked = nullptr;

    // The time limit is ignored and the answer comes at once; a timeout is played by scripting an
    // answer of kind NoAnswer.
    AgentAnswer ask(const JobInfo& request, std::chrono::milliseconds) override
    {
        asked.push_back(request);
        // Set before the answer is returned, so the release already finds the stop flag raised
        // when it looks at that answer.
        if (stopWhileAsked) {
            *stopWhileAsked = true;
        }
        // With nothing scripted the request comes back as its own reply. That is enough for the
        // web page message, while a login question answered this way still has the question's type
        // instead of Print and so cannot release the job by accident.
        if (script.empty()) {
            AgentAnswer echo;
            echo.kind = AgentAnswer::Kind::Reply;
            echo.reply = request;
            return echo;
        }
        AgentAnswer next = script.front();
        script.pop_front();
        return next;
    }

    std::deque<AgentAnswer> textScript;
    std::vector<std::string> askedText;

    AgentAnswer askText(const std::string& request, std::chrono::milliseconds) override
    {
        askedText.push_back(request);
        // Without a script the base class answers, with a time limit of zero.
        if (textScript.empty()) {
            return Agent::askText(request, {});
        }
        AgentAnswer next = textScript.front();
        textScript.pop_front();
        return next;
    }
};

// One object serves as status channel and system log, and the tests pass it to PrintRelease for
// both. Their lines land in a single list, which lets a test check the order of a status line
// relative to a log line.
class Lines : public StatusChannel, public SystemLog
{
public:
    // Each entry carries a prefix naming the call it came from, such as "INFO: " or "STATE: "; log
    // entries begin with "LOG " and the priority.
    std::vector<std::string> all;
    void info(std::string_view m) override { all.push_back("INFO: " + std::string(m)); }
    void warning(std::string_view m) override { all.push_back("WARNING: " + std::string(m)); }
    void error(std::string_view m) override { all.push_back("ERROR: " + std::string(m)); }
    void state(std::string_view m) override { all.push_back("STATE: " + std::string(m)); }
    void jobState(std::string_view m) override { all.push_back("JOBSTATE: " + std::string(m)); }
    void debug(std::string_view m) override { all.push_back("DEBUG: " + std::string(m)); }
    // A write without a priority counts as Notice. The status test rejects lines starting with
    // "LOG notice:", so a message about a single job has to go through writeAt with another
    // priority.
    void write(std::string_view m) override { writeAt(Priority::Notice, m); }
    void writeAt(Priority priority, std::string_view m) override
    {
        // Indexed by the numeric value of the priority, so the names must keep the order of the
        // enumerators and the value must lie between 0 and 4. Value 1 gives the prefix "LOG
        // warning: ".
        static constexpr const char* names[] = {"err", "warning", "notice", "info", "debug"};
        all.push_back(std::string("LOG ") + names[static_cast<int>(priority)] + ": " +
                      std::string(m));
    }

    /// Whether a line starts with each of `starts`, in this order.
    bool hasInOrder(const std::vector<std::string>& starts) const
    {
        // The search resumes from here for each start and never goes back, which is what enforces
        // the order. Other lines may stand in between.
        auto from = all.begin();
        for (const std::string& start : starts) {
            from = std::find_if(from, all.end(),
                                [&](const std::string& line) { return line.starts_with(start); });
            // Has to come before the step forward, because an end iterator must not be
            // incremented.
            if (from == all.end()) {
                return false;
            }
            // Moves past the line just found so that it cannot serve twice: two equal starts need
            // two lines.
            ++from;
        }
        // Also reached for an empty list, so asking for no lines succeeds.
        return true;
    }
};

// The answer of a user who pressed print. The default job id is the one twoServerJob uses; passing
// "43" instead makes an answer that belongs to another job, which must hold the job and send
// nothing.
AgentAnswer print(const std::string& login, const std::string& password,
                  const std::string& jobId = "42")
{
    AgentAnswer answer;
    answer.kind = AgentAnswer::Kind::Reply;
    answer.reply.setMessageType("Print");
    answer.reply.setJobId(jobId);
    answer.reply.setLogin(login);
    answer.reply.setPassword(password);
    return answer;
}

// Built from print so that the job id still matches and the message type is what decides the
// outcome, for example CancelPrint.
AgentAnswer replyOfType(const std::string& type)
{
    AgentAnswer answer = print("", "");
    answer.reply.setMessageType(type);
    return answer;
}

// An answer that carries a reason instead of a reply. The reason is the same for each kind, so a
// test that checks the text for another kind sets its own, as the status test does for NoAnswer.
AgentAnswer noReply(AgentAnswer::Kind kind)
{
    AgentAnswer answer;
    answer.kind = kind;
    answer.reason = "the Vorda agent of alice is not running";
    return answer;
}

// The fixed message turns up again in the expected status lines, in brackets after phrases such as
// "No print server can be reached". Fields not given here keep their defaults.
SendResult result(SendResult::Kind kind, std::optional<std::string> moreInfo = std::nullopt)
{
    return {kind, "what the server said", std::move(moreInfo)};
}

// Adds the IPP status code, which PrintRelease may weigh beside the kind: the same kind can lead
// to different endings.
SendResult withStatus(SendResult::Kind kind, int ippStatus)
{
    SendResult r = result(kind);
    r.ippStatus = ippStatus;
    return r;
}

const SendResult kRefused = result(SendResult::Kind::AuthRefused);
const SendResult kUnreachable = result(SendResult::Kind::Unreachable);
// Shares its kind with a plain rejection but ends differently. A plain Rejected cancels the job at
// once, whereas this status lets the next server be tried and stops the queue if no server takes
// the job.
const SendResult kNotFound = withStatus(SendResult::Kind::Rejected, 0x0406);
// Counted as Unreachable although the server did answer, so the job moves on to the next server
// and waits for a new round if none accepts.
const SendResult kNotAccepting = withStatus(SendResult::Kind::Unreachable, 0x0506);
// Has the same status code as kUnclear, so the kind must decide. After Failed the server holds no
// part of the job and the next one may have it; after Unclear a second send could print the job
// twice, so it is held.
const SendResult kDropped = withStatus(SendResult::Kind::Failed, 0x0500);
const SendResult kUnclear = withStatus(SendResult::Kind::Unclear, 0x0500);

// One run of a release, from the settings and scripts to the expected traces. Rows fill the
// members by position: to set a late one such as inClass, a row has to write out those before it,
// with {} and the default wait where nothing special is meant.
struct Case
{
    // Also becomes part of the test's name, with characters other than letters and digits turned
    // into underscores. Two names must still differ after that, because googletest wants unique
    // names in a suite.
    const char* name;
    PropertyDictionary settings;
    std::vector<AgentAnswer> answers;
    // Results of document sends, not of probes, and no more than are needed before a success,
    // since FakeServers accepts once its script is empty.
    std::vector<SendResult> results;
    bool controlCommand = false;
    // How the run must end. Hold also switches on checks of the queue's message at the end of
    // EndsAsExpected.
    BackendStatus expected = BackendStatus::Ok;
    // The whole sequence of questions to the agent. An empty list means the user must not be asked
    // at all.
    std::vector<std::string> askedTypes;
    /// login and password of each send, in order; password "-" for none
    std::vector<std::pair<std::string, std::string>> sentAs;
    /// what the servers answer to "are you there" before the user is asked
    std::vector<SendResult> probes = {};
    /// CUPS asks the backend to stop while the agent is asked
    bool stopWhileAsked = false;
    /// how long the user's answer is kept for new rounds over the servers
    std::chrono::milliseconds waitForServers = std::chrono::hours(1);
    /// the host of each send, probes included ("?host" for a probe), when the case says
    std::vector<std::string> hosts = {};
    /// the job was sent to a printer class
    bool inClass = false;
};

// The method decides whether the user is asked. With password or login, servers are probed before
// the question; with owner or text, the document is sent straight away without a probe.
const PropertyDictionary kPassword{{"authMethod", "password"}};
const PropertyDictionary kLogin{{"authMethod", "login"}};
const PropertyDictionary kOwner{{"authMethod", "owner"}};
const PropertyDictionary kText{{"authMethod", "text"}, {"authText", "printdesk"}};

// Scripts are read across rounds over the two servers. In "servers back within the wait" four
// kUnreachable results use up two rounds, and the fifth send, to the first server again, finds the
// script empty and is accepted. With a wait of 0 ms there is one round and then the job is held;
// in a printer class the run also stops after one round but ends with Failed, so that CUPS can try
// the next printer.
const std::vector<Case> kCases = {
    {"owner sends under the job's user without asking",
     kOwner,
     {},
     {},
     false,
     BackendStatus::Ok,
     {},
     {{"alice", "-"}}},
    {"text sends under the configured text without asking",
     kText,
     {},
     {},
     false,
     BackendStatus::Ok,
     {},
     {{"printdesk", "-"}}},
    {"text without a text stops the queue and sends nothing",
     {{"authMethod", "text"}, {"authText", ""}},
     {},
     {},
     false,
     BackendStatus::Stop,
     {},
     {}},
    {"password asks for login and password and sends what the user typed",
     kPassword,
     {print("bob", kSecret)},
     {},
     false,
     BackendStatus::Ok,
     {"LoginAndPassword"},
     {{"bob", kSecret}}},
    {"login asks for the login only",
     kLogin,
     {print("bob", "")},
     {},
     false,
     BackendStatus::Ok,
     {"Login"},
     {{"bob", "-"}}},
    {"an empty login in the answer keeps the job's user",
     kLogin,
     {print("", "")},
     {},
     false,
     BackendStatus::Ok,
     {"Login"},
     {{"alice", "-"}}},
    {"a method of no known name asks for login and password",
     {{"authMethod", "Password"}},
     {print("bob", kSecret)},
     {},
     false,
     BackendStatus::Ok,
     {"LoginAndPassword"},
     {{"bob", kSecret}}},
    {"a control command goes out at once under the job's user",
     kPassword,
     {},
     {},
     true,
     BackendStatus::Ok,
     {},
     {{"alice", "-"}}},
    {"CancelPrint cancels the job and sends nothing",
     kPassword,
     {replyOfType("CancelPrint")},
     {},
     false,
     BackendStatus::Cancel,
     {"LoginAndPassword"},
     {}},
    {"no agent holds the job and sends nothing",
     kPassword,
     {noReply(AgentAnswer::Kind::NoAgent)},
     {},
     false,
     BackendStatus::Hold,
     {"LoginAndPassword"},
     {}},
    {"the agent ending before the user decided (a logout) holds the job and sends nothing",
     kPassword,
     {noReply(AgentAnswer::Kind::Gone)},
     {},
     false,
     BackendStatus::Hold,
     {"LoginAndPassword"},
     {}},
    {"no answer in time holds the job",
     kLogin,
     {noReply(AgentAnswer::Kind::NoAnswer)},
     {},
     false,
     BackendStatus::Hold,
     {"Login"},
     {}},
    {"an endpoint that is not the user's holds the job",
     kPassword,
     {noReply(AgentAnswer::Kind::Unsafe)},
     {},
     false,
     BackendStatus::Hold,
     {"LoginAndPassword"},
     {}},
    {"an answer for another job holds the job",
     kPassword,
     {print("bob", kSecret, "43")},
     {},
     false,
     BackendStatus::Hold,
     {"LoginAndPassword"},
     {}},
    {"an answer of an unknown type holds the job",
     kPassword,
     {replyOfType("LoginAndPassword")},
     {},
     false,
     BackendStatus::Hold,
     {"LoginAndPassword"},
     {}},
    {"refused credentials are asked for again with the retry type",
     kPassword,
     {print("bob", "wrong"), print("bob", kSecret)},
     {kRefused},
     false,
     BackendStatus::Ok,
     {"LoginAndPassword", "LoginAndPasswordRetry"},
     {{"bob", "wrong"}, {"bob", kSecret}}},
    {"the login method retries with LoginRetry",
     kLogin,
     {print("bob", ""), print("carol", "")},
     {kRefused},
     false,
     BackendStatus::Ok,
     {"Login", "LoginRetry"},
     {{"bob", "-"}, {"carol", "-"}}},
    {"three refused retries hold the job, the queue unchanged",
     kPassword,
     {print("b", "1"), print("b", "2"), print("b", "3"), print("b", "4")},
     {kRefused, kRefused, kRefused, kRefused},
     false,
     BackendStatus::Hold,
     {"LoginAndPassword", "LoginAndPasswordRetry", "LoginAndPasswordRetry",
      "LoginAndPasswordRetry"},
     {{"b", "1"}, {"b", "2"}, {"b", "3"}, {"b", "4"}}},
    {"cancel in the retry window cancels",
     kPassword,
     {print("bob", "wrong"), replyOfType("CancelPrint")},
     {kRefused},
     false,
     BackendStatus::Cancel,
     {"LoginAndPassword", "LoginAndPasswordRetry"},
     {{"bob", "wrong"}}},
    {"owner refused holds the job without asking",
     kOwner,
     {},
     {kRefused},
     false,
     BackendStatus::Hold,
     {},
     {{"alice", "-"}}},
    {"an unreachable server passes the job to the next",
     kOwner,
     {},
     {kUnreachable},
     false,
     BackendStatus::Ok,
     {},
     {{"alice", "-"}, {"alice", "-"}}},
    {"no reachable server for the whole wait holds the job, never left to CUPS's retries",
     kOwner,
     {},
     {kUnreachable, kUnreachable},
     false,
     BackendStatus::Hold,
     {},
     {{"alice", "-"}, {"alice", "-"}},
     {},
     false,
     std::chrono::milliseconds(0)},
    {"servers back within the wait take the job in the same run",
     kOwner,
     {},
     {kUnreachable, kUnreachable, kUnreachable, kUnreachable},
     false,
     BackendStatus::Ok,
     {},
     {{"alice", "-"}, {"alice", "-"}, {"alice", "-"}, {"alice", "-"}, {"alice", "-"}},
     {},
     false,
     std::chrono::hours(1),
     {"first.example", "second.example", "first.example", "second.example", "first.example"}},
    {"a job the server refuses is cancelled",
     kOwner,
     {},
     {result(SendResult::Kind::Rejected)},
     false,
     BackendStatus::Cancel,
     {},
     {{"alice", "-"}}},
    {"an upload the server holds no part of passes the job to the next server",
     kOwner,
     {},
     {kDropped},
     false,
     BackendStatus::Ok,
     {},
     {{"alice", "-"}, {"alice", "-"}},
     {},
     false,
     std::chrono::hours(1),
     {"first.example", "second.example"}},
    {"a job the server may hold already goes nowhere else and is held",
     kOwner,
     {},
     {kUnclear},
     false,
     BackendStatus::Hold,
     {},
     {{"alice", "-"}},
     {},
     false,
     std::chrono::hours(1),
     {"first.example"}},
    {"after the user's answer, a job the server may hold is held, not sent again",
     kPassword,
     {print("bob", kSecret)},
     {kUnclear},
     false,
     BackendStatus::Hold,
     {"LoginAndPassword"},
     {{"bob", kSecret}},
     {},
     false,
     std::chrono::hours(1),
     {"?first.example", "first.example"}},
    {"a server not accepting jobs passes the job to the next",
     kOwner,
     {},
     {kNotAccepting},
     false,
     BackendStatus::Ok,
     {},
     {{"alice", "-"}, {"alice", "-"}}},
    {"a wrong queue path on every server stops the queue",
     kOwner,
     {},
     {kNotFound, kNotFound},
     false,
     BackendStatus::Stop,
     {},
     {{"alice", "-"}, {"alice", "-"}}},
    {"a wrong queue path outweighs an unreachable second server",
     kOwner,
     {},
     {kNotFound, kUnreachable},
     false,
     BackendStatus::Stop,
     {},
     {{"alice", "-"}, {"alice", "-"}}},
    {"a wrong queue path on the first server still prints on the second",
     kOwner,
     {},
     {kNotFound},
     false,
     BackendStatus::Ok,
     {},
     {{"alice", "-"}, {"alice", "-"}}},
    {"busy everywhere is waited for in this run, as CUPS's ipp backend does",
     kOwner,
     {},
     {withStatus(SendResult::Kind::Unreachable, 0x0507), kNotAccepting},
     false,
     BackendStatus::Ok,
     {},
     {{"alice", "-"}, {"alice", "-"}, {"alice", "-"}},
     {},
     false,
     std::chrono::hours(1),
     {"first.example", "second.example", "first.example"}},
    {"busy for the whole time holds the job",
     kOwner,
     {},
     {kNotAccepting, withStatus(SendResult::Kind::Unreachable, 0x0507)},
     false,
     BackendStatus::Hold,
     {},
     {{"alice", "-"}, {"alice", "-"}},
     {},
     false,
     std::chrono::milliseconds(0)},
    {"no server answers for the whole wait: held without asking the user",
     kPassword,
     {},
     {},
     false,
     BackendStatus::Hold,
     {},
     {},
     {kUnreachable, kUnreachable},
     false,
     std::chrono::milliseconds(0)},
    {"a server that answers within the wait is used, and only then the user asked",
     kPassword,
     {print("bob", kSecret)},
     {},
     false,
     BackendStatus::Ok,
     {"LoginAndPassword"},
     {{"bob", kSecret}},
     {kUnreachable, kUnreachable},
     false,
     std::chrono::hours(1),
     {"?first.example", "?second.example", "?first.example", "first.example"}},
    {"the user is asked once a later server answers, and the job goes there",
     kPassword,
     {print("bob", kSecret)},
     {},
     false,
     BackendStatus::Ok,
     {"LoginAndPassword"},
     {{"bob", kSecret}},
     {kUnreachable, kRefused},
     false,
     std::chrono::hours(1),
     {"?first.example", "?second.example", "second.example"}},
    {"a wrong queue path found before asking stops the queue and asks nothing",
     kLogin,
     {},
     {},
     false,
     BackendStatus::Stop,
     {},
     {},
     {kNotFound, kNotFound}},
    {"servers gone after the answer are tried again in this run, not asked again",
     kPassword,
     {print("bob", kSecret)},
     {kDropped, kUnreachable, kUnreachable},
     false,
     BackendStatus::Ok,
     {"LoginAndPassword"},
     {{"bob", kSecret}, {"bob", kSecret}, {"bob", kSecret}, {"bob", kSecret}},
     {},
     false,
     std::chrono::hours(1),
     {"?first.example", "first.example", "second.example", "first.example", "second.example"}},
    {"servers gone after the answer for the whole time hold the job",
     kPassword,
     {print("bob", kSecret)},
     {kUnreachable, kUnreachable},
     false,
     BackendStatus::Hold,
     {"LoginAndPassword"},
     {{"bob", kSecret}, {"bob", kSecret}},
     {},
     false,
     std::chrono::milliseconds(0)},
    {"in a printer class, no reachable server ends the run at once for the next printer",
     kOwner,
     {},
     {kUnreachable, kUnreachable},
     false,
     BackendStatus::Failed,
     {},
     {{"alice", "-"}, {"alice", "-"}},
     {},
     false,
     std::chrono::hours(1),
     {},
     true},
    {"in a printer class, a busy server is not waited for either",
     kPassword,
     {},
     {},
     false,
     BackendStatus::Failed,
     {},
     {},
     {withStatus(SendResult::Kind::Unreachable, 0x0507), kUnreachable},
     false,
     std::chrono::hours(1),
     {},
     true},
    {"SIGTERM while waiting for the agent ends quietly",
     kPassword,
     {noReply(AgentAnswer::Kind::NoAnswer)},
     {},
     false,
     BackendStatus::Ok,
     {"LoginAndPassword"},
     {},
     {},
     true},
};

// Needs no state of its own, as each test builds a fresh Scripted from its Case.
class PrintReleaseTest : public ::testing::TestWithParam<Case>
{};

// The arguments follow the order in which CUPS calls a backend: program, job id, user, title,
// copies, options, file. The id 42 and the user alice are repeated in expected messages throughout
// these tests, so changing them here breaks those texts.
JobInfo twoServerJob()
{
    JobInfo job = JobInfo::initWithArguments(
        std::vector<std::string>{"vorda", "42", "alice", "report.pdf", "1", "", "/tmp/doc"});
    // The order of these two calls is the order in which the servers are tried. The ports differ
    // as well, so a message or request that mixes up the servers shows.
    job.addPrintServer("first.example", 631);
    job.addPrintServer("second.example", 8631);
    return job;
}

/// A job of alice on two servers, the settings (web page off), the agent and the servers
/// playing their scripts, and the lines the run writes.
struct Scripted
{
    JobInfo job = twoServerJob();
    BackendConfiguration configuration;
    FakeAgent agent;
    FakeServers servers;
    Lines lines;

    // Takes the settings by value because it adds one of its own to them.
    Scripted(PropertyDictionary settings, const std::vector<AgentAnswer>& answers,
             const std::vector<SendResult>& results, const std::vector<SendResult>& probes)
    {
        // With the web page on, an accepted job could send the agent a further request, and the
        // lists of asked types would no longer hold login questions alone.
        settings["isWebAppEnabled"] = "0";
        configuration.setDefaults(settings);
        agent.script.assign(answers.begin(), answers.end());
        servers.script.assign(results.begin(), results.end());
        servers.probeScript.assign(probes.begin(), probes.end());
    }

    /// Pauses between rounds end at once.
    BackendStatus run(ReleaseOptions options, bool controlCommand = false)
    {
        // Returning true lets the waiting go on without spending the time. A case with a wait of
        // one hour therefore finishes at once, while the messages still speak of 1 s until the
        // next try.
        options.pause = [](std::chrono::milliseconds) { return true; };
        // The first lines argument is the status channel and the second the system log; both are
        // the same recorder.
        return PrintRelease(job, configuration, agent, servers, lines, lines, options)
            .run(controlCommand);
    }
};

TEST_P(PrintReleaseTest, EndsAsExpected)
{
    const Case& c = GetParam();
    Scripted scripted(c.settings, c.answers, c.results, c.probes);
    FakeAgent& agent = scripted.agent;
    FakeServers& servers = scripted.servers;
    Lines& lines = scripted.lines;
    // Declared here because the agent and the options both keep its address: the fake raises it in
    // the middle of a question and the release reads it through options.stop.
    std::atomic<bool> stop{false};
    if (c.stopWhileAsked) {
        agent.stopWhileAsked = &stop;
    }
    ReleaseOptions options;
    options.resource = "/ipp/print";
    options.stop = &stop;
    options.waitForServers = c.waitForServers;
    options.inClass = c.inClass;

    EXPECT_EQ(scripted.run(options, c.controlCommand), c.expected);
    // A stop that CUPS asked for is no failure, so the missing answer must not be reported as an
    // error even though the agent's script returns NoAnswer.
    if (c.stopWhileAsked) {
        for (const std::string& line : lines.all) {
            EXPECT_FALSE(line.starts_with("ERROR:")) << "not quiet after a cancel: " << line;
        }
    }

    std::vector<std::string> types;
    for (const JobInfo& request : agent.asked) {
        // A missing type gets a visible placeholder, so it fails the comparison below instead of
        // being skipped.
        types.push_back(request.messageType().value_or("(absent)"));
        EXPECT_EQ(request.jobId(), "42");
        // Holds for retries as well: after refused credentials the new question must not hand the
        // old password back to the agent.
        EXPECT_EQ(request.password().value_or(""), "") << "a request carried a password";
    }
    EXPECT_EQ(types, c.askedTypes);
    std::vector<std::pair<std::string, std::string>> sentAs;
    std::vector<std::string> hosts;
    for (const SentRequest& s : servers.sent) {
        // Marking probes with "?" lets a single list show both where the job went and that a
        // server was looked for before the user was asked, as in "?first.example" followed by
        // "first.example".
        hosts.push_back((s.probe ? "?" : "") + s.host);
        EXPECT_EQ(s.resource, "/ipp/print");
        if (s.probe) {
            // Asking whether a server is there carries no password.
            EXPECT_FALSE(s.password);
            // Leaves probes out of sentAs, which describes document sends alone.
            continue;
        }
        // The dash means that no password was sent; an empty one would appear as an empty string
        // and fail the comparison.
        sentAs.emplace_back(s.login, s.password.value_or("-"));
    }
    EXPECT_EQ(sentAs, c.sentAs);
    // An empty list means that the case does not check hosts, not that nothing may be sent; sentAs
    // covers the latter.
    if (!c.hosts.empty()) {
        EXPECT_EQ(hosts, c.hosts);
    }
    if (c.expected == BackendStatus::Ok || c.expected == BackendStatus::Retry) {
        EXPECT_EQ(agent.asked.size(), c.askedTypes.size()) << "asked again";
    }
    // Covers status and log lines alike, for both passwords the cases type. As "wrong" is one of
    // them, no message written during these cases may contain that word, not even in another
    // sense.
    for (const std::string& line : lines.all) {
        for (const char* secret : {kSecret, "wrong"}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << "a password in: " << line;
        }
    }
    if (c.expected == BackendStatus::Hold) {
        // The user sees why in the print queue; only a job held because no agent ran, or it
        // ended before the user decided, is marked for the agent to release when it starts.
        bool shown = false;
        // Whether a line would be recognised as a job to be released when the agent starts. It is
        // read with parseHeldForAgent from the library, so the wording and its reader are tested
        // together.
        bool markedForAgent = false;
        for (const std::string& line : lines.all) {
            shown = shown || line.starts_with("WARNING: Held: ");
            // The status prefix "WARNING: " is nine characters long and is cut off, which leaves
            // text beginning with "Held: ". Testing the prefix first also keeps substr from being
            // called with a position beyond the end of a shorter line.
            markedForAgent =
                markedForAgent || (line.starts_with("WARNING: ") &&
                                   vorda::parseHeldForAgent(std::string_view(line).substr(9)));
        }
        EXPECT_TRUE(shown);
        // Worked out from the script instead of being stored in the case. NoAnswer and Unsafe are
        // left out on purpose: there the user has to release the job by hand.
        const bool agentAbsent = std::any_of(c.answers.begin(), c.answers.end(), [](const auto& a) {
            return a.kind == AgentAnswer::Kind::NoAgent || a.kind == AgentAnswer::Kind::Gone;
        });
        // Checked in both directions, since a job held for another reason, such as refused
        // credentials, must not carry the mark and start again with the agent.
        EXPECT_EQ(markedForAgent, agentAbsent);
    }
}

// Runs EndsAsExpected once for each entry of kCases and names the runs after the cases.
INSTANTIATE_TEST_SUITE_P(Methods, PrintReleaseTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p) {
                                 // Test names may hold letters, digits and underscores, so "no
                                 // answer in time holds the job" becomes
                                 // "no_answer_in_time_holds_the_job". The cast is needed because
                                 // isalnum is undefined for negative char values.
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

// The four requests are: a probe of the first server, which answers; the document to the first
// server, now unreachable; the document to the second, which refuses the credentials; and, after
// the user is asked again, the document to the second, which accepts.
TEST(PrintReleaseServersTest, TriesServersInOrderAndRemembersTheUnreachableOnes)
{
    JobInfo job = twoServerJob();
    BackendConfiguration configuration;
    configuration.setDefaults(PropertyDictionary{{"authMethod", "password"}});
    FakeAgent agent;
    agent.script = {print("bob", "wrong"), print("bob", kSecret)};
    FakeServers servers;
    // Used by document sends alone. The probe has its own empty script and succeeds, which is why
    // the first server can be present before the question and gone after it.
    servers.script = {kUnreachable, kRefused};
    Lines lines;
    PrintRelease release(job, configuration, agent, servers, lines, lines, {});
    EXPECT_EQ(release.run(false), BackendStatus::Ok);
    // Ends the test on another count, because the checks below index the first four entries.
    ASSERT_EQ(servers.sent.size(), 4u);
    EXPECT_TRUE(servers.sent[0].probe);
    EXPECT_EQ(servers.sent[1].host, "first.example");
    EXPECT_EQ(servers.sent[2].host, "second.example");
    EXPECT_EQ(servers.sent[2].port, 8631);
    // After the refusal the user's new credentials go to the server that answered.
    EXPECT_EQ(servers.sent[3].host, "second.example");
}

// The run is repeated from scratch for both settings, so that neither the configuration nor the
// recorded requests carry over.
TEST(PrintReleaseServersTest, EncryptionSwitchChoosesIppOrIpps)
{
    for (const bool on : {true, false}) {
        JobInfo job = twoServerJob();
        BackendConfiguration configuration;
        configuration.setDefaults(PropertyDictionary{{"authMethod", "owner"}});
        configuration.setEncryptionEnabled(on);
        FakeAgent agent;
        FakeServers servers;
        Lines lines;
        PrintRelease(job, configuration, agent, servers, lines, lines, {}).run(false);
        // One request exactly: the owner method sends without a probe, and the empty script
        // accepts at the first server.
        ASSERT_EQ(servers.sent.size(), 1u);
        EXPECT_EQ(servers.sent[0].encrypted, on);
    }
}

TEST(PrintReleaseWebPageTest, AgentIsToldThePrintersWebPageOnlyWhenItIsAWebAddress)
{
    // Two conditions are varied, the address and the state of the job. Rows about addresses keep
    // the default state, in which the page would be shown, so that a refusal can come from nothing
    // but the address or the switch.
    struct Row
    {
        const char* name;
        bool webApp;
        std::optional<std::string> moreInfo;
        bool shown;
        // The default is a state that waits for the user. The value 9 means completed and 0 that
        // the answer named no state; in both cases even a proper https address must not be opened.
        int jobState = kIppJobPendingHeld; ///< what the server says of the job
    };
    const std::vector<Row> rows = {
        {"https page, job held for the user", true, "https://printer.example/jobs", true},
        {"http page, scheme in capitals", true, "HTTP://printer.example/", true},
        {"an ordinary job (completed) opens nothing", true, "https://printer.example/", false, 9},
        {"a job the server names no state of opens nothing", true, "https://printer.example/",
         false, 0},
        {"switched off", false, "https://printer.example/", false},
        {"no page", true, std::nullopt, false},
        {"file address", true, "file:///etc/shadow", false},
        {"script address", true, "javascript:alert(1)", false},
        {"scheme alone", true, "https://", false},
        {"blank inside", true, "https://printer.example/ x", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        JobInfo job = twoServerJob();
        BackendConfiguration configuration;
        configuration.setDefaults(PropertyDictionary{{"authMethod", "owner"}});
        configuration.setWebAppEnabled(row.webApp);
        FakeAgent agent;
        FakeServers servers;
        // A single result is enough, as the owner method sends directly to the first server and
        // that one accepts.
        servers.script = {result(SendResult::Kind::Accepted, row.moreInfo)};
        // Set afterwards because result() takes no job state.
        servers.script.front().jobState = row.jobState;
        Lines lines;
        // The print job succeeds whether or not its page is shown, so an address that is turned
        // down must not change the status.
        EXPECT_EQ(PrintRelease(job, configuration, agent, servers, lines, lines, {}).run(false),
                  BackendStatus::Ok);
        if (row.shown) {
            // The owner method asks no login question, so the one request counted here has to be
            // the web page message. The assertion also protects the indexing below.
            ASSERT_EQ(agent.asked.size(), 1u);
            EXPECT_EQ(agent.asked[0].messageType(), "BrowserLink");
            EXPECT_EQ(agent.asked[0].browserLink(), row.moreInfo);
            EXPECT_EQ(agent.asked[0].login(), "alice");
        } else {
            EXPECT_TRUE(agent.asked.empty());
        }
    }
}

TEST(PrintReleaseWebPageTest, OnlyAJobThatWaitsForItsUserAtThePrinterOpensThePage)
{
    // Input and result of jobWaitsForUser, which is called directly here, without an agent or
    // servers.
    struct Row
    {
        const char* name;
        int jobState; ///< ipp_jstate_t; 0: not in the answer
        std::vector<std::string> reasons;
        bool waits;
    };
    // State 4 is enough by itself, while state 3 needs one of the waiting reasons, which may stand
    // anywhere in the list. Such a reason also counts when the state is 0. Reasons have to match
    // whole: "job-hold-until-specified-x" does not count although it begins with one that does.
    const std::vector<Row> rows = {
        {"pending-held", 4, {"job-hold-until-specified"}, true},
        {"pending-held with no reason given", 4, {}, true},
        {"pending, waiting to be released", 3, {"job-release-wait"}, true},
        {"pending, waiting for the password at the printer", 3, {"job-password-wait"}, true},
        {"held for authentication among other reasons",
         3,
         {"job-incoming", "job-held-for-authentication"},
         true},
        {"hold reason with no state in the answer", 0, {"job-hold-until-specified"}, true},
        {"pending, queued", 3, {"job-incoming"}, false},
        {"pending with no reason", 3, {"none"}, false},
        {"processing", 5, {"job-printing"}, false},
        {"completed", 9, {"job-completed-successfully"}, false},
        {"aborted", 8, {"aborted-by-system"}, false},
        {"no state, no reasons", 0, {}, false},
        {"a reason only close to a waiting one", 3, {"job-hold-until-specified-x"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(jobWaitsForUser(row.jobState, row.reasons), row.waits);
    }
}

TEST(PrintReleaseWebPageTest, AgentMissingAfterAcceptanceDoesNotFailThePrintedJob)
{
    JobInfo job = twoServerJob();
    BackendConfiguration configuration;
    configuration.setDefaults(PropertyDictionary{{"authMethod", "owner"}});
    configuration.setWebAppEnabled(true);
    FakeAgent agent;
    // The same answer to a login question would hold the job. Here it comes after the server has
    // accepted the document, and holding the job then would print it a second time on release.
    agent.script = {noReply(AgentAnswer::Kind::NoAgent)};
    FakeServers servers;
    servers.script = {result(SendResult::Kind::Accepted, "https://printer.example/")};
    // Without this state the page would not be offered, and the scripted NoAgent answer would
    // never be used.
    servers.script.front().jobState = kIppJobPendingHeld;
    Lines lines;
    EXPECT_EQ(PrintRelease(job, configuration, agent, servers, lines, lines, {}).run(false),
              BackendStatus::Ok);
}

TEST(PrintReleaseStatusTest, EachWaitIsShownWhereUsersLookAndLoggedAtItsPriority)
{
    const SendResult busy = withStatus(SendResult::Kind::Unreachable, 0x0507);
    const SendResult accepted = result(SendResult::Kind::Accepted);
    // The default text of noReply says the agent is not running. This answer plays an agent that
    // runs but gets no decision from the user, so it needs a reason of its own.
    AgentAnswer silent = noReply(AgentAnswer::Kind::NoAnswer);
    silent.reason = "no answer from alice in time";
    // Compared with Case, the rows here look at the wording and order of what is written, and
    // leave the requests themselves to the other tests.
    struct Row
    {
        const char* name;
        PropertyDictionary settings;
        std::vector<AgentAnswer> answers;
        std::vector<SendResult> results;
        std::vector<SendResult> probes;
        BackendStatus expected;
        /// Lines (their starts) in this order: the queue's status lines and the system log's.
        std::vector<std::string> lines;
        /// Starts of lines that must not be there.
        std::vector<std::string> never;
        // Goes into the messages too. With 0 ms the held message says "tried for 0 s"; with the
        // default hour the progress line says "for up to 60 min more", as the pauses take no real
        // time.
        std::chrono::milliseconds waitForServers = std::chrono::hours(1);
    };
    // Offline state is set when a server fails and cleared once one accepts. In the busy row the
    // two busy results use up the first round and the first server accepts in the second, so both
    // state lines appear with the retry message between them. When the job ends held with no
    // server reached, the offline state must stay.
    const std::vector<Row> rows = {
        {"no server reached: offline, the wait shown as progress, then the job held",
         kOwner,
         {},
         {kUnreachable, kUnreachable},
         {},
         BackendStatus::Hold,
         {"STATE: +offline-report", "INFO: Cannot send to first.example:631",
          "LOG warning: Cannot send job 42 of alice to first.example:631",
          "INFO: Cannot send to second.example:8631",
          "WARNING: Held: no print server could be reached (what the server said; tried for 0 "
          "s); release it with lp -i 42 -H resume",
          "LOG warning: Job 42: Held: no print server could be reached"},
         {"STATE: -offline-report", "ERROR:"},
         std::chrono::milliseconds(0)},
        {"no server reached for a while: each round says so, and how long it goes on",
         kOwner,
         {},
         {kUnreachable, kUnreachable},
         {},
         BackendStatus::Ok,
         {"STATE: +offline-report",
          "INFO: No print server can be reached (what the server said); trying again in 1 s, "
          "for up to 60 min more",
          "STATE: -offline-report", "INFO: Sent to the print server"},
         {"ERROR:", "WARNING:"}},
        {"the second server takes it: offline set and cleared",
         kOwner,
         {},
         {kUnreachable, accepted},
         {},
         BackendStatus::Ok,
         {"STATE: +offline-report", "STATE: -offline-report",
          "LOG info: Sent job 42 of alice as alice", "INFO: Sent to the print server"},
         {"ERROR:"}},
        {"a busy server is waited for within the run",
         kOwner,
         {},
         {busy, busy, accepted},
         {},
         BackendStatus::Ok,
         {"STATE: +offline-report",
          "INFO: The print server is busy (what the server said); trying again in 1 s",
          "STATE: -offline-report", "INFO: Sent"},
         {"ERROR:"}},
        {"waiting for the user is progress, not a warning that would outlive the job",
         kPassword,
         {print("bob", kSecret)},
         {},
         {},
         BackendStatus::Ok,
         {"INFO: Waiting for alice to release the job in the Vorda window",
          "LOG info: Sent job 42 of alice as bob", "INFO: Sent to the print server as bob"},
         {"WARNING:", "ERROR:"}},
        {"no answer from a running agent: asked again on release",
         kPassword,
         {silent},
         {},
         {},
         BackendStatus::Hold,
         {"WARNING: Held: no answer from alice in time; release it with lp -i 42 -H resume to be "
          "asked again",
          "LOG warning: Job 42: Held: no answer from alice in time"},
         {"WARNING: Held: no answer from alice in time; release it with lp -i 42 -H resume once"}},
        {"no agent: released once it runs",
         kPassword,
         {noReply(AgentAnswer::Kind::NoAgent)},
         {},
         {},
         BackendStatus::Hold,
         {"WARNING: Held: the Vorda agent of alice is not running; released when the Vorda agent "
          "starts (or: lp -i 42 -H resume)",
          "LOG warning: Job 42: Held:"},
         {}},
        {"credentials refused: held, asked again on release",
         kOwner,
         {},
         {kRefused},
         {},
         BackendStatus::Hold,
         {"LOG warning: The print server refused the credentials of alice for job 42",
          "WARNING: Held: the print server refused the credentials of alice; release it with lp "
          "-i 42 -H resume to be asked again",
          "LOG warning: Job 42: Held:"},
         {}},
        {"settings that cannot work are an error in the log",
         {{"authMethod", "text"}, {"authText", ""}},
         {},
         {},
         {},
         BackendStatus::Stop,
         {"ERROR: The printer configuration is incorrect",
          "LOG err: Job 42: The printer configuration is incorrect"},
         {}},
        {"the user's Cancel is no failure",
         kPassword,
         {replyOfType("CancelPrint")},
         {},
         {},
         BackendStatus::Cancel,
         {"INFO: Cancelled by alice", "LOG info: Job 42: Cancelled by alice"},
         {"LOG err:", "ERROR:"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Scripted scripted(row.settings, row.answers, row.results, row.probes);
        ReleaseOptions options;
        options.waitForServers = row.waitForServers;
        EXPECT_EQ(scripted.run(options), row.expected);
        const Lines& lines = scripted.lines;
        // Gathers the whole output so that a failed order check can show it; the check itself only
        // yields true or false.
        std::string all;
        for (const std::string& line : lines.all) {
            all += line + "\n";
            EXPECT_FALSE(line.starts_with("LOG notice:")) << "per-job noise at notice: " << line;
            // A line is forbidden by its start, so "ERROR:" rules out errors of whatever wording.
            for (const std::string& never : row.never) {
                EXPECT_FALSE(line.starts_with(never)) << line;
            }
        }
        EXPECT_TRUE(lines.hasInOrder(row.lines)) << all;
    }
}

// Untrusted certificates: the user is not even asked (the servers are looked for first), the
// job is held, and its message names the entry that pins the certificate. The servers get the
// settings' pins and silence limit.
TEST(PrintReleaseTrust, UntrustedCertificatesHoldTheJobAndShowThePin)
{
    JobInfo job = twoServerJob();
    BackendConfiguration configuration;
    // The pin list names a server that is not part of the job. It has to reach the requests
    // unchanged, but it does not help with either certificate here.
    configuration.setDefaults(PropertyDictionary{
        {"authMethod", "password"},
        {"isEncryptionEnabled", "1"},
        {"isWebAppEnabled", "0"},
        {BackendConfiguration::kPinnedCertificatesKey, PropertyArray{"other:1=AB"}},
        {BackendConfiguration::kPrintServerTimeoutKey, "7"}});
    FakeAgent agent;
    FakeServers servers;
    // One object is reused for both servers. push_back stores a copy, so changing the pin
    // afterwards leaves the first result as it was.
    SendResult untrusted = result(SendResult::Kind::Untrusted);
    untrusted.pin = "first.example:631=AA:BB";
    // Put in the probe script because the password method looks for a server before it asks; no
    // document send is reached in this test.
    servers.probeScript.push_back(untrusted);
    untrusted.pin = "second.example:8631=CC:DD";
    servers.probeScript.push_back(untrusted);
    Lines lines;
    ReleaseOptions options;
    PrintRelease release(job, configuration, agent, servers, lines, lines, options);

    EXPECT_EQ(release.run(false), BackendStatus::Hold);
    EXPECT_TRUE(agent.asked.empty()) << "the user was asked for nothing to send";
    // Two probes and no further round: waiting would not make a certificate trusted, so the run
    // goes on to hold the job.
    ASSERT_EQ(servers.sent.size(), 2u) << "each server once";
    // The setting is the text "7" and is read as seconds. It has to apply to probes as well as to
    // document sends.
    EXPECT_EQ(servers.sent[0].silenceLimit, std::chrono::seconds(7));
    EXPECT_EQ(servers.sent[0].pins, std::vector<std::string>{"other:1=AB"});
    const auto held = std::find_if(lines.all.begin(), lines.all.end(), [](const std::string& l) {
        // A reverse search limited to position 0 succeeds only if the line begins with this text.
        return l.rfind("WARNING: Held, nothing sent", 0) == 0;
    });
    // Ends the test if no such line was written, since the iterator is dereferenced next.
    ASSERT_NE(held, lines.all.end());
    // The message must contain the complete command with host, port and fingerprint, so that the
    // administrator can copy it.
    EXPECT_NE(held->find("vorda-config set pinnedCertificates first.example:631=AA:BB"),
              std::string::npos)
        << *held;
}

} // namespace

namespace {

// A reply on the text channel. The ticket fields are filled for each status, and the reason is the
// text that the debug and held messages must repeat when no ticket was handed over.
AgentAnswer ticketAnswer(kerberos_ticket::Reply::Status status, const std::string& jobId = "42")
{
    kerberos_ticket::Reply reply;
    reply.status = status;
    reply.jobId = jobId;
    reply.ticket = "tkt";
    reply.client = "alice@EX.ORG";
    reply.endTime = 1;
    reply.reason = "the user's Kerberos ticket has expired: run kinit";
    AgentAnswer answer;
    answer.kind = AgentAnswer::Kind::Reply;
    // Uses the library's own serializer, so the release reads the reply in the format an agent
    // would write. The reply field of the answer stays at its default.
    answer.text = kerberos_ticket::serialize(reply);
    return answer;
}

} // namespace

// The method "kerberos": a ticket per server from the agent, never a window or a password;
// without any ticket the job is held with what to do.
TEST(PrintReleaseKerberosTest, TicketsFromTheAgentOrAHeldJob)
{
    using Status = kerberos_ticket::Reply::Status;
    // The counts separate the stages of a run: tickets given to keepTicket, then document sends.
    // For example 2 kept and 0 sent means that tickets arrived but none could be stored, so
    // nothing went out.
    struct Row
    {
        const char* name;
        std::vector<AgentAnswer> answers;
        std::vector<SendResult> results;
        BackendStatus expected;
        // Counts the calls of keepTicket, including those that report a failure.
        std::size_t kept;  // tickets handed to the cache
        std::size_t sends; // sends to the servers
        std::string line;  // a line the run writes ("" for none to check)
        std::string service = "HTTP";
        // What keepTicket returns: empty means that the ticket was stored, other text is the
        // reason it was not and appears in the held message.
        std::string keepFails = {};
        bool ipFirst = false; // the first server is named by an address
    };
    // One ticket is asked for per server before anything is sent, and a single one is enough to go
    // on. The job is held when no server got a ticket, when the agent is absent, or when the
    // server refuses the ticket; in none of these cases may the run fall back to asking for a
    // password.
    const std::vector<Row> rows = {
        {"both servers hand a ticket",
         {ticketAnswer(Status::Ticket), ticketAnswer(Status::Ticket)},
         {},
         BackendStatus::Ok,
         2,
         1,
         "INFO: Sent to the print server as alice"},
        {"one server hands a ticket",
         {ticketAnswer(Status::NoTicket), ticketAnswer(Status::Ticket)},
         {},
         BackendStatus::Ok,
         1,
         1,
         "DEBUG: No ticket for first.example: the user's Kerberos ticket has expired"},
        {"no ticket at all holds the job with what to do",
         {ticketAnswer(Status::NoTicket), ticketAnswer(Status::Refused)},
         {},
         BackendStatus::Hold,
         0,
         0,
         "WARNING: Held: no Kerberos ticket: alice (the user's Kerberos ticket has expired: run "
         "kinit); after kinit, release it with lp -i 42 -H resume"},
        {"no agent running",
         {noReply(AgentAnswer::Kind::NoAgent)},
         {},
         BackendStatus::Hold,
         0,
         0,
         "WARNING: Held: the Vorda agent of alice is not running"},
        {"an answer for another job",
         {ticketAnswer(Status::Ticket, "43")},
         {},
         BackendStatus::Hold,
         0,
         0,
         "WARNING: Held: the Vorda agent gave an answer"},
        {"a ticket that cannot be kept",
         {ticketAnswer(Status::Ticket), ticketAnswer(Status::Ticket)},
         {},
         BackendStatus::Hold,
         2,
         0,
         "WARNING: Held: no Kerberos ticket: alice (bad ticket)",
         "HTTP",
         "bad ticket"},
        {"the server refuses the ticket: held, no password asked",
         {ticketAnswer(Status::Ticket), ticketAnswer(Status::Ticket)},
         {kRefused},
         BackendStatus::Hold,
         2,
         1,
         "WARNING: Held: the print server refused the credentials"},
        {"the service the administrator set",
         {ticketAnswer(Status::Ticket)},
         {},
         BackendStatus::Ok,
         2,
         1,
         "",
         "ipp"},
        {"a server named by its address is not asked for",
         {ticketAnswer(Status::Ticket)},
         {},
         BackendStatus::Ok,
         1,
         1,
         "",
         "HTTP",
         {},
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        PropertyDictionary settings{{"authMethod", "kerberos"}};
        // Left unset for "HTTP", so that those rows also prove that this is the default service.
        if (row.service != "HTTP") {
            settings[BackendConfiguration::kKerberosServiceKey] = row.service;
        }
        Scripted scripted(settings, {}, row.results, {});
        if (row.ipFirst) {
            // Replaces the name of the first server by a numeric address, for which no ticket may
            // be requested. The second server keeps its name, and its ticket is the one that
            // counts.
            scripted.job.printServers()->front()->setHost("192.0.2.7");
        }
        scripted.agent.textScript.assign(row.answers.begin(), row.answers.end());
        // A row with a single reply means the same reply for both servers, so it is queued twice;
        // the row for the service "ipp" lists one answer and still expects two kept tickets.
        // NoAgent is not doubled. In the address row the second copy stays unused.
        if (row.answers.size() == 1 && row.answers.front().kind == AgentAnswer::Kind::Reply) {
            scripted.agent.textScript.push_back(row.answers.front());
        }
        std::vector<std::string> kept;
        ReleaseOptions options;
        options.resource = "/ipp/print";
        // Plays the ticket cache. Both parameters are references: the ticket is taken from the
        // first, the client's name is given back in the second, and the returned text is empty on
        // success.
        options.keepTicket = [&](std::string& ticket, std::string& client) {
            // Copied before the next line overwrites the caller's string with zero bytes; in the
            // other order the check of the kept tickets would see zeros.
            kept.push_back(ticket);
            ticket.assign(ticket.size(), '\0');
            client = "alice@EX.ORG";
            return row.keepFails;
        };
        EXPECT_EQ(scripted.run(options), row.expected);
        // Tickets travel over askText alone. A request recorded here would mean that a login
        // window had been opened.
        EXPECT_TRUE(scripted.agent.asked.empty()) << "no window, no password";
        EXPECT_EQ(kept.size(), row.kept);
        for (const std::string& ticket : kept) {
            EXPECT_EQ(ticket, "tkt");
        }
        std::size_t sends = 0;
        for (const SentRequest& sent : scripted.servers.sent) {
            // Probes are not counted, but the two checks below still apply to them: they too must
            // name alice and carry no password.
            sends += sent.probe ? 0 : 1;
            EXPECT_EQ(sent.login, "alice");
            EXPECT_FALSE(sent.password);
        }
        EXPECT_EQ(sends, row.sends);
        for (const std::string& request : scripted.agent.askedText) {
            const auto parsed = kerberos_ticket::parseRequest(request);
            // Stops the test if the request cannot be parsed, because the fields are read through
            // the result below.
            ASSERT_TRUE(parsed) << request;
            EXPECT_EQ(parsed->jobId, "42");
            EXPECT_EQ(parsed->login, "alice");
            // The request has to name the configured service, which is "HTTP" unless the row sets
            // another.
            EXPECT_EQ(parsed->service, row.service);
            // Trivially met in rows that keep the host names; it matters in the row that gives the
            // first server an address.
            EXPECT_NE(parsed->host, "192.0.2.7");
        }
        if (!row.line.empty()) {
            // With one start in the list the order plays no part: the line may stand anywhere in
            // the output.
            EXPECT_TRUE(scripted.lines.hasInOrder({row.line}))
                << ::testing::PrintToString(scripted.lines.all);
        }
        for (const std::string& line : scripted.lines.all) {
            EXPECT_EQ(line.find("dGt0"), std::string::npos) << "the ticket in: " << line;
        }
    }
}
