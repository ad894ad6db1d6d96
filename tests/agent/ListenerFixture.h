#pragma once

#include "AgentTestSupport.h"
#include "VDBackendListener.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorda::agent::test {

/// Leaves a socket file that nobody listens on, as a crashed agent does.
inline void plantStaleSocket(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure is zeroed and the last byte is never written, so the path stays terminated.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    // Binding creates the file and closing the descriptor doesn't remove it, which is what leaves
    // the socket stale.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
}

/// A listener on a temporary endpoint with a fake prompt, a drained queue, a captured log
/// and a recording launcher; real ZeroMQ peers talk to it.
class ListenerFixture : public ::testing::Test
{
protected:
    struct Launch
    {
        std::string path;
        LaunchRequest request;
    };

    ListenerSettings settings()
    {
        ListenerSettings s;
        s.socketDir = m_dir.path().string();
        s.lockDir = m_runtimeDir.path().string();
        s.requestPace = std::chrono::milliseconds(0);
        s.browserPath = "/opt/vorda/VordaWebAppBrowser";
        s.localeIdentifier = [] { return std::string("de_DE"); };
        s.launcher = [this](const std::string& path, const LaunchRequest& request) {
            // The launcher may be called off the test's thread, so it shares this lock with
            // launches(), which returns a copy.
            std::lock_guard lock(m_launchMutex);
            m_launches.push_back({path, request});
            return LaunchResult{true, {}};
        };
        return s;
    }

    std::unique_ptr<VDBackendListener> makeListener(ListenerSettings s)
    {
        return std::make_unique<VDBackendListener>(
            std::move(s), m_queue, m_center,
            [this]() -> std::unique_ptr<CredentialPrompt> {
                ++m_promptsCreated;
                if (m_factoryGivesNoWindow) {
                    return nullptr;
                }
                return std::make_unique<FakePrompt>(m_calls);
            },
            m_log.sink());
    }

    void start(ListenerSettings s)
    {
        m_listener = makeListener(std::move(s));
        const BindResult result = m_listener->bind();
        ASSERT_TRUE(result.ok()) << result.message;
        m_listener->run();
    }
    void start() { start(settings()); }

    void TearDown() override
    {
        // Null when a test was skipped in SetUp or made its own listener.
        if (m_listener) {
            m_listener->close();
        }
    }

    std::unique_ptr<Peer> peer(std::chrono::milliseconds timeout = kEventDeadline)
    {
        return std::make_unique<Peer>(m_listener->endpoint(), timeout);
    }

    /// `request`: the request the decision names, as a window does; 0: the one waiting.
    void postPrint(const std::string& login, const std::string& password, std::uint64_t request = 0)
    {
        JobInfo credentials;
        credentials.setLogin(login);
        credentials.setPassword(password);
        m_center.post(kPrintNotification, credentials, request);
    }
    void postCancel() { m_center.post(kCancelPrintNotification, std::any{}); }

    std::vector<Launch> launches()
    {
        std::lock_guard lock(m_launchMutex);
        return m_launches;
    }

    static nlohmann::json parsed(const std::optional<std::string>& reply)
    {
        if (!reply) {
            ADD_FAILURE() << "no reply";
            return nullptr;
        }
        // Without exceptions, malformed JSON gives a discarded value and doesn't throw.
        return nlohmann::json::parse(*reply, nullptr, false);
    }

    /// A request that must be served at once, proving the endpoint is not stuck.
    void expectServed()
    {
        // A REQ socket must alternate between send and receive, so a fresh peer is not held up by
        // an exchange left open on another one.
        auto p = peer();
        p->send(R"({"messageType":"BrowserLink","jobId":"served"})");
        const auto reply = parsed(p->receive());
        EXPECT_EQ(reply.value("jobId", ""), "served");
        EXPECT_EQ(reply.value("messageType", ""), "BrowserLink");
    }

    TempDir m_dir;
    /// Private, as the lock needs it, whatever the test does to m_dir.
    TempDir m_runtimeDir;
    DrainQueue m_queue;
    NotificationCenter m_center;
    LogCapture m_log;
    std::vector<std::string> m_calls;
    /// Counts the factory's calls, windows or not.
    int m_promptsCreated = 0;
    bool m_factoryGivesNoWindow = false;
    std::mutex m_launchMutex;
    std::vector<Launch> m_launches;
    // Declared last and so destroyed first: its callbacks refer to the log, queue and launch list
    // above, which must outlive it.
    std::unique_ptr<VDBackendListener> m_listener;
};

} // namespace vorda::agent::test
