// The requesting side of an agent's endpoint against real sockets: who may answer, what happens
// when the agent goes away with a request pending, and that a later socket at the path is
// never used. (Replies, stops and endpoints that are no agent: the backend's ZmqAgent tests.)
#include "vorda/AgentClient.h"
#include "vorda/AgentProtocol.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using vorda::AgentClient;
using vorda::AgentExchange;

namespace {

constexpr uid_t kNobody = 65534;

class AgentClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vorda-agent-client-test.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_path = vorda::agent_protocol::endpointPath(m_dir, "alice");
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    AgentClient client() const { return AgentClient(m_path, ::getuid(), "alice"); }

    /// Receives one request on `rep`, waiting up to 30 s.
    static std::optional<std::string> receive(zmq::socket_t& rep)
    {
        zmq::pollitem_t item{rep.handle(), 0, ZMQ_POLLIN, 0};
        zmq::poll(&item, 1, 30s);
        zmq::message_t message;
        if ((item.revents & ZMQ_POLLIN) == 0 || !rep.recv(message, zmq::recv_flags::dontwait)) {
            return std::nullopt;
        }
        return message.to_string();
    }

    std::string m_dir;
    std::string m_path;
    zmq::context_t m_context;
};

// The agent ends (logout, Quit) while the user has not decided: the wait ends at once with
// Gone, not after the wait; and a socket bound at the path afterwards, by whoever, never
// receives the request nor answers it.
TEST_F(AgentClientTest, AnAgentThatEndsWithTheRequestPendingEndsTheExchangeAndIsNotReplaced)
{
    auto first = std::make_unique<zmq::socket_t>(m_context, zmq::socket_type::rep);
    first->set(zmq::sockopt::linger, 0);
    first->bind(vorda::agent_protocol::endpointAddress(m_path));
    auto pending = std::async(std::launch::async, [this] {
        return client().exchange("{\"jobId\":\"2\"}", std::chrono::hours(1));
    });
    ASSERT_EQ(receive(*first), "{\"jobId\":\"2\"}");
    first.reset();
    ::unlink(m_path.c_str());
    zmq::socket_t second(m_context, zmq::socket_type::rep);
    second.bind(vorda::agent_protocol::endpointAddress(m_path));

    const AgentExchange result = pending.get();
    EXPECT_EQ(result.outcome, AgentExchange::Outcome::Gone) << result.reason;
    EXPECT_TRUE(result.reply.empty());
    zmq::pollitem_t item{second.handle(), 0, ZMQ_POLLIN, 0};
    zmq::poll(&item, 1, 0ms);
    EXPECT_EQ(item.revents & ZMQ_POLLIN, 0) << "the request reached the later socket";
}

// The socket file looks like the user's, but the process that listens on it runs as another
// user (the path was bound again between the check and the connection): SO_PEERCRED of the
// connection refuses it before a byte of the request leaves.
TEST_F(AgentClientTest, APeerOfAnotherUserGetsNothing)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a listener of another uid needs root";
    }
    ASSERT_EQ(::chmod(m_dir.c_str(), 01777), 0);
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only system calls here: the listener, as nobody, reading all it is sent.
        if (::setresgid(kNobody, kNobody, kNobody) != 0 ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
            ::_exit(2);
        }
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, m_path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(fd, 4) != 0) {
            ::_exit(3);
        }
        (void)!::write(ready[1], "r", 1);
        // The client's probe (connects, sends nothing), then its connection. No allocation
        // after fork: a fixed buffer.
        static char got[65536];
        std::size_t size = 0;
        for (int i = 0; i < 2; ++i) {
            const int connection = ::accept(fd, nullptr, nullptr);
            for (ssize_t n; size < sizeof(got) &&
                            (n = ::read(connection, got + size, sizeof(got) - size)) > 0;) {
                size += static_cast<std::size_t>(n);
            }
            ::close(connection);
        }
        const char verdict = ::memmem(got, size, "SECRET-MARK", 11) ? 'y' : 'n';
        (void)!::write(report[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(report[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the listener did not start";
    // What a check of the file sees: our socket. What answers: nobody's process.
    ASSERT_EQ(::lchown(m_path.c_str(), ::getuid(), ::getgid()), 0);

    const AgentExchange result = client().exchange("{\"password\":\"SECRET-MARK\"}", 30s);
    EXPECT_EQ(result.outcome, AgentExchange::Outcome::Unsafe) << result.reason;
    EXPECT_NE(result.reason.find("another user (uid 65534)"), std::string::npos) << result.reason;

    ASSERT_EQ(::read(report[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'n') << "the request reached the other user's process";
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(ready[0]);
    ::close(report[0]);
}

} // namespace
