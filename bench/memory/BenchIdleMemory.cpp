// Idle memory of the agent against a minimal Qt tray program (MinimalTray.cpp, built in the same
// run): both are started on the same display (offscreen unless DISPLAY is set), left idle, and
// measured by their proportional set size (Pss, /proc/PID/smaps_rollup) and resident set size.
// Prints both and the ratios.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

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

pid_t start(const std::vector<std::string>& arguments)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/// Starts the program, lets it settle, and measures it; the median of `rounds` runs.
Memory measure(const std::vector<std::string>& arguments, int rounds)
{
    std::vector<Memory> samples;
    for (int i = 0; i < rounds; ++i) {
        const pid_t pid = start(arguments);
        if (pid < 0) {
            std::fprintf(stderr, "cannot start %s\n", arguments[0].c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const std::string proc = "/proc/" + std::to_string(pid);
        samples.push_back({field(proc + "/smaps_rollup", "Pss"), field(proc + "/status", "VmRSS")});
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    std::sort(samples.begin(), samples.end(),
              [](const Memory& a, const Memory& b) { return a.pssKiB < b.pssKiB; });
    return samples[samples.size() / 2];
}

} // namespace

int main()
{
    if (!std::getenv("DISPLAY")) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    // Neither program may reach the desktop's session bus or keychain while measured.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    char dir[] = "/tmp/vorda-bench-memory-XXXXXX";
    if (!mkdtemp(dir)) {
        return 1;
    }
    setenv("XDG_RUNTIME_DIR", dir, 1);
    const int rounds = 3;
    const Memory agent =
        measure({VORDA_AGENT_PATH, "--socket-dir", dir, "--browser-path", "/bin/true"}, rounds);
    const Memory tray = measure({VORDA_MINIMAL_TRAY_PATH}, rounds);
    std::filesystem::remove_all(dir);
    if (agent.pssKiB <= 0 || tray.pssKiB <= 0) {
        std::fprintf(stderr, "could not read the memory of the programs\n");
        return 1;
    }
    std::printf("idle memory (Pss): agent %ld KiB, minimal tray program %ld KiB, ratio: %.2f\n",
                agent.pssKiB, tray.pssKiB, double(agent.pssKiB) / double(tray.pssKiB));
    std::printf("idle memory (RSS): agent %ld KiB, minimal tray program %ld KiB, ratio: %.2f\n",
                agent.rssKiB, tray.rssKiB, double(agent.rssKiB) / double(tray.rssKiB));
    return 0;
}
