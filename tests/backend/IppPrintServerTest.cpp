// The IPP exchange with print servers whose answer to the document is lost: the stand-in
// server of the printing tests (tests/cups/dropping-server.py) on loopback, plain IPP.
#include "IppPrintServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vorda::backend;
using namespace std::chrono_literals;

namespace {

/// Stored documents and broken-off uploads the stand-in counted.
struct Seen
{
    int stored = 0;
    int drops = 0;
};

class StandIn
{
public:
    explicit StandIn(const std::string& mode)
    {
        char pattern[] = "/tmp/vorda-stand-in.XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        const std::string portFile = m_dir + "/port";
        const std::string dropsFile = m_dir + "/drops";
        m_pid = ::fork();
        if (m_pid == 0) {
            std::freopen("/dev/null", "w", stderr);
            ::execlp("python3", "python3", DROPPING_SERVER, portFile.c_str(), dropsFile.c_str(),
                     mode.c_str(), m_dir.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in(portFile);
            if (in >> m_port && m_port > 0) {
                break;
            }
            m_port = 0;
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GT(m_port, 0) << "the stand-in server did not start";
    }
    ~StandIn()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::filesystem::remove_all(m_dir);
    }
    int port() const { return m_port; }
    const std::string& dir() const { return m_dir; }
    Seen seen() const
    {
        Seen seen;
        for (const auto& entry : std::filesystem::directory_iterator(m_dir)) {
            seen.stored += entry.path().filename().string().starts_with("stored-");
        }
        std::ifstream drops(m_dir + "/drops");
        for (std::string line; std::getline(drops, line);) {
            seen.drops += line == "dropped";
        }
        return seen;
    }

private:
    std::string m_dir;
    pid_t m_pid = -1;
    int m_port = 0;
};

SendResult sendTo(const StandIn& server, std::chrono::milliseconds silence)
{
    const std::string document = server.dir() + "/document.pdf";
    std::ofstream(document) << "%PDF-1.4 " << std::string(200000, 'x');
    SendRequest request;
    request.host = "127.0.0.1";
    request.port = server.port();
    request.resource = "/ipp/print";
    request.encrypted = false;
    request.login = "alice";
    request.documentPath = document;
    request.documentFormat = "application/pdf";
    request.jobName = "report";
    request.silenceLimit = silence;
    return IppPrintServer().send(request);
}

TEST(IppPrintServerTest, AJobWhoseAnswerIsLostIsNeverCalledUnsent)
{
    struct Row
    {
        const char* mode;
        SendResult::Kind kind;
        int stored;
        int remoteJobId;
        const char* says;
    };
    const Row rows[] = {
        // The server is asked, and says it holds the job: sent, once.
        {"drop-after-store", SendResult::Kind::Accepted, 1, 101, "stored as job 101"},
        // It cannot be asked: where the job may be is said.
        {"silent-after-store", SendResult::Kind::Unclear, 1, 101, "it may hold it as job 101"},
        // Print-Job gives no job id to ask about.
        {"print-job", SendResult::Kind::Unclear, 0, 0, "the document went to the print server"},
        // A refusal of the new job is clear: nothing of it is there.
        {"over-quota", SendResult::Kind::Rejected, 0, 0, "the page quota is used up"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.mode);
        StandIn server(row.mode);
        ASSERT_GT(server.port(), 0);
        const SendResult result = sendTo(server, 2s);
        EXPECT_EQ(result.kind, row.kind) << result.message;
        EXPECT_EQ(result.remoteJobId, row.remoteJobId);
        EXPECT_NE(result.message.find(row.says), std::string::npos) << result.message;
        EXPECT_EQ(server.seen().stored, row.stored);
    }
}

} // namespace
