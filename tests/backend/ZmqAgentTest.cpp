// The backend's side of the agent's endpoint, against real sockets in private folders.
#include "ZmqAgent.h"

#include "vorda/AgentProtocol.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace vorda;
using namespace vorda::backend;
using namespace std::chrono_literals;

namespace {

// Puts a real REP socket, or a deliberately wrong object, at the path where ZmqAgent looks for the
// agent of alice, and checks which kind of answer ask() gives back. Tests that need an agent call
// serveOnce(), which binds the socket and leaves a thread to answer, then ask from the test's own
// thread. The two threads share the received text under m_mutex and end through m_done. The last
// tests build bad endpoints by hand, without the thread.
class ZmqAgentTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vorda-backend-test.XXXXXX";
        // mkdtemp() writes the final name over the X characters, so the pattern has to be a
        // writable array. The new folder has mode 0700, which the ownership tests take as their
        // starting point.
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = m_dir + "/vorda-alice";
    }
    void TearDown() override
    {
        // Set before the join: a responder that was told not to answer leaves its loop only
        // through m_done, within about one 50 ms poll. The folder goes last, when the thread no
        // longer uses the socket.
        m_done = true;
        if (m_responder.joinable()) {
            m_responder.join();
        }
        std::filesystem::remove_all(m_dir);
    }

    ZmqAgent agent(const std::atomic<bool>* stop = nullptr)
    {
        // The expected owner is the user running the test, who also owns the sockets made here.
        // The stop flag is passed as a pointer, so it has to outlive the ask() call.
        return ZmqAgent(m_dir, "alice", ::getuid(), stop);
    }

    static JobInfo request(const std::string& type = "LoginAndPassword")
    {
        JobInfo job;
        job.setMessageType(type);
        job.setJobId("7");
        job.setLogin("alice");
        return job;
    }

    /// A REP socket at the path that answers one request with `answer(requestText)`.
    void serveOnce(std::function<std::optional<std::string>(const std::string&)> answer)
    {
        // Bound before the thread starts, so the socket file exists when serveOnce() returns and
        // ask() cannot find it missing. Starting the thread also gives the memory barrier ZeroMQ
        // needs when a socket moves to another thread.
        m_rep.bind("ipc://" + m_path);
        m_responder = std::thread([this, answer] {
            // Polls, so a test that wants no answer ends the thread with m_done.
            while (!m_done) {
                zmq::pollitem_t item{m_rep.handle(), 0, ZMQ_POLLIN, 0};
                zmq::poll(&item, 1, std::chrono::milliseconds(50));
                zmq::message_t message;
                if ((item.revents & ZMQ_POLLIN) == 0 ||
                    !m_rep.recv(message, zmq::recv_flags::dontwait)) {
                    continue;
                }
                // Held while the text is stored and answered, so received() never reads a
                // half-written string. After a nullopt the REP socket still owes a reply and
                // reports no further input, so the loop just polls until m_done.
                std::lock_guard lock(m_mutex);
                m_received = message.to_string();
                if (auto reply = answer(m_received)) {
                    m_rep.send(zmq::buffer(*reply), zmq::send_flags::none);
                    return;
                }
            }
        });
    }

    std::string m_dir;
    std::string m_path;
    zmq::context_t m_context;
    // Declared after the context and so destroyed before it; closing a context waits for its open
    // sockets.
    zmq::socket_t m_rep{m_context, zmq::socket_type::rep};
    std::thread m_responder;
    std::atomic<bool> m_done{false};
    std::mutex m_mutex;
    std::string m_received;

    std::string received()
    {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
};

TEST_F(ZmqAgentTest, TheAgentsReplyComesBackAsARecord)
{
    serveOnce([](const std::string& text) {
        // Built from the request, so the job ID 7 has to survive the trip both ways while the
        // other checked fields change.
        JobInfo reply = JobInfo::initWithJSON(text);
        reply.setMessageType("Print");
        reply.setLogin("bob");
        reply.setPassword("s3cret");
        return reply.serialize();
    });
    const AgentAnswer answer = agent().ask(request(), 60s);
    ASSERT_EQ(answer.kind, AgentAnswer::Kind::Reply) << answer.reason;
    EXPECT_EQ(answer.reply.messageType(), "Print");
    EXPECT_EQ(answer.reply.jobId(), "7");
    EXPECT_EQ(answer.reply.login(), "bob");
    EXPECT_EQ(answer.reply.password(), "s3cret");
    // One message, the record's own serialize text.
    EXPECT_EQ(received(), request().serialize());
}

TEST_F(ZmqAgentTest, NoAnswerInTimeEndsTheWait)
{
    serveOnce([](const std::string&) { return std::nullopt; });
    const auto start = std::chrono::steady_clock::now();
    const AgentAnswer answer = agent().ask(request(), 300ms);
    EXPECT_EQ(answer.kind, AgentAnswer::Kind::NoAnswer);
    // Generous for a busy machine; a wait without an end would not come back at all.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(ZmqAgentTest, AStopEndsTheWaitEarly)
{
    serveOnce([](const std::string&) { return std::nullopt; });
    // Starts false, so the wait really begins; the stopper thread sets it 200 ms later.
    std::atomic<bool> stop{false};
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    const AgentAnswer answer = agent(&stop).ask(request(), 60s);
    // Joined while the flag it writes still exists; destroying a joinable thread would end the
    // program.
    stopper.join();
    EXPECT_EQ(answer.kind, AgentAnswer::Kind::Failed);
    // Well below the 60 s the wait would take without the stop.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(ZmqAgentTest, AnEmptyReplyIsARefusal)
{
    // An empty string is still a value, so a message of zero bytes is sent, unlike the nullopt of
    // the tests above.
    serveOnce([](const std::string&) { return std::string(); });
    EXPECT_EQ(agent().ask(request(), 60s).kind, AgentAnswer::Kind::Failed);
}

TEST_F(ZmqAgentTest, ARequestOverTheAgentsLimitIsNotSent)
{
    JobInfo big = request();
    // The login alone fills the limit, so the record with its other fields is over it. The
    // responder would answer, so an empty received() shows that nothing was sent.
    big.setLogin(std::string(vorda::agent_protocol::kMaxRequestBytes, 'x'));
    serveOnce([](const std::string&) { return std::string("{}"); });
    EXPECT_EQ(agent().ask(big, 1s).kind, AgentAnswer::Kind::Failed);
    EXPECT_TRUE(received().empty());
}

TEST_F(ZmqAgentTest, NothingListeningMeansNoAgent)
{
    struct Row
    {
        const char* name;
        std::function<void(const std::string&)> make;
    };
    const std::vector<Row> rows = {
        {"no socket file", [](const std::string&) {}},
        {"a socket left behind by an agent that ended",
         [](const std::string& path) {
             // bind() creates the socket file and close() leaves it there. With no listener behind
             // it, a connection is refused.
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The path has 42 characters, such as /tmp/vorda-backend-test.abcdef/vorda-alice,
             // well within sun_path.
             std::strcpy(address.sun_path, path.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             ::close(fd);
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::filesystem::remove(m_path);
        row.make(m_path);
        const auto start = std::chrono::steady_clock::now();
        const AgentAnswer answer = agent().ask(request(), 60s);
        EXPECT_EQ(answer.kind, AgentAnswer::Kind::NoAgent);
        EXPECT_NE(answer.reason.find("not running"), std::string::npos) << answer.reason;
        // At once, not after the wait; generous for a busy machine.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    }
}

TEST_F(ZmqAgentTest, AnEndpointThatIsNotTheUsersOwnIsNotContacted)
{
    struct Row
    {
        const char* name;
        std::function<void(const std::string& dir, const std::string& path)> make;
        bool needsRoot;
    };
    // The 0777 row has no socket at all, so the folder must be judged before the missing file, or
    // the answer would be NoAgent.
    const std::vector<Row> rows = {
        {"a regular file",
         [](const std::string&, const std::string& path) { std::ofstream(path) << "x"; }, false},
        {"a symbolic link to the user's socket",
         [](const std::string& dir, const std::string& path) {
             // The target is a listening socket of the right user, so the link itself is the only
             // ground for refusal.
             const std::string real = dir + "/real";
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strcpy(address.sun_path, real.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             ::listen(fd, 1);
             ::symlink(real.c_str(), path.c_str());
         },
         false},
        {"a folder any user may change",
         [](const std::string& dir, const std::string&) { ::chmod(dir.c_str(), 0777); }, false},
        {"a socket of another user",
         [](const std::string&, const std::string& path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             std::strcpy(address.sun_path, path.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
             ::listen(fd, 1);
             const passwd* nobody = ::getpwnam("nobody");
             ASSERT_NE(nobody, nullptr);
             // Giving a file to another user takes root, hence needsRoot; without root the row is
             // skipped.
             ASSERT_EQ(::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
         },
         true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && ::geteuid() != 0) {
            continue;
        }
        // Built anew for each row, since a row may have changed the folder's mode. The mode is
        // then set outright, because the one from create_directory() depends on the umask.
        std::filesystem::remove_all(m_dir);
        std::filesystem::create_directory(m_dir);
        ::chmod(m_dir.c_str(), 0700);
        row.make(m_dir, m_path);
        const AgentAnswer answer = agent().ask(request(), 1s);
        EXPECT_EQ(answer.kind, AgentAnswer::Kind::Unsafe) << answer.reason;
    }
}

TEST_F(ZmqAgentTest, AStickyFolderLikeTmpIsFine)
{
    ::chmod(m_dir.c_str(), 01777);
    // Mode 01777 differs from the refused 0777 only in the sticky bit, which keeps users from
    // removing or renaming files of others.
    serveOnce([](const std::string& text) { return text; });
    EXPECT_EQ(agent().ask(request(), 60s).kind, AgentAnswer::Kind::Reply);
}

} // namespace
