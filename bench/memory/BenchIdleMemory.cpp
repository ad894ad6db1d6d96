// Idle memory of the agent against a minimal Qt tray program that also serves a ZeroMQ REP
// endpoint (MinimalTray.cpp --serve, built in the same run): the least a program doing the
// agent's job loads. The plain tray, without ZeroMQ, is measured for information. All run on the
// same display (offscreen unless DISPLAY is set), with the same environment and one private session
// bus of their own: a desktop always has a session bus, and the agent's use of it (its service, the
// watch on the bus) is part of what it costs. Each is measured 4 s after its start by its resident
// set size (VmRSS; the figure) and its proportional set size (Pss, for information); the rounds
// alternate between the two, and the median of each is compared. The agent and the serving tray
// must really serve: their sockets must be there.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSettle = std::chrono::seconds(4);
constexpr auto kStartDeadline = std::chrono::seconds(60);
constexpr int kRounds = 7;

struct Memory
{
    long pssKiB = 0;
    long rssKiB = 0;
};

long field(const std::string& path, const std::string& name)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

[[noreturn]] void fail(const std::string& message)
{
    std::fprintf(stderr, "bench_idle_memory: %s\n", message.c_str());
    std::exit(1);
}

/// Starts a program with stdout and stderr to /dev/null, or stdout to `stdoutFd`.
pid_t start(const std::vector<std::string>& arguments, int stdoutFd = -1)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdoutFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) {
        fail("cannot start " + arguments[0]);
    }
    return pid;
}

void stop(pid_t pid)
{
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
}

bool alive(pid_t pid)
{
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

/// A private session bus (tests/support/session.conf: nothing is started on demand); its
/// address goes into the environment both programs inherit.
pid_t openBus()
{
    int fds[2];
    if (pipe(fds) != 0) {
        fail("no pipe");
    }
    const pid_t bus =
        start({"dbus-daemon", "--config-file=" VORDA_SESSION_CONF, "--nofork", "--print-address=1"},
              fds[1]);
    close(fds[1]);
    std::string address;
    char c = 0;
    while (read(fds[0], &c, 1) == 1 && c != '\n') {
        address += c;
    }
    close(fds[0]);
    if (address.empty()) {
        stop(bus);
        fail("the session bus did not start");
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    return bus;
}

/// Starts the program, waits until it is ready and 4 s have passed since its start, and
/// measures it.
Memory measureOnce(const std::vector<std::string>& arguments, const std::string& readyPath)
{
    if (!readyPath.empty()) {
        std::filesystem::remove(readyPath);
    }
    const auto started = Clock::now();
    const pid_t pid = start(arguments);
    if (!readyPath.empty()) {
        while (!std::filesystem::exists(readyPath)) {
            if (!alive(pid) || Clock::now() - started > kStartDeadline) {
                stop(pid);
                fail(arguments[0] + " did not create " + readyPath);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    std::this_thread::sleep_until(started + kSettle);
    if (!alive(pid)) {
        fail(arguments[0] + " ended before it was measured");
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    const Memory memory{field(proc + "/smaps_rollup", "Pss"), field(proc + "/status", "VmRSS")};
    stop(pid);
    if (memory.pssKiB <= 0 || memory.rssKiB <= 0) {
        fail("could not read the memory of " + arguments[0]);
    }
    return memory;
}

long median(std::vector<long> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main()
{
    if (!std::getenv("DISPLAY")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    char dir[] = "/tmp/vorda-bench-memory-XXXXXX";
    if (!mkdtemp(dir)) {
        return 1;
    }
    // Neither program reaches the desktop's keychain or bus: both share a private bus.
    setenv("XDG_RUNTIME_DIR", dir, 1);
    const pid_t bus = openBus();
    const passwd* user = getpwuid(getuid());
    if (!user) {
        fail("no login name");
    }
    const std::string socketPath = std::string(dir) + "/vorda-" + user->pw_name;
    const std::vector<std::string> agent{VORDA_AGENT_PATH, "--socket-dir", dir, "--browser-path",
                                         "/bin/true"};
    const std::vector<std::string> tray{VORDA_MINIMAL_TRAY_PATH};
    const std::string floorSocket = std::string(dir) + "/floor";
    const std::vector<std::string> servingTray{VORDA_MINIMAL_TRAY_PATH, "--serve", floorSocket};

    std::vector<long> agentRss, trayRss, servingRss, agentPss, trayPss, servingPss;
    for (int round = 0; round < kRounds; ++round) {
        const Memory a = measureOnce(agent, socketPath);
        const Memory s = measureOnce(servingTray, floorSocket);
        const Memory t = measureOnce(tray, {});
        agentRss.push_back(a.rssKiB);
        agentPss.push_back(a.pssKiB);
        servingRss.push_back(s.rssKiB);
        servingPss.push_back(s.pssKiB);
        trayRss.push_back(t.rssKiB);
        trayPss.push_back(t.pssKiB);
    }
    stop(bus);
    std::filesystem::remove_all(dir);

    const long aPss = median(agentPss), sPss = median(servingPss), tPss = median(trayPss);
    const long aRss = median(agentRss), sRss = median(servingRss), tRss = median(trayRss);
    std::printf(
        "idle memory (Pss): agent %ld KiB, tray serving ZeroMQ %ld KiB, plain tray %ld KiB\n", aPss,
        sPss, tPss);
    std::printf(
        "idle memory (RSS): agent %ld KiB, tray serving ZeroMQ %ld KiB, plain tray %ld KiB\n", aRss,
        sRss, tRss);
    std::printf("idle memory against the plain tray (information): RSS %.2f, Pss %.2f\n",
                double(aRss) / double(tRss), double(aPss) / double(tPss));
    std::printf("figure idle memory: %.2f (aim <= 1.1)\n", double(aRss) / double(sRss));
    return 0;
}
