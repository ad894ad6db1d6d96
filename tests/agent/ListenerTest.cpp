/*
 * Drives a live listener over its socket, with the test thread playing the backend, the window's
 * thread and the user. A credential request puts steps on m_queue; draining it here runs them
 * against a recording prompt that fills m_calls, and postPrint or postCancel then releases the one
 * reply that is owed. Other requests are answered by the listener without the user, and a
 * "BrowserLink" starts the browser after its reply. Hooks and settings are filled in before start,
 * since they are handed over there. expectServed closes many tests to show that the listener still
 * takes requests.
 */
#include "ListenerFixture.h"

#include "vorda/AgentClient.h"

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>

#include <pthread.h>
#include <thread>

namespace vorda::agent::test {
namespace {

using nlohmann::json;

// ---- credential requests: steps queued and the replies of both decisions ----

struct CredentialCase
{
    const char* name;
    const char* type;
    // The prompt calls expected, in order. Its size is also the number of queued steps the test
    // drains, so each call here stands for one step.
    std::vector<std::string> calls;
    // True posts a Print with typed credentials, false posts a cancel.
    bool confirm;
};

class CredentialRequestTest : public ListenerFixture,
                              public ::testing::WithParamInterface<CredentialCase>
{};

// The request carries its own login and password, so that the reply shows whose values were used:
// a Print replaces them with alice and s3cret, a cancel sends bob and old back. The job id and the
// browser link return unchanged in both.
TEST_P(CredentialRequestTest, QueuesItsStepsAndRepliesWithTheDecision)
{
    const CredentialCase& c = GetParam();
    start();
    auto p = peer();
    p->send(json{{"messageType", c.type},
                 {"jobId", "17"},
                 {"login", "bob"},
                 {"password", "old"},
                 {"browserLink", "https://print.example/job"}}
                .dump());

    // Nothing reaches the prompt until this thread drains the queue. The returned count is
    // compared as well, so that a missing step fails here and not only in the list of calls.
    EXPECT_EQ(m_queue.drain(c.calls.size()), c.calls.size());
    EXPECT_EQ(m_calls, c.calls);
    EXPECT_EQ(m_promptsCreated, 1);
    // Read before the decision is posted: the current record already describes the request while
    // its reply is still owed.
    EXPECT_EQ(m_listener->jobInfo().messageType(), c.type);

    json expected = {{"jobId", "17"}, {"browserLink", "https://print.example/job"}};
    if (c.confirm) {
        postPrint("alice", "s3cret");
        expected.update({{"messageType", "Print"}, {"login", "alice"}, {"password", "s3cret"}});
    } else {
        postCancel();
        expected.update({{"messageType", "CancelPrint"}, {"login", "bob"}, {"password", "old"}});
    }
    EXPECT_EQ(parsed(p->receive()), expected);
    // Once answered, the current record keeps no password, neither the typed nor the
    // request's own.
    EXPECT_EQ(m_listener->jobInfo().password(), std::nullopt);
    EXPECT_EQ(m_listener->jobInfo().jobId(), "17");
    EXPECT_EQ(m_queue.pending(), 0u);
    expectServed();
}

// Each type is run with one decision, two with Print and two with a cancel. The password field is
// asked for only by the types with a password, and the retry message comes after the other steps:
// "LoginAndPasswordRetry" gives showWindow, showPasswordTextField, showRetryMessage.
INSTANTIATE_TEST_SUITE_P(
    Types, CredentialRequestTest,
    ::testing::Values(
        CredentialCase{"Login", "Login", {"showWindow"}, true},
        CredentialCase{"LoginRetry", "LoginRetry", {"showWindow", "showRetryMessage"}, false},
        CredentialCase{
            "LoginAndPassword", "LoginAndPassword", {"showWindow", "showPasswordTextField"}, true},
        CredentialCase{"LoginAndPasswordRetry",
                       "LoginAndPasswordRetry",
                       {"showWindow", "showPasswordTextField", "showRetryMessage"},
                       false}),
    [](const auto& info) { return std::string(info.param.name); });

// One prompt serves both rounds. The first round makes two calls; the second makes four, because
// reset and loadCredentials come before the window is shown again, so nothing typed for the
// earlier request stays in it. That gives six calls in all and one creation.
TEST_F(ListenerFixture, LaterRequestsResetAndRefillTheSamePrompt)
{
    start();
    auto p = peer();
    for (int round = 0; round < 2; ++round) {
        p->send(R"({"messageType":"LoginAndPassword","jobId":"1"})");
        m_queue.drain(2);
        postPrint("u", "p");
        ASSERT_TRUE(p->receive());
    }
    EXPECT_EQ(m_promptsCreated, 1);
    EXPECT_EQ(m_calls,
              (std::vector<std::string>{"showWindow", "showPasswordTextField", "reset",
                                        "loadCredentials", "showWindow", "showPasswordTextField"}));
}

// Without a job id the reply carries neither the typed alice and pw nor the request's own login,
// only the type. The comparison is with the whole object, so an extra field would fail it.
TEST_F(ListenerFixture, PrintWithoutJobIdRepliesWithTheTypeAlone)
{
    start();
    auto p = peer();
    p->send(R"({"messageType":"Login","login":"bob"})");
    m_queue.drain(1);
    postPrint("alice", "pw");
    EXPECT_EQ(parsed(p->receive()), json({{"messageType", "Print"}}));
}

// ---- requests that are answered at once; each is followed by a served request ----

struct ImmediateCase
{
    const char* name;
    std::string request;
    json reply;
    const char* logLine; // nullptr: nothing logged
};

// The size must be at least that of head and tail together, or the unsigned subtraction wraps
// round to a huge count. For "LoginAndPassword" the head is 53 bytes and the tail 2, so a size of
// 1023 gives 968 fill bytes.
std::string paddedRequest(const std::string& type, std::size_t size)
{
    // {"messageType":"<type>","jobId":"1","pad":"xxx…"} of exactly `size` bytes.
    const std::string head = R"({"messageType":")" + type + R"(","jobId":"1","pad":")";
    const std::string tail = "\"}";
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

class ImmediateReplyTest : public ListenerFixture,
                           public ::testing::WithParamInterface<ImmediateCase>
{};

// The reply is awaited without draining the queue, so it cannot depend on a window step. The
// pending count is read before expectServed, while this request is the only one that could have
// queued anything.
TEST_P(ImmediateReplyTest, IsAnsweredAndTheNextRequestIsServed)
{
    const ImmediateCase& c = GetParam();
    start();
    auto p = peer();
    p->send(c.request);
    EXPECT_EQ(parsed(p->receive()), c.reply);
    if (c.logLine) {
        EXPECT_EQ(m_log.count(c.logLine), 1u) << ::testing::PrintToString(m_log.lines());
    }
    EXPECT_EQ(m_queue.pending(), 0u) << "no window for this request";
    expectServed();
}

// The reply to text that does not parse or names no type. It is the two characters of an empty
// JSON object, which differs from the reply of no bytes that a refused peer gets.
const json kEmpty = json::object();

// Types are matched by exact letter case, and an unknown one is echoed with its absent fields
// filled in as empty strings. The cases with a NUL byte give std::string an explicit length, since
// the constructor from a plain literal would stop at that byte and never send the rest. In the
// invalid UTF-8 case the byte C3 opens a two-byte sequence that 28 cannot continue. The 1024-byte
// request loses its closing brace to the cut, so it no longer parses.
INSTANTIATE_TEST_SUITE_P(
    Requests, ImmediateReplyTest,
    ::testing::Values(
        ImmediateCase{"TypeInOtherLetterCase",
                      R"({"messageType":"login","jobId":"1","login":"bob"})",
                      {{"messageType", "login"},
                       {"jobId", "1"},
                       {"login", "bob"},
                       {"password", ""},
                       {"browserLink", ""}},
                      "Unknown message: login"},
        ImmediateCase{"ReplyTypeSentAsRequest",
                      R"({"messageType":"Print","jobId":"2"})",
                      {{"messageType", "Print"},
                       {"jobId", "2"},
                       {"login", ""},
                       {"password", ""},
                       {"browserLink", ""}},
                      "Unknown message: Print"},
        ImmediateCase{"NotJson", "hello there", kEmpty, "Unknown message: (null)"},
        ImmediateCase{"EmptyMessage", "", kEmpty, "Unknown message: (null)"},
        ImmediateCase{"NoType", R"({"jobId":"3"})", kEmpty, "Unknown message: (null)"},
        ImmediateCase{"InvalidUtf8", "{\"messageType\":\"Login\",\"jobId\":\"\xC3\x28\"}", kEmpty,
                      "Unknown message: (null)"},
        ImmediateCase{"NulByteEndsTheText",
                      std::string("{\"messageType\":\"BrowserLink\",\"jobId\":\"4\"}\0garbage", 48),
                      {{"messageType", "BrowserLink"},
                       {"jobId", "4"},
                       {"login", ""},
                       {"password", ""},
                       {"browserLink", ""}},
                      nullptr},
        ImmediateCase{"NulByteInsideTheJson",
                      std::string("{\"messageType\":\"Log\0in\",\"jobId\":\"5\"}", 37), kEmpty,
                      "Unknown message: (null)"},
        ImmediateCase{"LongerThan1023BytesIsCut", paddedRequest("LoginAndPassword", 1024), kEmpty,
                      "Unknown message: (null)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest request that survives whole. One byte more would lose the final brace and be
// answered with an empty object, as the 1024-byte case above is; here both window steps are queued
// and the job id comes back.
TEST_F(ListenerFixture, RequestOfExactly1023BytesIsTakenWhole)
{
    start();
    auto p = peer();
    const std::string request = paddedRequest("LoginAndPassword", 1023);
    ASSERT_EQ(request.size(), 1023u);
    p->send(request);
    EXPECT_EQ(m_queue.drain(2), 2u);
    postCancel();
    EXPECT_EQ(parsed(p->receive()).value("jobId", ""), "1");
}

TEST_F(ListenerFixture, MultipartRequestIsReadWholeAndAnsweredOnce)
{
    start();
    auto p = peer();
    // Neither part is valid JSON alone, so the job id can only come back if the parts were joined
    // before parsing.
    p->sendMultipart({R"({"messageType":"BrowserLink",)", R"("jobId":"9"})"});
    EXPECT_EQ(parsed(p->receive()).value("jobId", ""), "9");
    expectServed();
    // One launch belongs to this request and one to expectServed. A third would mean that the
    // parts had been handled as separate requests.
    EXPECT_EQ(launches().size(), 2u);
}

TEST_F(ListenerFixture, FrameOverTheSizeLimitIsDroppedAndTheAgentGoesOn)
{
    start();
    // A frame of the limit itself is read (and cut, as every request over 1023 bytes is).
    auto atLimit = peer();
    atLimit->send(paddedRequest("BrowserLink", kMaxFrameSize));
    EXPECT_EQ(parsed(atLimit->receive()), kEmpty);

    // The short timeout bounds the wait for a reply that must not come; the test spends this time
    // in full when it passes.
    auto big = peer(std::chrono::milliseconds(300));
    big->send(paddedRequest("BrowserLink", kMaxFrameSize + 1));
    EXPECT_FALSE(big->receive());
    expectServed();
    EXPECT_EQ(launches().size(), 1u) << "only the served request starts the browser";
}

TEST_F(ListenerFixture, MultipartRequestOfSmallFramesIsCutNotRefused)
{
    // Each frame stays under the limit, so libzmq takes them all; the listener keeps 1023
    // bytes of the whole and answers once.
    start();
    auto p = peer();
    std::vector<std::string> parts{R"({"messageType":"BrowserLink","jobId":"9"})"};
    // Spaces after the closing brace are valid JSON, so the cut does no harm: the first part is 41
    // bytes, and the 1023 that are kept hold it and 982 spaces. Other filling would make the text
    // unparsable and hide whether it was cut or refused.
    parts.insert(parts.end(), 64, std::string(static_cast<std::size_t>(kMaxFrameSize), ' '));
    p->sendMultipart(parts);
    EXPECT_EQ(parsed(p->receive()).value("jobId", ""), "9");
    expectServed();
}

// ---- the exchange over time ----

TEST_F(ListenerFixture, SecondRequestWaitsWhileAReplyIsOwedAndIsTakenAfterIt)
{
    start();
    auto first = peer();
    first->send(R"({"messageType":"Login","jobId":"first"})");
    // Only the window step is run and no decision is posted, so the reply to the first peer stays
    // owed while the second one sends.
    m_queue.drain(1);

    auto second = peer(std::chrono::milliseconds(300));
    second->send(R"({"messageType":"BrowserLink","jobId":"second"})");
    EXPECT_FALSE(second->receive()) << "taken while the first reply was owed";
    // A "BrowserLink" needs no user, so had it been taken it would have been answered and would
    // have started the browser.
    EXPECT_TRUE(launches().empty());

    postPrint("alice", "pw");
    EXPECT_EQ(parsed(first->receive()).value("jobId", ""), "first");
    std::optional<std::string> reply;
    // The second peer keeps its 300 ms timeout, so a single receive could give up too early on a
    // slow machine. Twenty attempts allow about 6 seconds, and the loop ends at the first reply.
    for (int attempt = 0; attempt < 20 && !reply; ++attempt) {
        reply = second->receive();
    }
    EXPECT_EQ(parsed(reply).value("jobId", ""), "second");
    // The browser starts after the reply has gone out.
    EXPECT_TRUE(waitUntil([&] { return launches().size() == 1; }));
}

// ---- the peer stops waiting (its job was cancelled, its time ran out, it ended) ----

TEST_F(ListenerFixture, PeerThatStopsWaitingClosesItsWindowAndALatePrintIsLogged)
{
    start();
    {
        auto gone = peer();
        gone->send(R"({"messageType":"LoginAndPasswordRetry","jobId":"gone"})");
        // The three steps are run before the peer goes out of scope, so the window is already up
        // when its backend leaves and has to be closed again.
        m_queue.drain(3);
    }
    ASSERT_TRUE(m_log.waitFor("The backend stopped waiting for an answer for job gone",
                              std::chrono::seconds(30)))
        << ::testing::PrintToString(m_log.lines());
    // The close is a queued step like the others: the loop thread only notices the departure, and
    // the prompt is touched when this thread drains.
    m_queue.drain(1);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"showWindow", "showPasswordTextField",
                                                 "showRetryMessage", "closeWindow"}));
    // A Print that was already on its way is not lost without a word.
    postPrint("alice", "pw");
    // The count is read without waiting, so the line has to be in the log by the time postPrint
    // returns.
    EXPECT_EQ(m_log.count("Ignored a \"Print\" decision: no request is waiting for one (the "
                          "backend of job gone stopped waiting)"),
              1u);
    // The endpoint took no decision from anyone and serves the next request.
    expectServed();
    auto next = peer();
    next->send(R"({"messageType":"Login","jobId":"next"})");
    m_queue.drain(1);
    EXPECT_EQ(m_calls.back(), "showWindow");
    postPrint("alice", "pw");
    EXPECT_EQ(parsed(next->receive()).value("messageType", ""), "Print");
}

// Here the peer leaves while its showWindow step is still queued. The step must look again, when
// it runs, whether its request is still waiting; otherwise a window would come up that nobody can
// use.
TEST_F(ListenerFixture, PeerThatLeftBeforeItsWindowCameUpGetsNoWindow)
{
    start();
    {
        auto gone = peer();
        gone->send(R"({"messageType":"Login","jobId":"early"})");
        // Waits for the step without draining it. Leaving earlier could end the connection before
        // the request was taken at all, and the test would then prove nothing.
        ASSERT_TRUE(waitUntil([&] { return m_queue.pending() == 1; }));
    }
    ASSERT_TRUE(
        m_log.waitFor("stopped waiting for an answer for job early", std::chrono::seconds(30)));
    // Runs the stale window step and the close step. Neither may create a prompt, which also shows
    // that the prompt is made when a step runs and not when the request arrives.
    m_queue.drain(2);
    EXPECT_TRUE(m_calls.empty()) << ::testing::PrintToString(m_calls);
    EXPECT_EQ(m_promptsCreated, 0);
    expectServed();
}

// The user decides for job A just as A's backend stops waiting, with B's request queued: the
// loop thread is held after it let A go and before the listener hears of it, and the decision
// for A is taken there. A's reply must not answer B, and B's own decision must reach B.
TEST_F(ListenerFixture, DecisionForARequestThatLeftNeverAnswersTheNextOne)
{
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<std::uint64_t> leftRequest;
    bool proceed = false;
    ListenerSettings s = settings();
    // Runs on the loop thread and holds it there. It publishes the number of the request that
    // left, then waits until the test has posted its decision. The wait has a limit of 60 seconds,
    // so a failed assertion in the test cannot block the loop thread for good.
    s.peerGoneHook = [&](std::uint64_t request) {
        std::unique_lock lock(mutex);
        leftRequest = request;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(60), [&] { return proceed; });
        // Cleared here, under the lock, so that the next round is held again instead of running
        // through on the old permission.
        proceed = false;
    };
    start(std::move(s));

    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string jobA = "A" + std::to_string(round);
        const std::string jobB = "B" + std::to_string(round);
        auto a = peer();
        a->send(json{{"messageType", "LoginAndPassword"}, {"jobId", jobA}}.dump());
        ASSERT_EQ(m_queue.drain(2), 2u);
        // B has to send before A leaves, so that a request is already queued and could wrongly
        // receive A's decision.
        auto b = peer();
        b->send(json{{"messageType", "LoginAndPassword"}, {"jobId", jobB}}.dump());
        a.reset();

        std::uint64_t requestA = 0;
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return leftRequest.has_value(); }));
            requestA = *leftRequest;
            // Emptied for the next round, whose wait would otherwise be satisfied at once by this
            // round's number.
            leftRequest.reset();
        }
        // Every other round the window's decision names no request, as an older window would.
        postPrint("alice", "password of " + jobA, round % 2 == 0 ? requestA : 0);
        {
            std::lock_guard lock(mutex);
            proceed = true;
        }
        changed.notify_all();

        // Until B is the current request, a decision posted for it would be ignored like those for
        // A.
        ASSERT_TRUE(waitUntil([&] { return m_listener->jobInfo().jobId() == jobB; }));
        m_queue.drain(2);
        // A decision for A that comes only now is no answer for B either.
        postPrint("alice", "late password of " + jobA, requestA);
        postPrint("bob", "password of " + jobB);
        const json reply = parsed(b->receive());
        EXPECT_EQ(reply.value("jobId", ""), jobB);
        EXPECT_EQ(reply.value("login", ""), "bob");
        EXPECT_EQ(reply.value("password", ""), "password of " + jobB);
    }
    // Two decisions are turned away in each of the 40 rounds: one while the loop thread is held
    // and one after B has been taken. A count below 80 means that one of them was dropped silently
    // or accepted.
    EXPECT_EQ(m_log.count("is no longer waiting"), 80u) << ::testing::PrintToString(m_log.lines());
    expectServed();
}

// The agent matches a disconnection to the request by the connection's descriptor, which
// the kernel hands out again to the next connection: a new peer on a reused descriptor, and
// other peers that come and go meanwhile, keep the window of the one that waits.
TEST_F(ListenerFixture, WindowStaysWhileItsPeerWaitsWhoeverElseComesAndGoes)
{
    start();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        {
            // A complete exchange whose connection then closes, which frees its descriptor for the
            // waiting peer that connects next. A late notice about this peer must not be taken for
            // one about that peer.
            auto brief = peer();
            brief->send(R"({"messageType":"BrowserLink","jobId":"brief"})");
            ASSERT_TRUE(brief->receive());
        }
        auto waiting = peer();
        const std::string job = "w" + std::to_string(round);
        waiting->send(json{{"messageType", "Login"}, {"jobId", job}}.dump());
        // Makes sure the waiting request is the current one before another peer arrives; otherwise
        // the passing one could be taken first.
        ASSERT_TRUE(waitUntil([&] { return m_listener->jobInfo().jobId() == job; },
                              std::chrono::seconds(30)));
        m_queue.drain(0, std::chrono::milliseconds(0));
        {
            // Queued behind the owed reply, then gone.
            auto passing = peer(std::chrono::milliseconds(50));
            passing->send(R"({"messageType":"Login","jobId":"passing"})");
            EXPECT_FALSE(passing->receive());
        }
        postPrint("alice", "pw" + job);
        const json reply = parsed(waiting->receive());
        EXPECT_EQ(reply.value("messageType", ""), "Print");
        EXPECT_EQ(reply.value("password", ""), "pw" + job);
        m_queue.drain(0, std::chrono::milliseconds(0));
    }
    // The text ends in the first letter of the job names w0 to w19, so it matches every waiting
    // job of the test and neither "brief" nor "passing".
    EXPECT_EQ(m_log.count("stopped waiting for an answer for job w"), 0u)
        << ::testing::PrintToString(m_log.lines());
}

// A decision counts only while a request waits, and only the first one counts. The Print before
// the request and the one after the cancel are both ignored, which makes the two log lines, and
// the reply stays "CancelPrint".
TEST_F(ListenerFixture, DecisionWithoutAWaitingRequestIsIgnored)
{
    start();
    postPrint("alice", "pw");
    auto p = peer();
    p->send(R"({"messageType":"Login","jobId":"1"})");
    m_queue.drain(1);
    postCancel();
    postPrint("late", "late");
    EXPECT_EQ(parsed(p->receive()).value("messageType", ""), "CancelPrint");
    EXPECT_EQ(m_log.count("Ignored a \"Print\" decision"), 2u);
    expectServed();
}

TEST_F(ListenerFixture, StepsThatRunAfterCloseDoNothing)
{
    start();
    auto p = peer();
    p->send(R"({"messageType":"Login","jobId":"1"})");
    ASSERT_TRUE(waitUntil([&] { return m_queue.pending() == 1; }));
    // Destroys the listener while its step is still in the queue, which outlives it. The step must
    // notice this by itself when it is drained, because a call into the destroyed object would be
    // undefined behaviour.
    m_listener.reset();
    m_queue.drain(1);
    EXPECT_TRUE(m_calls.empty());
    EXPECT_EQ(m_promptsCreated, 0);
}

// The user decided nothing: the request stays unanswered, and the backend's client sees the
// connection end at once (so it holds the job) instead of a "CancelPrint" that loses it.
// A peer that is not one of the user's own processes (root, lp: every CUPS filter runs as
// lp) gets a window only for a job the check finds; the test's peer counts as foreign
// because the listener is told another uid is the user's own.
TEST_F(ListenerFixture, ForeignPeerGetsAWindowOnlyForAJobTheCheckFinds)
{
    ListenerSettings s = settings();
    s.ownUid = ::getuid() + 1;
    std::vector<std::string> checked;
    std::mutex checkedMutex;
    s.checkForeignRequest = [&](const std::string& jobId) -> std::optional<std::string> {
        // The check is called while the listener handles a request, not on the test's thread, so
        // the list it fills is guarded here and at the final comparison.
        std::lock_guard lock(checkedMutex);
        checked.push_back(jobId);
        if (jobId == "42") {
            return std::nullopt;
        }
        return std::string("the job is not being printed now");
    };
    start(std::move(s));
    for (const char* type : {"Login", "LoginAndPasswordRetry"}) {
        SCOPED_TRACE(type);
        auto refused = peer();
        refused->send(json{{"messageType", type}, {"jobId", "66"}, {"login", "bob"}}.dump());
        // Answered at once (an empty reply, as for a peer that is not allowed), no window.
        EXPECT_EQ(refused->receive(), std::string());
        EXPECT_EQ(m_queue.pending(), 0u);
        EXPECT_TRUE(m_log.waitFor("Refused a credential request for job 66 from uid " +
                                  std::to_string(::getuid()) + ": the job is not being printed"));
    }
    expectServed();
    EXPECT_EQ(m_promptsCreated, 0);

    auto allowed = peer();
    allowed->send(R"({"messageType":"Login","jobId":"42","login":"bob"})");
    EXPECT_EQ(m_queue.drain(1), 1u);
    EXPECT_EQ(m_calls, (std::vector<std::string>{"showWindow"}));
    postPrint("alice", "");
    EXPECT_EQ(parsed(allowed->receive()).value("messageType", ""), "Print");
    std::lock_guard lock(checkedMutex);
    // Both refused types asked about job 66 and the allowed one about 42. The "BrowserLink" of
    // expectServed came between them and left no entry.
    EXPECT_EQ(checked, (std::vector<std::string>{"66", "66", "42"}))
        << "BrowserLink is not checked";
}

// The same request is sent twice and only the uid the listener takes for its own differs. With no
// check to ask, a foreign peer is refused without a window, while the user's own process gets its
// window as usual.
TEST_F(ListenerFixture, ForeignPeerWithoutACheckGetsNoWindowAndTheUsersOwnNeedsNone)
{
    for (const bool own : {false, true}) {
        SCOPED_TRACE(own ? "the user's own process" : "another peer");
        ListenerSettings s = settings();
        if (!own) {
            s.ownUid = ::getuid() + 1;
        }
        start(std::move(s));
        auto p = peer();
        p->send(R"({"messageType":"Login","jobId":"7","login":"bob"})");
        if (own) {
            EXPECT_EQ(m_queue.drain(1), 1u);
            postCancel();
            EXPECT_EQ(parsed(p->receive()).value("messageType", ""), "CancelPrint");
        } else {
            EXPECT_EQ(p->receive(), std::string());
            EXPECT_EQ(m_queue.pending(), 0u);
        }
        // The next round starts a new listener in the same fixture, so this one is closed and
        // dropped first.
        m_listener->close();
        m_listener.reset();
    }
}

TEST_F(ListenerFixture, CloseLeavesARequestStillWaitingForTheUserUnanswered)
{
    start();
    const vorda::AgentClient client(m_listener->socketPath(), ::getuid(), "bob");
    // The exchange blocks until a reply or the end of the connection, so it runs on another thread
    // while this one closes the listener. The future is declared after the client and is therefore
    // destroyed first; its destructor waits for the task, so the captured reference stays valid
    // even if an assertion ends the test early.
    auto pending = std::async(std::launch::async, [&client] {
        return client.exchange(R"({"messageType":"LoginAndPassword","jobId":"q","login":"bob"})",
                               std::chrono::seconds(60));
    });
    ASSERT_TRUE(waitUntil([&] { return m_queue.pending() >= 2; }));
    m_queue.drain(2);
    m_listener->close();
    const vorda::AgentExchange result = pending.get();
    // Gone means that the connection ended without a reply. A "CancelPrint" would give another
    // outcome, and so would waiting out the 60 seconds.
    EXPECT_EQ(result.outcome, vorda::AgentExchange::Outcome::Gone)
        << result.reason << " / " << result.reply;
    EXPECT_EQ(m_log.count("left unanswered"), 1u);
    // A live listener logs a decision that nobody waits for. That no such line appears shows that
    // the closed one no longer listens to the notification center.
    postPrint("late", "late");
    EXPECT_EQ(m_log.count("Ignored a \"Print\" decision"), 0u) << "no observer after close";
}

// Without a window nobody can decide: each credential request is answered "CancelPrint" at
// once, and the factory is asked again at the next one.
TEST_F(ListenerFixture, FactoryThatGivesNoWindowIsAnsweredWithCancelPrint)
{
    m_factoryGivesNoWindow = true;
    start();
    auto p = peer();
    for (const std::string job : {"1", "2"}) {
        SCOPED_TRACE("job " + job);
        p->send(json{{"messageType", "LoginAndPassword"}, {"jobId", job}, {"login", "bob"}}.dump());
        // The factory is asked when the queued steps run, so without this drain no cancel would be
        // sent and the receive below would time out.
        m_queue.drain(2);
        const json reply = parsed(p->receive());
        EXPECT_EQ(reply.value("messageType", ""), "CancelPrint");
        EXPECT_EQ(reply.value("jobId", ""), job);
        EXPECT_EQ(reply.value("login", ""), "bob");
    }
    // The counter rises with each call of the factory, even when it gives no window. Each request
    // queues two steps but asks once, so two requests make two calls and two log lines.
    EXPECT_EQ(m_promptsCreated, 2);
    EXPECT_TRUE(m_calls.empty());
    EXPECT_EQ(m_log.count("No credential window could be created"), 2u);
    expectServed();
}

// Counts how often a thread has given up the processor by itself, as it does when it blocks. A
// thread that stays asleep keeps the number unchanged. The result is empty when the status file
// cannot be read, for instance because the thread has ended.
std::optional<long> voluntarySwitches(const std::string& tid)
{
    std::ifstream status("/proc/self/task/" + tid + "/status");
    std::string line;
    while (std::getline(status, line)) {
        // Tests for a prefix, not for the text anywhere in the line: the kernel also writes a
        // "nonvoluntary_ctxt_switches:" line, which contains this name.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
            return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return std::nullopt;
}

// Finds a thread of this process by the name the kernel keeps for it and returns its id as text,
// the form used in paths under /proc. The kernel keeps at most 15 characters of a name, so a
// longer one would never match; "vorda-listener" has 14.
std::optional<std::string> threadNamed(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string value;
        if (std::getline(comm, value) && value == name) {
            return task.path().filename().string();
        }
    }
    return std::nullopt;
}

TEST_F(ListenerFixture, LoopThreadSleepsWhileAReplyIsOwed)
{
    auto s = settings();
    s.requestPace = std::chrono::milliseconds(200);
    start(std::move(s));
    const auto tid = threadNamed("vorda-listener");
    ASSERT_TRUE(tid) << "no thread named vorda-listener";

    auto p = peer();
    p->send(R"({"messageType":"Login","jobId":"1"})");
    m_queue.drain(1);
    // Let the pace after the request run out: that is the one wake-up it may have.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto before = voluntarySwitches(*tid);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const auto after = voluntarySwitches(*tid);
    ASSERT_TRUE(before && after);
    // A loop that polled at its pace of 200 ms would wake about 12 times in the 2500 ms measured.
    // One wake-up is tolerated, so a single stray one does not fail the test.
    EXPECT_LE(*after - *before, 1) << "the loop thread woke while the reply was owed";

    postPrint("alice", "pw");
    EXPECT_EQ(parsed(p->receive()).value("messageType", ""), "Print");
}

TEST_F(ListenerFixture, PaceDelaysTheNextReceive)
{
    // The pause starts after the first reply, so from before the first request to the
    // second reply is at least the pause, however slow the machine (a pause that failed
    // would answer in milliseconds).
    constexpr auto pace = std::chrono::milliseconds(1000);
    auto s = settings();
    s.requestPace = pace;
    start(std::move(s));
    const auto before = std::chrono::steady_clock::now();
    auto p = peer();
    p->send(R"({"messageType":"BrowserLink","jobId":"1"})");
    ASSERT_TRUE(p->receive());
    auto q = peer();
    q->send(R"({"messageType":"BrowserLink","jobId":"2"})");
    ASSERT_TRUE(q->receive());
    EXPECT_GE(std::chrono::steady_clock::now() - before, pace) << "taken during the pause";
    // A launch follows its reply, so the second may still be on its way when that reply has
    // arrived.
    EXPECT_TRUE(waitUntil([&] { return launches().size() == 2; }));
}

// ---- "BrowserLink" ----

struct BrowserCase
{
    const char* name;
    // What the listener is told the user's locale is. Its language part replaces the placeholder
    // in the address: "fr_CA" gives fr, and "C", which is too short for one, gives en.
    const char* locale;
    json request;
    /// The browser's start, or none.
    std::optional<LaunchRequest> launch;
    /// The one log line, or none.
    const char* logLine;
};

class BrowserLinkTest : public ListenerFixture, public ::testing::WithParamInterface<BrowserCase>
{};

TEST_P(BrowserLinkTest, RepliesUnchangedAndStartsTheBrowserOnlyForWebAddresses)
{
    const BrowserCase& c = GetParam();
    auto s = settings();
    s.localeIdentifier = [locale = std::string(c.locale)] { return locale; };
    start(std::move(s));
    auto p = peer();
    p->send(c.request.dump());
    // The fields that the listener fills in when the request lacks them; the request's own values
    // then overwrite these. The address is expected back with its placeholder still in place,
    // because only the browser gets the replaced one.
    json expected = {{"login", ""}, {"password", ""}, {"browserLink", ""}};
    expected.update(c.request);
    EXPECT_EQ(parsed(p->receive()), expected);
    // A second request proves the first one's handling, launch included, is over.
    expectServed();
    const std::size_t served = 1; // expectServed starts one with "-url" alone
    // That launch follows its reply.
    EXPECT_TRUE(waitUntil([&] { return launches().size() >= served + (c.launch ? 1 : 0); }));
    const auto seen = launches();
    if (c.launch) {
        // Asserted, not only expected, because the next lines read the first element. This case's
        // request was sent before that of expectServed, so its launch is the first of the two.
        ASSERT_EQ(seen.size(), 1 + served);
        EXPECT_EQ(seen[0].path, "/opt/vorda/VordaWebAppBrowser");
        EXPECT_EQ(seen[0].request, *c.launch);
    } else {
        EXPECT_EQ(seen.size(), served);
    }
    std::vector<std::string> expectedLog;
    // Here an empty string means that no line is expected. The pointer is read without a test, so
    // a case must not pass nullptr.
    if (*c.logLine) {
        expectedLog.push_back(c.logLine);
    }
    EXPECT_EQ(m_log.lines(), expectedLog);
}

json browserLink(const char* address)
{
    return {{"messageType", "BrowserLink"}, {"jobId", "1"}, {"browserLink", address}};
}

// A macro, so that the compiler joins it with the literal that follows. The cases keep plain
// pointers, which stay valid for the whole run only because they point at literals.
#define NOT_WEB "Not starting the browser: the address is not an http or https address with a host "

INSTANTIATE_TEST_SUITE_P(
    Addresses, BrowserLinkTest,
    ::testing::Values(
        BrowserCase{"PlaceholderTwice", "fr_CA",
                    browserLink("https://w.example/%%%lang%%%/p?l=%%%lang%%%"),
                    LaunchRequest{{"-url", "-"}, "https://w.example/fr/p?l=fr"}, ""},
        BrowserCase{"NoPlaceholder", "fr_CA", browserLink("http://w.example/p"),
                    LaunchRequest{{"-url", "-"}, "http://w.example/p"}, ""},
        BrowserCase{"ShortLocaleFallsBackToEn", "C", browserLink("https://w.example/%%%lang%%%"),
                    LaunchRequest{{"-url", "-"}, "https://w.example/en"}, ""},
        BrowserCase{"NoAddress",
                    "fr_CA",
                    {{"messageType", "BrowserLink"}, {"jobId", "1"}},
                    LaunchRequest{{"-url"}, std::nullopt},
                    ""},
        BrowserCase{"LocalFile", "fr_CA", browserLink("file:///home/someone/.ssh/id_ed25519"),
                    std::nullopt, NOT_WEB "(scheme: file)"},
        BrowserCase{"DataPage", "fr_CA", browserLink("data:text/html,<script>x()</script>"),
                    std::nullopt, NOT_WEB "(scheme: data)"},
        BrowserCase{"Javascript", "fr_CA", browserLink("javascript:fetch('file:///etc/passwd')"),
                    std::nullopt, NOT_WEB "(scheme: javascript)"},
        BrowserCase{"Blob", "fr_CA", browserLink("blob:https://w.example/1"), std::nullopt,
                    NOT_WEB "(scheme: blob)"},
        BrowserCase{"NoScheme", "fr_CA", browserLink("w.example/p?token=s3cret"), std::nullopt,
                    NOT_WEB "(scheme: none)"},
        BrowserCase{"AnOption", "fr_CA", browserLink("-stylesheet=/etc/hostname"), std::nullopt,
                    NOT_WEB "(scheme: none)"},
        BrowserCase{"EmptyAddress", "fr_CA", browserLink(""), LaunchRequest{{"-url"}, std::nullopt},
                    ""},
        BrowserCase{"HttpWithoutHost", "fr_CA", browserLink("http:///etc/passwd"), std::nullopt,
                    NOT_WEB "(scheme: http)"},
        BrowserCase{"TwoLines", "fr_CA", browserLink("https://w.example/\nfile:///etc/passwd"),
                    std::nullopt, NOT_WEB "(scheme: https)"}),
    [](const auto& info) { return std::string(info.param.name); });

#undef NOT_WEB

class BrowserProgramTest : public ListenerFixture
{
protected:
    /// A stand-in browser that writes, next to itself, its arguments one per line, what it
    /// read on its standard input, and its blocked and ignored signals. The shell reads its
    /// own status itself: while it waits for a child it blocks every signal.
    std::string writeStub()
    {
        const auto stub = m_dir.path() / "browser-stub";
        // The stream is a temporary and closes at the end of this statement. That matters because
        // Linux refuses to run a file that is still open for writing. The script writes to a
        // temporary name and renames it when done, so whoever waits for "seen" never reads half of
        // it. It reads its input only when the second argument is "-".
        std::ofstream(stub)
            << "#!/bin/sh\n"
               "out=\"$(dirname \"$0\")/seen\"\n"
               "{ printf '%s\\n' \"$@\"; echo '-- input'; if [ \"$2\" = - ]; then cat; fi\n"
               "  echo '-- signals'\n"
               "  while read -r line; do\n"
               "    case $line in SigBlk:* | SigIgn:*) echo \"$line\" ;; esac\n"
               "  done < /proc/$$/status\n"
               "} > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n";
        // A file made by a stream has no execute permission, and without it the start would fail.
        std::filesystem::permissions(stub, std::filesystem::perms::owner_all);
        return stub.string();
    }

    // Waits for the stub to finish and returns its lines. If it never does, the expectation fails
    // and the list is empty, so callers assert the size before they index it.
    std::vector<std::string> seenByStub()
    {
        const auto seen = m_dir.path() / "seen";
        EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(seen); }));
        std::ifstream in(seen);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
};

TEST_F(BrowserProgramTest, StartsTheProgramAfterTheReplyWithTheAddressOnItsInput)
{
    std::atomic<bool> replyReceived{false};
    std::atomic<bool> launchedAfterReply{false};
    auto s = settings();
    s.browserPath = writeStub();
    // Runs the real start under the conditions that must not leak into the browser, and puts
    // everything back afterwards so that the listener and later tests are not affected.
    s.launcher = [&](const std::string& path, const LaunchRequest& request) {
        // Holds the launch until the peer has its reply; a launch before the reply would
        // wait here in vain.
        launchedAfterReply = waitUntil([&] { return replyReceived.load(); });
        // The agent's threads block the stop signals, and a process may ignore some: the
        // browser must not inherit either.
        sigset_t stops;
        sigemptyset(&stops);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
            sigaddset(&stops, signal);
        }
        sigset_t before;
        // Changes the calling thread only, which is enough because a child inherits the mask of
        // the thread that starts it. Ignoring a signal, as done for SIGUSR2 below, applies to the
        // whole process.
        pthread_sigmask(SIG_BLOCK, &stops, &before);
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous = {};
        sigaction(SIGUSR2, &ignore, &previous);
        const LaunchResult result = spawnDetached(path, request);
        sigaction(SIGUSR2, &previous, nullptr);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return result;
    };
    start(std::move(s));
    auto p = peer();
    p->send(R"({"messageType":"BrowserLink","jobId":"1",)"
            R"("browserLink":"https://w.example/%%%lang%%%?x=%%%lang%%%&token=s3cret"})");
    EXPECT_EQ(parsed(p->receive()).value("browserLink", ""),
              "https://w.example/%%%lang%%%?x=%%%lang%%%&token=s3cret");
    // Releases the launcher. It is set only after the reply has been received, so a listener that
    // launched first would wait in the hook with its reply unsent and leave launchedAfterReply
    // false.
    replyReceived = true;

    const auto seen = seenByStub();
    // Two arguments, the input marker, the address, the signals marker and two signal lines make
    // seven. The address must arrive with a line end, or the next marker would be joined to it and
    // only six lines would be read.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5),
              (std::vector<std::string>{"-url", "-", "-- input",
                                        "https://w.example/de?x=de&token=s3cret", "-- signals"}));
    // Signals 1 to 31; the C library keeps its own real-time ones out of reach.
    const auto standardSignals = [](const std::string& line) {
        // The kernel prints a hexadecimal mask after a tab, with signal n at bit n-1, so the
        // constant keeps bits 0 to 30. If the three blocked signals leaked, SIGHUP (1), SIGINT (2)
        // and SIGTERM (15) would show as 4003.
        return std::stoull(line.substr(line.find('\t') + 1), nullptr, 16) & 0x7FFFFFFFull;
    };
    EXPECT_EQ(seen[5].substr(0, 7), "SigBlk:");
    EXPECT_EQ(standardSignals(seen[5]), 0u) << seen[5];
    EXPECT_EQ(seen[6].substr(0, 7), "SigIgn:");
    EXPECT_EQ(standardSignals(seen[6]), 0u) << seen[6];
    EXPECT_TRUE(launchedAfterReply);
}

TEST_F(BrowserProgramTest, WithoutAnAddressTheProgramGetsTheUrlSwitchAlone)
{
    auto s = settings();
    s.browserPath = writeStub();
    s.launcher = spawnDetached;
    start(std::move(s));
    auto p = peer();
    p->send(R"({"messageType":"BrowserLink","jobId":"1"})");
    EXPECT_TRUE(p->receive());
    const auto seen = seenByStub();
    ASSERT_GE(seen.size(), 3u);
    // With no second argument the stub skips reading its input, so the two markers follow each
    // other directly.
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 3),
              (std::vector<std::string>{"-url", "-- input", "-- signals"}));
}

// Calls the function without a listener. Each case must be reported to the caller with a reason,
// including the missing program, which is found out only when the start is tried. The long input
// exceeds the limit by a single byte, and the two-line input would otherwise hand the browser a
// second address.
TEST(SpawnDetached, RefusesWhatItCannotStartSafely)
{
    const struct
    {
        const char* name;
        std::string path;
        LaunchRequest request;
    } cases[] = {
        {"a relative path", "true", {{}, std::nullopt}},
        {"input of two lines", "/bin/true", {{}, "https://a.example/\nfile:///etc/passwd"}},
        {"input longer than a pipe holds at once",
         "/bin/true",
         {{}, std::string(kMaxStandardInputBytes + 1, 'a')}},
        {"a missing program", "/nonexistent/browser", {{}, "https://a.example/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LaunchResult result = spawnDetached(c.path, c.request);
        EXPECT_FALSE(result.started);
        EXPECT_FALSE(result.error.empty());
    }
}

TEST_F(BrowserProgramTest, FailedStartIsLoggedAndTheAgentGoesOn)
{
    auto s = settings();
    s.browserPath = (m_dir.path() / "no-such-browser").string();
    s.launcher = spawnDetached;
    start(std::move(s));
    auto p = peer();
    p->send(R"({"messageType":"BrowserLink","jobId":"1"})");
    // The reply arrives although the program does not exist, because the start is tried only
    // afterwards and its failure cannot change the answer.
    EXPECT_TRUE(p->receive());
    EXPECT_TRUE(m_log.waitFor("Cannot start the browser"));
    // The same peer goes on with a credential request, and its queued step shows that the failed
    // start did not end the loop.
    p->send(R"({"messageType":"Login","jobId":"2"})");
    EXPECT_EQ(m_queue.drain(1), 1u);
}

} // namespace
} // namespace vorda::agent::test
