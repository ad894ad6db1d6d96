// The backend program end to end against a stand-in TLS print server that shows another
// certificate on exactly one connection, and a stand-in agent that answers with a login and
// a password: whatever libcups reconnects inside its calls, the other certificate hears
// nothing, and the job ends as it truly went.
#include "CertificateCheck.h"

#include "vorda/JobInfo.h"

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// Runs a program with extra environment entries, standard error to `errors`; its exit status,
/// or -1 when it did not end within `limit` (it is killed then).
int run(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
        const fs::path& errors, std::chrono::seconds limit)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const std::string& entry : environment) {
            ::putenv(const_cast<char*>(entry.c_str()));
        }
        std::freopen("/dev/null", "r", stdin);
        std::freopen("/dev/null", "w", stdout);
        std::freopen(errors.c_str(), "w", stderr);
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A REP socket at the user's endpoint that answers every request "Print" as alice with
/// PASSWORD-MARK, as the agent does after its window.
class StandInAgent
{
public:
    StandInAgent(const std::string& endpoint) : m_socket(m_context, zmq::socket_type::rep)
    {
        m_socket.bind("ipc://" + endpoint);
        m_thread = std::thread([this] {
            while (!m_done) {
                zmq::pollitem_t item{m_socket.handle(), 0, ZMQ_POLLIN, 0};
                zmq::poll(&item, 1, std::chrono::milliseconds(50));
                zmq::message_t message;
                if ((item.revents & ZMQ_POLLIN) == 0 ||
                    !m_socket.recv(message, zmq::recv_flags::dontwait)) {
                    continue;
                }
                ++m_asked;
                vorda::JobInfo reply = vorda::JobInfo::initWithJSON(message.to_string());
                reply.setMessageType("Print");
                reply.setLogin("alice");
                reply.setPassword("PASSWORD-MARK");
                m_socket.send(zmq::buffer(reply.serialize()), zmq::send_flags::none);
            }
        });
    }
    ~StandInAgent()
    {
        m_done = true;
        m_thread.join();
    }
    int asked() const { return m_asked; }

private:
    zmq::context_t m_context;
    zmq::socket_t m_socket;
    std::atomic<bool> m_done{false};
    std::atomic<int> m_asked{0};
    std::thread m_thread;
};

enum class Ends
{
    Printed,   ///< exit 0, the document on a connection with the server's own certificate
    Changed,   ///< held: the certificate changed during the job
    Untrusted, ///< held: not trusted, with the pin of the certificate the first connection showed
};

class BackendTrustTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        char pattern[] = "/tmp/vorda-trust-certs.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        s_certificates = pattern;
        ASSERT_EQ(
            std::system(("bash " MAKE_TEST_CERTIFICATES " " + s_certificates.string()).c_str()), 0);
    }
    static void TearDownTestSuite() { fs::remove_all(s_certificates); }

    void SetUp() override
    {
        char pattern[] = "/tmp/vorda-trust.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        for (const char* folder : {"log", "prefs", "sock", "tmp"}) {
            fs::create_directory(m_dir / folder);
        }
        std::ofstream(m_dir / "document") << "%PDF-1.4 DOCUMENT-MARK";
    }
    void TearDown() override
    {
        stopServer();
        fs::remove_all(m_dir);
    }

    int startServer(const std::string& mode, int k, const std::string& policy)
    {
        const fs::path portFile = m_dir / "port";
        m_server = ::fork();
        if (m_server == 0) {
            const std::string c = s_certificates.string() + "/";
            ::execlp("python3", "python3", SWAPPING_SERVER, portFile.c_str(),
                     (m_dir / "log").c_str(), (c + "server.crt").c_str(),
                     (c + "server.key").c_str(), (c + "other.crt").c_str(),
                     (c + "other.key").c_str(), mode.c_str(), std::to_string(k).c_str(),
                     policy.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!fs::exists(portFile) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
        }
        return std::stoi(readFile(portFile));
    }
    void stopServer()
    {
        if (m_server > 0) {
            ::kill(m_server, SIGTERM);
            ::waitpid(m_server, nullptr, 0);
            m_server = -1;
        }
    }

    static std::string fingerprint(const std::string& name)
    {
        return vorda::backend::checkCertificate({readFile(s_certificates / (name + ".der"))},
                                                "127.0.0.1", 631, {})
            .fingerprint;
    }

    void configure(const std::vector<std::string>& setting)
    {
        std::vector<std::string> argv{VORDA_CONFIG, "set"};
        argv.insert(argv.end(), setting.begin(), setting.end());
        ASSERT_EQ(run(argv, {"VORDA_PREFERENCES_DIR=" + (m_dir / "prefs").string()},
                      m_dir / "config-errors", 60s),
                  0)
            << readFile(m_dir / "config-errors");
    }

    struct Job
    {
        int port = 0;
        int status = -1;
        std::string errors;
        int asked = 0;
        /// Each connection's received bytes, by file name ("conn-N-own" or "conn-N-other").
        std::vector<std::pair<std::string, std::string>> connections;
    };

    /// Runs the backend for job 7 of the current user (password method, the server's own
    /// certificate pinned) against the stand-in server, with the stand-in agent answering.
    Job printJob(const std::string& mode, int k, const std::string& policy,
                 const std::vector<std::vector<std::string>>& settings = {},
                 const std::vector<std::string>& environment = {})
    {
        Job job;
        job.port = startServer(mode, k, policy);
        configure({"authMethod", "password"});
        configure({"agentWaitSeconds", "60"});
        configure({"pinnedCertificates",
                   "127.0.0.1:" + std::to_string(job.port) + "=" + fingerprint("server")});
        for (const auto& extra : settings) {
            configure(extra);
        }
        const std::string user = ::getpwuid(::getuid())->pw_name;
        std::vector<std::string> env{
            "DEVICE_URI=vorda://127.0.0.1:" + std::to_string(job.port) + "/ipp/print",
            "VORDA_PREFERENCES_DIR=" + (m_dir / "prefs").string(),
            "VORDA_SOCKET_DIR=" + (m_dir / "sock").string(), "TMPDIR=" + (m_dir / "tmp").string(),
            // As cupsd gives it for a submitter it authenticated.
            "AUTH_USERNAME=" + user, "AUTH_UID=" + std::to_string(::getuid())};
        env.insert(env.end(), environment.begin(), environment.end());
        {
            StandInAgent agent((m_dir / "sock" / ("vorda-" + user)).string());
            job.status = run({BACKEND, "7", user, "title", "1", "", (m_dir / "document").string()},
                             env, m_dir / "errors", 180s);
            job.asked = agent.asked();
        }
        stopServer();
        job.errors = readFile(m_dir / "errors");
        for (const auto& entry : fs::directory_iterator(m_dir / "log")) {
            job.connections.emplace_back(entry.path().filename().string(), readFile(entry.path()));
        }
        return job;
    }

    static inline fs::path s_certificates;
    fs::path m_dir;
    pid_t m_server = -1;
};

TEST_F(BackendTrustTest, AnotherCertificateOnOneConnectionHearsNothingAndTheJobEndsTruly)
{
    struct Case
    {
        const char* name;
        const char* mode;
        int k;
        const char* policy;
        Ends ends;
    };
    // The probe without a login comes first, then the send with the agent's answer.
    const Case cases[] = {
        {"the first connection shows it", "after-401", 0, "closed", Ends::Untrusted},
        {"after the 1st 401, attributes need a login", "after-401", 1, "closed", Ends::Changed},
        {"after the 2nd 401, attributes need a login", "after-401", 2, "closed", Ends::Changed},
        {"after the 3rd 401 (there is none), attributes need a login", "after-401", 3, "closed",
         Ends::Printed},
        {"after the 1st 401, attributes open", "after-401", 1, "open", Ends::Changed},
        {"after the 2nd 401 (there is none), attributes open", "after-401", 2, "open",
         Ends::Printed},
        {"after the 1st Connection: close, attributes need a login", "after-close", 1, "closed",
         Ends::Changed},
        {"after the 2nd Connection: close, attributes need a login", "after-close", 2, "closed",
         Ends::Changed},
        {"after the 3rd Connection: close, attributes need a login", "after-close", 3, "closed",
         Ends::Changed},
        {"after the 1st Connection: close, attributes open", "after-close", 1, "open",
         Ends::Changed},
        {"after the 2nd Connection: close, attributes open", "after-close", 2, "open",
         Ends::Changed},
        {"after the 3rd Connection: close, attributes open", "after-close", 3, "open",
         Ends::Changed},
        {"no swap, 401 answers with an empty body, attributes need a login", "empty-401", 0,
         "closed", Ends::Printed},
        {"no swap, 401 answers with an empty body, attributes open", "empty-401", 0, "open",
         Ends::Printed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown(); // each case on its own server, settings and folders
        SetUp();
        const Job job = printJob(c.mode, c.k, c.policy);
        const std::string& errors = job.errors;
        bool swapped = false;
        bool documentArrived = false;
        for (const auto& [name, received] : job.connections) {
            if (name.ends_with("-other")) {
                swapped = true;
                // Not a byte of a request: no Authorization, no document.
                EXPECT_EQ(received, "") << name;
            } else {
                documentArrived =
                    documentArrived || received.find("DOCUMENT-MARK") != std::string::npos;
            }
        }
        EXPECT_TRUE(fs::is_empty(m_dir / "tmp")) << "the backend left files behind";
        switch (c.ends) {
        case Ends::Printed:
            EXPECT_EQ(job.status, 0) << errors;
            EXPECT_TRUE(documentArrived);
            EXPECT_FALSE(swapped);
            break;
        case Ends::Changed:
            EXPECT_EQ(job.status, 3) << errors;
            EXPECT_TRUE(swapped);
            EXPECT_NE(errors.find("WARNING: Held: the print server's certificate changed during "
                                  "the job"),
                      std::string::npos)
                << errors;
            EXPECT_EQ(errors.find("nothing sent"), std::string::npos) << errors;
            EXPECT_EQ(errors.find("pinnedCertificates"), std::string::npos) << errors;
            break;
        case Ends::Untrusted:
            EXPECT_EQ(job.status, 3) << errors;
            EXPECT_EQ(job.asked, 0) << "nothing to send, so nobody to ask";
            EXPECT_NE(errors.find("WARNING: Held, nothing sent"), std::string::npos) << errors;
            EXPECT_NE(errors.find("pinnedCertificates 127.0.0.1:" + std::to_string(job.port) + "=" +
                                  fingerprint("other")),
                      std::string::npos)
                << errors;
            break;
        }
    }
}

// A server on this host that asks for "Local" authentication gets no certificate of the
// local scheduler, even where CUPS_STATEDIR names a folder that holds one: the job goes with
// the user's Basic credentials.
TEST_F(BackendTrustTest, NoLocalSchedulerCertificateLeaves)
{
    const fs::path state = m_dir / "state";
    fs::create_directories(state / "certs");
    std::ofstream(state / "certs" / "0") << "LOCALCERTIFICATE0123456789abcde\n";
    const Job job = printJob("local-401", 0, "closed", {}, {"CUPS_STATEDIR=" + state.string()});
    EXPECT_EQ(job.status, 0) << job.errors;
    for (const auto& [name, received] : job.connections) {
        EXPECT_EQ(received.find("LOCALCERTIFICATE"), std::string::npos) << name;
    }
    EXPECT_TRUE(fs::is_empty(m_dir / "tmp")) << "the private state folder stays behind";
}

// A server that sends a byte every 0.8 s is never silent for the limit (1 s), and still the
// exchange ends after its overall limit, with TLS or without: the server counts as unreachable,
// waited for within the run, and the job is held when the wait is over.
TEST_F(BackendTrustTest, ATricklingServerEndsLikeASilentOne)
{
    for (const auto& [mode, encryption] : {std::pair{"trickle", "on"}, {"trickle-plain", "off"}}) {
        SCOPED_TRACE(mode);
        TearDown();
        SetUp();
        const Job job = printJob(mode, 0, "open",
                                 {{"printServerTimeoutSeconds", "1"},
                                  {"isEncryptionEnabled", encryption},
                                  {"serverWaitSeconds", "1"}});
        EXPECT_EQ(job.status, 3) << job.errors; // CUPS_BACKEND_HOLD
        EXPECT_NE(job.errors.find("no print server could be reached"), std::string::npos)
            << job.errors;
        EXPECT_NE(job.errors.find("took longer than 10 s"), std::string::npos) << job.errors;
    }
}

} // namespace
