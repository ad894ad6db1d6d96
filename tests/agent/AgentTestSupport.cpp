/*
 * Helpers that let the agent's tests wait, talk to a socket and run commands without hanging. A
 * wait that runs out ends in false or an empty optional, which the test then checks.
 */
#include "AgentTestSupport.h"

#include <stdexcept>
#include <thread>

#include <sys/wait.h>

namespace vorda::agent::test {

bool LogCapture::waitFor(const std::string& part, std::chrono::milliseconds timeout) const
{
    return waitUntil([&] { return count(part) > 0; }, timeout);
}

TempDir::TempDir()
{
    // mkdtemp writes the chosen name over the X's, so the template must be a writable string and
    // holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "vorda-agent-test-XXXXXX");
    if (!mkdtemp(pattern.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
}

TempDir::~TempDir()
{
    // With an error code, a folder that can't be removed doesn't throw out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

Peer::Peer(const std::string& endpoint, std::chrono::milliseconds timeout)
    : m_socket(m_context, zmq::socket_type::req)
{
    // Without this, a request that was never delivered could block the context's destruction.
    m_socket.set(zmq::sockopt::linger, 0);
    m_socket.set(zmq::sockopt::rcvtimeo, static_cast<int>(timeout.count()));
    m_socket.set(zmq::sockopt::sndtimeo, static_cast<int>(timeout.count()));
    m_socket.connect(endpoint);
}

void Peer::send(const std::string& text)
{
    m_socket.send(zmq::buffer(text), zmq::send_flags::none);
}

void Peer::sendMultipart(const std::vector<std::string>& parts)
{
    for (std::size_t i = 0; i < parts.size(); ++i) {
        m_socket.send(zmq::buffer(parts[i]),
                      i + 1 < parts.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
    }
}

std::optional<std::string> Peer::receive()
{
    zmq::message_t message;
    if (!m_socket.recv(message, zmq::recv_flags::none)) {
        return std::nullopt;
    }
    return message.to_string();
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        // Checked after the condition, so even a zero timeout evaluates it once.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

int runCommand(const std::string& command)
{
    const int status = std::system(command.c_str());
    // A shell ended by a signal has no exit code to extract.
    if (status == -1 || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

} // namespace vorda::agent::test
