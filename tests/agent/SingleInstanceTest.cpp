/*
 * Checks that one agent at a time serves a user's socket, and that a lock file in a private folder
 * decides which. A listener's bind() takes the lock first and only then looks at the socket path;
 * close() removes the socket if it is still its own and frees the lock. The folder cases and the
 * fixture tests run listeners inside this process and watch the socket file, the lock and the log.
 * The last test starts two real processes at once, released together through a pipe, and follows
 * the winner until it is stopped.
 */
#include "AgentOptions.h"
#include "InstanceLock.h"
#include "ListenerFixture.h"
#include "PeerPolicy.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn(), so the listener processes run with this program's environment.
extern char** environ;

namespace vorda::agent::test {
namespace {

namespace fs = std::filesystem;

// Must build the same path as the listener does. With a different name, the check that a refused
// start leaves no socket would look at the wrong file and pass regardless.
fs::path socketPathIn(const fs::path& dir)
{
    return dir / ("vorda-" + loginNameOfRealUid().value());
}

// An unset, an empty and a relative value are treated alike: for uid 42 each gives /run/user/42.
TEST(RuntimeDir, IsTheEnvironmentsWhenAbsoluteElseTheSessionManagersFolder)
{
    EXPECT_EQ(runtimeDirFor("/run/user/1000", 1000), "/run/user/1000");
    EXPECT_EQ(runtimeDirFor(nullptr, 1000), "/run/user/1000");
    EXPECT_EQ(runtimeDirFor("", 42), "/run/user/42");
    EXPECT_EQ(runtimeDirFor("relative/run", 42), "/run/user/42");
}

// ---- the folder and file of the lock ----

struct LockFolderCase
{
    // Becomes the last part of the test's name, where GoogleTest accepts only letters, digits and
    // underscores.
    const char* name;
    /// Prepares `run` (which does not exist yet) inside `dir`; returns false to skip.
    std::function<bool(const fs::path& run, const fs::path& dir)> prepare;
    // A piece of text the error message must contain, so that a case cannot pass by being refused
    // for some other reason.
    const char* reason;
};

// ListenerFixture is a test fixture already, so only the parameter interface is added;
// TestWithParam would bring in a second ::testing::Test base.
class LockFolderTest : public ListenerFixture, public ::testing::WithParamInterface<LockFolderCase>
{};

// The lock folder lies beside the place where the socket would appear. bind() must fail with
// LockUnusable and leave no socket there.
TEST_P(LockFolderTest, UnsafeFolderRefusesToStartAndTouchesNothing)
{
    const fs::path run = m_dir.path() / "run";
    if (!GetParam().prepare(run, m_dir.path())) {
        GTEST_SKIP() << "needs root";
    }
    ListenerSettings s = settings();
    s.lockDir = run.string();
    auto listener = makeListener(s);
    const BindResult result = listener->bind();
    EXPECT_EQ(result.status, BindStatus::LockUnusable) << result.message;
    EXPECT_NE(result.message.find(GetParam().reason), std::string::npos) << result.message;
    // symlink_status() does not follow links, so even a dangling link at the socket path would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPathIn(m_dir.path()))));
}

// The umask limits the mode a new folder gets, so the mode is set in a second step: exactly 0700.
bool makePrivate(const fs::path& run)
{
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all);
    return true;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, LockFolderTest,
    ::testing::Values(
        LockFolderCase{"Missing", [](const fs::path&, const fs::path&) { return true; },
                       "cannot be examined"},
        LockFolderCase{"SymlinkToAPrivateFolder",
                       [](const fs::path& run, const fs::path& dir) {
                           // The target is a private folder that would be accepted by itself, so
                           // only the link can be the reason for the refusal.
                           makePrivate(dir / "real");
                           fs::create_directory_symlink(dir / "real", run);
                           return true;
                       },
                       "symbolic link"},
        LockFolderCase{"RegularFile",
                       [](const fs::path& run, const fs::path&) {
                           // The temporary stream is closed at the end of the statement, so the
                           // file is complete before bind() looks at it.
                           std::ofstream(run) << "x";
                           return true;
                       },
                       "not a folder"},
        LockFolderCase{"OthersMayEnter",
                       [](const fs::path& run, const fs::path&) {
                           makePrivate(run);
                           // Mode 0711: others can neither list nor write the folder, yet the
                           // right to enter it is enough for a refusal.
                           fs::permissions(run, fs::perms::owner_all | fs::perms::group_exec |
                                                    fs::perms::others_exec);
                           return true;
                       },
                       "must be private"},
        LockFolderCase{"WorldWritableLikeTmp",
                       [](const fs::path& run, const fs::path&) {
                           makePrivate(run);
                           // Mode 01777, as /tmp usually has. The sticky bit does not make up for
                           // the open permissions.
                           fs::permissions(run, fs::perms::all | fs::perms::sticky_bit);
                           return true;
                       },
                       "must be private"},
        LockFolderCase{"AnotherUsersFolder",
                       [](const fs::path& run, const fs::path&) {
                           // Only root can give a folder to another user; for anyone else the case
                           // is skipped.
                           if (geteuid() != 0) {
                               return false;
                           }
                           makePrivate(run);
                           // A group of -1 leaves the group unchanged, so just the owner differs
                           // from the private folder of the other cases.
                           return ::chown(run.c_str(), uidOfUser("nobody").value(),
                                          static_cast<gid_t>(-1)) == 0;
                       },
                       "belongs to uid"},
        LockFolderCase{"LockFileIsASymlink",
                       [](const fs::path& run, const fs::path& dir) {
                           makePrivate(run);
                           std::ofstream(dir / "elsewhere") << "x";
                           // The lock file's name is derived from the socket path, so the link has
                           // to use that name to lie where the listener opens its lock.
                           const auto name = lockNameFor(socketPathIn(dir).string());
                           fs::create_symlink(dir / "elsewhere", run / name);
                           return true;
                       },
                       "cannot open the lock file"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two phases on one socket file: bind() while the lock is taken, which must leave the file alone,
// and a start after the release, which must replace it.
TEST_F(ListenerFixture, LockIsTakenBeforeTheSocketPathIsLookedAt)
{
    // A stale socket that a first agent would remove: while another process holds the lock,
    // a second agent neither probes nor removes it.
    const fs::path socket = socketPathIn(m_dir.path());
    plantStaleSocket(socket);
    struct stat before
    {};
    ASSERT_EQ(::lstat(socket.c_str(), &before), 0);

    // This holder and the listener live in the same process, so the test relies on a lock that
    // also conflicts between two holders within one process.
    InstanceLock other;
    ASSERT_EQ(other.acquire(m_runtimeDir.path().string(), lockNameFor(socket.string())).status,
              InstanceLock::Status::Held);
    auto listener = makeListener(settings());
    const BindResult result = listener->bind();
    EXPECT_EQ(result.status, BindStatus::SecondAgent) << result.message;
    EXPECT_NE(result.message.find("another agent"), std::string::npos) << result.message;
    struct stat after
    {};
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0);
    // The inode number is compared because a file that was removed and created again would still
    // exist under the same name.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(m_log.count("Removed the stale socket"), 0u);

    // Once the lock is free, the next agent takes the path over.
    other.release();
    start();
    EXPECT_EQ(m_log.count("Removed the stale socket"), 1u);
    expectServed();
}

// The probe fails while the listener runs and succeeds after close(), although the listener object
// itself still exists then. So close() frees the lock, not the destructor.
TEST_F(ListenerFixture, LockIsHeldForLifeAndFreedAtClose)
{
    start();
    const std::string name = lockNameFor(m_listener->socketPath());
    InstanceLock probe;
    EXPECT_EQ(probe.acquire(m_runtimeDir.path().string(), name).status,
              InstanceLock::Status::HeldByOther);
    // Filled by a lambda called on the spot, so that the result can be const although lstat()
    // needs a variable to write to.
    const struct stat lockInfo = [&] {
        struct stat info
        {};
        EXPECT_EQ(::lstat((m_runtimeDir.path() / name).c_str(), &info), 0);
        return info;
    }();
    EXPECT_TRUE(S_ISREG(lockInfo.st_mode));
    // The mask keeps the permission bits together with setuid, setgid and sticky and drops the
    // file type. What remains must be read and write for the owner alone.
    EXPECT_EQ(lockInfo.st_mode & 07777, 0600u);

    m_listener->close();
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_listener->socketPath())));
    EXPECT_EQ(probe.acquire(m_runtimeDir.path().string(), name).status, InstanceLock::Status::Held);
}

// The file is swapped while the listener is still running, so at close() the path is the one it
// bound but the file behind it is not. The inode number shows that the planted file was left in
// place.
TEST_F(ListenerFixture, CloseLeavesASocketThatIsNotItsOwn)
{
    start();
    const fs::path socket = m_listener->socketPath();
    // Someone replaced the socket file (an agent that knows no lock): it is not ours to remove.
    ASSERT_TRUE(fs::remove(socket));
    plantStaleSocket(socket);
    struct stat planted
    {};
    ASSERT_EQ(::lstat(socket.c_str(), &planted), 0);
    m_listener->close();
    struct stat after
    {};
    ASSERT_EQ(::lstat(socket.c_str(), &after), 0) << "the other socket was removed";
    EXPECT_EQ(after.st_ino, planted.st_ino);
}

// ---- two agents started at the same moment ----

/// A listener process waiting behind the barrier (its standard input).
struct ListenerProcess
{
    // -1 until a process was started. Callers must check for a value above 0 before they signal
    // it: kill(-1, ...) reaches every process the user may signal.
    pid_t pid = -1;
    int output = -1; ///< its standard output
};

// Starts one listener with the barrier as standard input and a new pipe as standard output. The
// caller owns `output` and closes it. On failure the test is marked as failed and an empty
// ListenerProcess is returned.
ListenerProcess spawnListener(int barrier, const fs::path& socketDir, const fs::path& lockDir)
{
    int out[2];
    // Close-on-exec keeps the pipe ends of this program out of the children. The barrier is
    // created the same way: if a child inherited its write end, the barrier would never report end
    // of file.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copies made by dup2 do not carry the close-on-exec flag, so the child keeps just these
    // two ends, as its standard input and output.
    posix_spawn_file_actions_adddup2(&actions, barrier, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The argument list points into these strings, so they must stay alive until posix_spawn() has
    // returned.
    const std::string program = VORDA_LISTENER_PROCESS_PATH;
    const std::string dirArg = socketDir.string();
    const std::string lockArg = lockDir.string();
    std::array<char*, 4> argv{const_cast<char*>(program.c_str()), const_cast<char*>(dirArg.c_str()),
                              const_cast<char*>(lockArg.c_str()), nullptr};
    ListenerProcess process;
    // posix_spawn() returns the error number itself, which is why the message below uses `error`
    // and not errno.
    const int error =
        posix_spawn(&process.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
        ADD_FAILURE() << "posix_spawn: " << std::strerror(error);
        ::close(out[0]);
        return {};
    }
    process.output = out[0];
    return process;
}

/// The exit status of a process, waiting at most `timeout`; -1 if it did not end normally.
int exitStatus(pid_t pid, std::chrono::milliseconds timeout = kEventDeadline)
{
    int status = 0;
    // With WNOHANG, waitpid() returns 0 while the process still runs, so the condition holds only
    // once this very process has been collected.
    const bool ended = waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    // After the kill, the blocking waitpid() collects the process so that no zombie stays behind.
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads until end of file, which comes only when all write ends are closed. That holds because
// spawnListener() closes its own copy and the test calls this after the process has ended. A read
// error ends the loop as well.
std::string readAll(int fd)
{
    std::string text;
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// Each round lets two processes race for the same socket and lock. The folders are shared by all
// rounds, so each round also starts from what the previous winner left behind.
TEST(TwoAgentsAtOnce, ExactlyOneServesAndKeepsServingAfterTheOtherIsGone)
{
    // A race goes wrong only now and then, so a single round would prove little.
    constexpr int kRounds = 100;
    TempDir socketDir;
    TempDir lockDir;
    const fs::path socket = socketPathIn(socketDir.path());
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Nothing is ever written to this pipe. Both children wait on its read end, and when this
        // process closes the only write end, both see end of file at the same moment.
        int barrier[2];
        ASSERT_EQ(::pipe2(barrier, O_CLOEXEC), 0);
        std::array<ListenerProcess, 2> processes{
            spawnListener(barrier[0], socketDir.path(), lockDir.path()),
            spawnListener(barrier[0], socketDir.path(), lockDir.path())};
        ::close(barrier[0]);
        ::close(barrier[1]); // both start binding now
        // A failed spawn leaves -1 here, which must not reach waitpid() or kill() below: both take
        // it to mean any process.
        ASSERT_GT(processes[0].pid, 0);
        ASSERT_GT(processes[1].pid, 0);

        // The loser ends on its own with 10; the winner serves until told to stop.
        int loser = -1;
        int status = 0;
        const bool oneEnded = waitUntil([&] {
            // The loop stops at the first process found to have ended, so `status` belongs to the
            // loser and is not overwritten by a look at the other one.
            for (int i = 0; i < 2 && loser < 0; ++i) {
                if (::waitpid(processes[i].pid, &status, WNOHANG) == processes[i].pid) {
                    loser = i;
                }
            }
            return loser >= 0;
        });
        ASSERT_TRUE(oneEnded) << "neither agent gave way";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitSecondAgent)
            << "the loser ended with status " << status;
        // Turns index 0 into 1 and 1 into 0.
        const ListenerProcess& winner = processes[1 - loser];
        ::close(processes[loser].output);

        std::string line(7, '\0');
        // Waits until the winner reports that it serves; "serving" has seven letters. If the
        // winner has died, read() returns 0 and the check fails instead of hanging.
        ASSERT_EQ(::read(winner.output, line.data(), line.size()), 7) << "the winner never served";
        EXPECT_EQ(line, "serving");
        {
            // The peer lives in a block of its own, so its connection is closed before the winner
            // is told to stop. The round number serves as job id, which ties the answer to this
            // round's request.
            Peer peer("ipc://" + socket.string());
            peer.send(R"({"messageType":"BrowserLink","jobId":")" + std::to_string(round) +
                      R"("})");
            const auto reply = peer.receive();
            ASSERT_TRUE(reply) << "the winner does not answer";
            EXPECT_NE(reply->find("\"jobId\": \"" + std::to_string(round) + "\""),
                      std::string::npos)
                << *reply;
        }
        ::kill(winner.pid, SIGTERM);
        // 0 means the winner handled SIGTERM and ended by itself; had the signal killed it,
        // exitStatus() would give -1.
        EXPECT_EQ(exitStatus(winner.pid), 0);
        readAll(winner.output);
        ::close(winner.output);
        EXPECT_FALSE(fs::exists(fs::symlink_status(socket))) << "the socket file stayed";
        // A failed EXPECT does not leave the test, so the loop stops here; otherwise one fault
        // could be reported a hundred times.
        if (HasFatalFailure() || HasFailure()) {
            break;
        }
    }
}

} // namespace
} // namespace vorda::agent::test
