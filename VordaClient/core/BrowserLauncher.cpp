#include "BrowserLauncher.h"

#include "ChildSpawn.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorda::agent {

namespace {

class Fd
{
public:
    explicit Fd(int fd = -1) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
        m_fd = fd;
    }

private:
    int m_fd;
};

std::string errorText(int error)
{
    return std::strerror(error);
}

// The read end of a pipe already holding the line, kept off the standard descriptors so that
// dup2 onto 0 always clears its close-on-exec flag (an agent started with its input closed
// gets descriptor 0 from pipe2).
std::optional<std::string> prepareInput(const std::string& text, Fd& readEnd)
{
    if (text.size() > kMaxStandardInputBytes || text.find('\n') != std::string::npos) {
        return "the standard input is not one line of at most " +
               std::to_string(kMaxStandardInputBytes) + " bytes";
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        return "pipe: " + errorText(errno);
    }
    Fd read(fds[0]);
    Fd write(fds[1]);
    if (read.get() <= STDERR_FILENO) {
        const int moved = ::fcntl(read.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            return "fcntl: " + errorText(errno);
        }
        read.reset(moved);
    }
    // The child reads with its own blocking flags.
    ::fcntl(read.get(), F_SETFL, ::fcntl(read.get(), F_GETFL) & ~O_NONBLOCK);
    const std::string line = text + "\n";
    // Written before the child exists: the read end is still open here, so no SIGPIPE, and
    // the pipe holds it whole, so no wait.
    const ssize_t written = ::write(write.get(), line.data(), line.size());
    if (written != static_cast<ssize_t>(line.size())) {
        return "write: " + (written < 0 ? errorText(errno) : std::string("short write"));
    }
    readEnd.reset(read.release());
    return std::nullopt;
}

} // namespace

LaunchResult spawnDetached(const std::string& path, const LaunchRequest& request)
{
    if (path.empty() || path.front() != '/') {
        return {false, "the program path \"" + path + "\" is not absolute"};
    }
    std::vector<char*> argv;
    argv.reserve(request.arguments.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const auto& argument : request.arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    Fd input;
    if (request.standardInput) {
        if (auto error = prepareInput(*request.standardInput, input)) {
            return {false, *error};
        }
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.get() >= 0) {
        posix_spawn_file_actions_adddup2(&actions, input.get(), STDIN_FILENO);
    }

    posix_spawnattr_t attributes;
    initChildSpawnAttributes(attributes);

    pid_t pid = 0;
    const int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return {false, errorText(error)};
    }
    // Waits for this child only, so it does not take the exit of anyone else's (QProcess).
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {true, {}};
}

} // namespace vorda::agent
