/*
 * Checks that the agent's socket path can't be taken over or misused: what binding leaves on disk,
 * what it refuses to replace, and which users get an answer. The fixtures build on each other:
 * EndpointSafetyTest adds the expected path to ListenerFixture, PlantedPathTest puts a foreign
 * entry there before bind(), and ForeignPeerTest sends requests from a second user through a
 * command-line tool. Refusals are followed by a look at what must have survived, such as the
 * planted entry, the first agent's socket or service to the owner.
 */
#include "EndpointGuard.h"
#include "ListenerFixture.h"
#include "PeerPolicy.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorda::agent::test {
namespace {

namespace fs = std::filesystem;

std::string ownLogin()
{
    // A uid without a login name makes value() throw, which fails the test.
    return loginNameOfRealUid().value();
}

mode_t modeOf(const fs::path& path)
{
    struct stat info
    {};
    // lstat describes a symlink itself and not its target, which the planted links depend on.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode;
}

class EndpointSafetyTest : public ListenerFixture
{
protected:
    fs::path socketPath() { return m_dir.path() / ("vorda-" + ownLogin()); }
};

TEST_F(EndpointSafetyTest, SocketIsOursWithMode0777AndTheProcessUmaskStays)
{
    // umask can only be read by setting it. This call fixes a known value, the one after start()
    // returns whatever is then in force, and the third restores the original.
    const mode_t previous = ::umask(022);
    start();
    const mode_t during = ::umask(022);
    ::umask(previous);
    EXPECT_EQ(during, 022) << "binding changed the process umask";

    EXPECT_EQ(m_listener->endpoint(), "ipc://" + socketPath().string());
    const mode_t mode = modeOf(socketPath());
    EXPECT_TRUE(S_ISSOCK(mode));
    // A plain bind under umask 022 would leave 0755, so 0777 shows that the mode was set in spite
    // of the umask.
    EXPECT_EQ(mode & 07777, 0777u);
    m_listener->close();
    EXPECT_FALSE(fs::exists(fs::symlink_status(socketPath())));
}

/// Name and umask of each thread of this process, from /proc/self/task/*/status.
std::vector<std::pair<std::string, std::string>> threadUmasks()
{
    std::vector<std::pair<std::string, std::string>> threads;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream status(task.path() / "status");
        std::string line;
        std::string name;
        std::string umask;
        while (std::getline(status, line)) {
            // rfind with position 0 matches only at the start of the line. The value is searched
            // for behind the label, so "Umask:" followed by a tab and 0027 gives "0027".
            if (line.rfind("Name:", 0) == 0) {
                name = line.substr(line.find_first_not_of(" \t", 5));
            } else if (line.rfind("Umask:", 0) == 0) {
                umask = line.substr(line.find_first_not_of(" \t", 6));
            }
        }
        threads.emplace_back(name, umask);
    }
    return threads;
}

TEST_F(EndpointSafetyTest, LibzmqThreadsKeepTheProcessUmask)
{
    const mode_t previous = ::umask(027);
    start();
    // libzmq's threads name themselves once they run.
    std::vector<std::pair<std::string, std::string>> threads;
    const auto libzmqThreads = [&] {
        return std::count_if(threads.begin(), threads.end(), [](const auto& thread) {
            return thread.first.rfind("ZMQbg", 0) == 0;
        });
    };
    // The result isn't needed: the last snapshot stays in threads and the count is checked at the
    // end. The polling has to finish before the umask is restored, or the snapshot could show the
    // old value.
    waitUntil([&] {
        threads = threadUmasks();
        return libzmqThreads() >= 2;
    });
    ::umask(previous);
    for (const auto& [name, umask] : threads) {
        SCOPED_TRACE(name);
        // The kernel prints the mask as octal text, so 027 is compared as the string "0027".
        EXPECT_EQ(umask, "0027");
    }
    EXPECT_GE(libzmqThreads(), 2) << "libzmq's I/O and reaper threads were not found";
}

struct PlantCase
{
    // Becomes the last part of the generated test name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::function<void(const fs::path& at, const fs::path& dir)> plant;
};

class PlantedPathTest : public EndpointSafetyTest, public ::testing::WithParamInterface<PlantCase>
{};

TEST_P(PlantedPathTest, IsRefusedAndLeftAsItIs)
{
    // The target of a planted link, a file of someone's with its own mode and content.
    const fs::path target = m_dir.path() / "precious";
    std::ofstream(target) << "keep me";
    ::chmod(target.c_str(), 0600);

    GetParam().plant(socketPath(), m_dir.path());
    struct stat before
    {};
    // An ASSERT inside plant leaves only the lambda, so this check also stops the test when
    // nothing was planted.
    ASSERT_EQ(::lstat(socketPath().c_str(), &before), 0);

    auto listener = makeListener(settings());
    const BindResult result = listener->bind();
    EXPECT_EQ(result.status, BindStatus::PathOccupied) << result.message;
    EXPECT_NE(result.message.find(socketPath().string()), std::string::npos) << result.message;

    struct stat after
    {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &after), 0) << "the planted entry was removed";
    // Comparing the inode and not just the name catches an entry that was deleted and created
    // anew.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    // A chmod to 0777 that followed the planted link would show up here, on the target.
    EXPECT_EQ(modeOf(target) & 07777, 0600u);
    std::ifstream in(target);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlantedPathTest,
    ::testing::Values(
        PlantCase{"Symlink", [](const fs::path& at,
                                const fs::path& dir) { fs::create_symlink(dir / "precious", at); }},
        PlantCase{"DanglingSymlink",
                  [](const fs::path& at, const fs::path& dir) {
                      fs::create_symlink(dir / "nothing-here", at);
                  }},
        PlantCase{"RegularFile",
                  [](const fs::path& at, const fs::path&) {
                      std::ofstream(at) << "data";
                      ::chmod(at.c_str(), 0644);
                  }},
        PlantCase{"Folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }},
        PlantCase{"NamedPipe",
                  [](const fs::path& at, const fs::path&) { ::mkfifo(at.c_str(), 0600); }},
        PlantCase{"SocketOfAnotherUser",
                  [](const fs::path& at, const fs::path&) {
                      plantStaleSocket(at);
                      const auto nobody = uidOfUser("nobody");
                      ASSERT_TRUE(nobody);
                      // A group of -1 leaves the group unchanged. Giving a file to another user
                      // takes root's rights.
                      ASSERT_EQ(::lchown(at.c_str(), *nobody, static_cast<gid_t>(-1)), 0);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndpointSafetyTest, StaleSocketOfACrashedAgentIsReplaced)
{
    plantStaleSocket(socketPath());
    start();
    // Planting the socket by hand stands for the crash: the file exists but connecting to it is
    // refused.
    EXPECT_EQ(m_log.count("Removed the stale socket"), 1u);
    EXPECT_EQ(modeOf(socketPath()) & 07777, 0777u);
    expectServed();
}

TEST_F(EndpointSafetyTest, SecondAgentIsRefusedAndTheFirstKeepsServing)
{
    start();
    auto second = makeListener(settings());
    const BindResult result = second->bind();
    EXPECT_EQ(result.status, BindStatus::SecondAgent) << result.message;
    // Destroying the refused listener must not take the first one's socket file with it, so this
    // comes before the checks.
    second.reset();
    EXPECT_TRUE(S_ISSOCK(modeOf(socketPath())));
    expectServed();
}

// ---- peers of other users ----

class ForeignPeerTest : public EndpointSafetyTest
{
protected:
    void SetUp() override
    {
        if (geteuid() != 0) {
            // A skip in SetUp also keeps the test body from running.
            GTEST_SKIP() << "needs root to run a peer as another user";
        }
        // The peer runs as nobody: it must reach the folder and its copy of the tool.
        fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::group_exec |
                                          fs::perms::group_read | fs::perms::others_exec |
                                          fs::perms::others_read);
        m_tool = m_dir.path() / "vorda-request";
        fs::copy_file(VORDA_REQUEST_PATH, m_tool);
        fs::permissions(m_tool, fs::perms::owner_all | fs::perms::group_exec |
                                    fs::perms::group_read | fs::perms::others_exec |
                                    fs::perms::others_read);
    }

    // Returns the tool's exit status, which the tests tell apart: 0 for served, 4 for a refusal
    // that was answered, 7 for a connection dropped without a reply. setpriv changes user and
    // group and clears the supplementary groups, so no right of the calling root user is left
    // through them.
    int requestAsNobody(const std::string& extra = {})
    {
        // The tool is not under test here: libzmq's own hand-overs would trip ThreadSanitizer
        // in a sanitized build of it.
        return runCommand("TSAN_OPTIONS=report_bugs=0 "
                          "setpriv --reuid=nobody --regid=nogroup --clear-groups " +
                          m_tool.string() + " --socket-dir " + m_dir.path().string() + " --user " +
                          ownLogin() + " --type BrowserLink --job-id nobody " + "--timeout 2 " +
                          extra + " >/dev/null 2>&1");
    }

    fs::path m_tool;
};

TEST_F(ForeignPeerTest, IsDroppedWithoutAReplyWhileTheOwnerIsServed)
{
    start();
    EXPECT_EQ(requestAsNobody(), 7) << "expected the tool's exit for a dropped connection";
    EXPECT_TRUE(launches().empty());
    // The line may be written by another thread after the tool has ended, hence a wait and not a
    // plain count.
    EXPECT_TRUE(m_log.waitFor("Refused a connection"));
    expectServed();
}

TEST_F(ForeignPeerTest, EachMessageIsCheckedBehindTheKernelFilter)
{
    auto s = settings();
    // With the filter on, the connection would be dropped with exit 7 and the check on each
    // message would never be reached.
    s.kernelPeerFilter = false;
    start(std::move(s));
    EXPECT_EQ(requestAsNobody(), 4) << "expected the tool's refused exit";
    EXPECT_EQ(requestAsNobody(), 4);
    EXPECT_TRUE(launches().empty());
    EXPECT_EQ(m_log.count("Refused a request from uid " + std::to_string(*uidOfUser("nobody"))), 1u)
        << "refusals are logged once per uid";
    expectServed();
}

TEST_F(ForeignPeerTest, AllowedExtraUserIsServed)
{
    auto s = settings();
    s.extraUsers = {"nobody"};
    start(std::move(s));
    EXPECT_EQ(requestAsNobody(), 0);
    EXPECT_EQ(launches().size(), 1u);
}

} // namespace
} // namespace vorda::agent::test
