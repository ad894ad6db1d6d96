// The print server's certificate with real certificates made by openssl, checked alone and on
// live TLS connections through libcups: an untrusted server hears nothing, a pinned or
// authority-signed one the request, and a silent server ends the exchange.
#include "CertificateCheck.h"
#include "IppPrintServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vorda::backend;
using namespace std::chrono_literals;

namespace {

// Reads DER certificates as well as server output, hence binary mode. A file that cannot be opened
// gives an empty string.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The SHA-256 fingerprint openssl gives for a certificate, "AB:CD:...".
std::string opensslFingerprint(const std::string& certificate)
{
    const std::string command =
        "openssl x509 -noout -fingerprint -sha256 -in '" + certificate + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    char line[256] = {};
    // openssl prints one line, a label, an equals sign and the fingerprint, and 256 bytes hold it
    // with room to spare.
    const bool read = pipe && std::fgets(line, sizeof(line), pipe);
    if (pipe) {
        ::pclose(pipe);
    }
    std::string text = read ? line : "";
    const std::size_t equals = text.find('=');
    // When openssl fails there is no equals sign, and the empty result matches no real
    // fingerprint.
    if (equals == std::string::npos) {
        return "";
    }
    text = text.substr(equals + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The socket is
// closed again before returning, so that the server can bind the port itself.
int freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Tells whether something listens on the port by really connecting. Each success counts as a
// connection for the server behind it, which matters to one that takes a limited number.
bool accepts(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return ok;
}

// The certificates are made once for the whole suite and only read afterwards. Each TLS server
// belongs to one test, or to one case of it, and is stopped before the next one starts.
class CertificateCheckTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/vorda-certificates.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        s_dir = pattern;
        const std::string command =
            std::string("bash '") + MAKE_TEST_CERTIFICATES + "' '" + s_dir + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << "openssl could not make the certificates";
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(s_dir); }

    // Runs after a failed ASSERT as well, so no server process outlives its test. After a test
    // that already stopped its server it does nothing.
    void TearDown() override { stopTlsServer(); }

    /// Waits for the server to end (it takes two connections: the readiness probe and the
    /// client's), so what it received is written out.
    void stopTlsServer()
    {
        // Ending the server's standard input lets it finish even when it is still waiting for a
        // connection or for its peer.
        if (m_serverInput >= 0) {
            ::close(m_serverInput);
            m_serverInput = -1;
        }
        // Besides skipping a second stop, this keeps -1 away from waitpid and kill, where it means
        // any child and every process that may be signalled.
        if (m_server <= 0) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // waitpid gives 0 while the server still runs. After 30 seconds it is killed and then
        // waited for, so neither a process nor a zombie remains.
        while (::waitpid(m_server, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(m_server, SIGKILL);
                ::waitpid(m_server, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
        m_server = -1;
    }

    static std::string file(const std::string& name) { return s_dir + "/" + name; }
    // A chain of just the server's own certificate, without the authority that signed it.
    static std::vector<std::string> chain(const std::string& name)
    {
        return {readFile(file(name + ".der"))};
    }

    /// openssl s_server with the certificate `name`, writing what it receives to a file.
    int startTlsServer(const std::string& name)
    {
        const int port = freePort();
        // The port in the name gives each server its own file, even when two use the same
        // certificate.
        m_received = file(name + "-" + std::to_string(port) + ".received");
        int input[2];
        EXPECT_EQ(::pipe(input), 0);
        m_server = ::fork();
        if (m_server == 0) {
            // Its standard input stays open: at its end s_server would close the connection.
            ::dup2(input[0], 0);
            ::close(input[1]);
            const std::string portText = std::to_string(port);
            const std::string cert = file(name + ".crt");
            const std::string key = file(name + ".key");
            // With -quiet, s_server prints just the decrypted data it receives. The redirection
            // set up here survives the exec, so the file holds what the client sent.
            std::freopen(m_received.c_str(), "w", stdout);
            std::freopen("/dev/null", "w", stderr);
            ::execlp("openssl", "openssl", "s_server", "-quiet", "-naccept", "2", "-accept",
                     portText.c_str(), "-cert", cert.c_str(), "-key", key.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(input[0]);
        // Kept open until stopTlsServer(), which closes it to end the server.
        m_serverInput = input[1];
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        // The server takes two connections. Refused attempts do not count, and the loop ends at
        // the first success, so the probe uses one and leaves the other for the client. If the
        // server does not come up in 30 seconds, the port is returned all the same and the test's
        // own checks fail.
        while (!accepts(port) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        return port;
    }

    SendResult send(int port, bool encrypted, std::chrono::milliseconds silence,
                    std::vector<std::string> pins = {},
                    const std::optional<std::string>& authorities = std::nullopt)
    {
        const std::string document = file("document");
        // The temporary stream is destroyed at the end of this statement, so the text is on disk
        // before the server object reads it. The tests look for this mark in what arrived.
        std::ofstream(document) << "%PDF-1.4 DOCUMENT-MARK";
        const std::string password = "PASSWORD-MARK";
        SendRequest request;
        request.host = "127.0.0.1";
        request.port = port;
        request.resource = "/ipp/print";
        request.encrypted = encrypted;
        request.login = "alice";
        // The request holds a pointer to this local string, which stays alive until send()
        // returns.
        request.password = &password;
        request.documentPath = document;
        request.documentFormat = "application/pdf";
        request.jobName = "job";
        request.silenceLimit = silence;
        request.pinnedCertificates = std::move(pins);
        IppPrintServer server;
        // Without authorities the setter is not called, so the test's own authority plays no part
        // in the decision.
        if (authorities) {
            server.setAuthorities(*authorities);
        }
        return server.send(request);
    }

    static inline std::string s_dir;
    pid_t m_server = -1;
    int m_serverInput = -1;
    std::string m_received;
};

TEST_F(CertificateCheckTest, TrustComesFromAnAuthorityOrAPinForThatServer)
{
    const std::string other = opensslFingerprint(file("other.crt"));
    // SHA-256 gives 32 bytes: 64 hex digits and 31 colons make 95 characters. This stops the test
    // early if openssl printed something else.
    ASSERT_EQ(other.size(), 95u) << other;
    // The same fingerprint as 64 lower-case digits, to show that a pin is compared by value and
    // not by spelling.
    std::string bare; // lower case, no colons
    for (const char c : other) {
        if (c != ':') {
            bare += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    struct Case
    {
        const char* name;
        const char* certificate;
        const char* host;
        std::vector<std::string> pins;
        bool withAuthority;
        bool trusted;
    };
    // A pin reads host:port=fingerprint and must match in all three parts. The check below uses
    // port 631, so the right fingerprint pinned for 632 does not help. Being signed is not enough
    // either: the certificate must also carry the host's name, which is why the same one passes
    // for localhost and fails for printer.example.
    const Case cases[] = {
        {"self-signed for another name", "other", "127.0.0.1", {}, true, false},
        {"self-signed, pinned for this server",
         "other",
         "127.0.0.1",
         {"127.0.0.1:631=" + other},
         false,
         true},
        {"pinned in lower case without colons",
         "other",
         "127.0.0.1",
         {"127.0.0.1:631=" + bare},
         false,
         true},
        {"pinned for another port", "other", "127.0.0.1", {"127.0.0.1:632=" + other}, false, false},
        {"pinned for another host", "other", "127.0.0.1", {"10.0.0.1:631=" + other}, false, false},
        {"a pin of another certificate",
         "server",
         "127.0.0.1",
         {"127.0.0.1:631=" + other},
         false,
         false},
        {"signed by a trusted authority", "server", "127.0.0.1", {}, true, true},
        {"signed, by name", "server", "localhost", {}, true, true},
        {"signed, but for another name", "server", "printer.example", {}, true, false},
        {"signed by an authority the system does not trust",
         "server",
         "127.0.0.1",
         {},
         false,
         false},
        {"the authority itself as the server", "ca", "127.0.0.1", {}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CertificateVerdict verdict =
            checkCertificate(chain(c.certificate), c.host, 631, c.pins,
                             c.withAuthority ? std::optional(file("ca.crt")) : std::nullopt);
        EXPECT_EQ(verdict.trusted, c.trusted) << verdict.reason;
        // The fingerprint is reported for refused certificates too, in the form openssl prints.
        EXPECT_EQ(verdict.fingerprint,
                  opensslFingerprint(file(std::string(c.certificate) + ".crt")));
        // A reason is given exactly when the certificate is not trusted.
        EXPECT_EQ(verdict.reason.empty(), c.trusted) << verdict.reason;
    }
}

TEST_F(CertificateCheckTest, WhatIsNotACertificateIsNotTrusted)
{
    // No certificate at all, an empty one, and bytes that are not DER. The pin "x" is malformed as
    // well and must not match anything.
    const std::vector<std::vector<std::string>> chains = {{}, {""}, {"not DER"}};
    for (const auto& c : chains) {
        const CertificateVerdict verdict = checkCertificate(c, "127.0.0.1", 631, {"x"});
        EXPECT_FALSE(verdict.trusted);
        EXPECT_FALSE(verdict.reason.empty());
    }
}

// An untrusted server gets no request at all: no password, no document.
TEST_F(CertificateCheckTest, AnUntrustedServerHearsNothing)
{
    const int port = startTlsServer("other");
    const SendResult result = send(port, true, 30s);
    EXPECT_EQ(result.kind, SendResult::Kind::Untrusted) << result.message;
    // The result carries a pin in the form that pinnedCertificates takes, with the host, the port
    // and the fingerprint of the certificate the server showed.
    EXPECT_EQ(result.pin,
              "127.0.0.1:" + std::to_string(port) + "=" + opensslFingerprint(file("other.crt")));
    // The file is complete only once the server has ended, so it must be stopped before reading.
    // Otherwise the searches below could pass on output that was still to come.
    stopTlsServer();
    const std::string received = readFile(m_received);
    EXPECT_EQ(received.find("POST"), std::string::npos) << received;
    EXPECT_EQ(received.find("Authorization"), std::string::npos);
    EXPECT_EQ(received.find("DOCUMENT-MARK"), std::string::npos);
}

// A trusted server (pinned, or signed by a trusted authority) gets the request; this one then
// stays silent, and the silence limit ends the exchange.
TEST_F(CertificateCheckTest, ATrustedServerGetsTheRequestAndSilenceEndsIt)
{
    struct Case
    {
        const char* name;
        const char* certificate;
        bool pinned;
    };
    for (const Case& c : {Case{"pinned", "other", true}, Case{"authority", "server", false}}) {
        SCOPED_TRACE(c.name);
        const int port = startTlsServer(c.certificate);
        std::vector<std::string> pins;
        // The pin contains the port, so it can be built only after the server has started.
        if (c.pinned) {
            pins.push_back("127.0.0.1:" + std::to_string(port) + "=" +
                           opensslFingerprint(file(std::string(c.certificate) + ".crt")));
        }
        // Each case gets one source of trust: the pinned one no authority, the signed one no pin.
        // Neither can pass because of the other.
        const SendResult result =
            send(port, true, 2s, pins, c.pinned ? std::nullopt : std::optional(file("ca.crt")));
        EXPECT_EQ(result.kind, SendResult::Kind::Unreachable) << result.message;
        // The message names the limit that was set, here 2 s.
        EXPECT_NE(result.message.find("silent for 2 s"), std::string::npos) << result.message;
        stopTlsServer();
        // Shows that the silence came after the request, and that the connection was not refused
        // for its certificate.
        EXPECT_NE(readFile(m_received).find("POST /ipp/print"), std::string::npos);
    }
}

// A plain server that takes the connection and never answers.
TEST_F(CertificateCheckTest, ASilentPlainServerEndsTheExchange)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // Nothing ever calls accept. The kernel completes connections for a listening socket by
    // itself, so the client connects and sends, and then waits for an answer that does not come.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    // Without encryption no certificate is involved, so the silence limit of one second is all
    // that ends this exchange.
    const SendResult result = send(ntohs(address.sin_port), false, 1s);
    EXPECT_EQ(result.kind, SendResult::Kind::Unreachable) << result.message;
    EXPECT_NE(result.message.find("silent"), std::string::npos) << result.message;
    ::close(fd);
}

} // namespace
