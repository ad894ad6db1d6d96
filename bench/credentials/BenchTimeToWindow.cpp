// Time from a credential request to the credential window mapped on the X display, against
// the time from starting pinentry-qt to its window mapped (the floor: a prompt program that
// starts for each question). The agent is the real VordaClient program, long-running as a
// user's agent is: a "LoginAndPassword" request goes to it as the print backend sends it
// (AgentClient), and the map is seen on the X server (MapNotify of a top-level window whose
// _NET_WM_PID is the program's). Each prompt is then closed by the title bar's close
// (WM_DELETE_WINDOW), which cancels it, and the next one is a fresh request. Rounds alternate
// with the floor. The figure is on the prompts of a running agent, each after a pause; the
// first prompt after the agent's start, which builds the window, is reported on its own.
//
// Both programs get a private session bus (a desktop session always has one; without it GLib
// would start one for the display, and a keyring daemon on it, that outlive the run). Nothing
// else is on it: the agent's keychain lookup before the window shows is a real D-Bus call that
// finds no Secret Service, so no login is remembered, as for a user who never ticked
// "Remember".
#include "vorda/AgentClient.h"
#include "vorda/AgentProtocol.h"
#include "vorda/JobInfo.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/// The programs started here and not yet stopped: a failed run ends them too.
std::vector<pid_t> g_running;

[[noreturn]] void die(const std::string& message)
{
    std::fprintf(stderr, "bench_time_to_window: %s\n", message.c_str());
    for (const pid_t pid : g_running) {
        kill(pid, SIGTERM);
    }
    std::exit(1);
}

/// The X server as seen from the root window: which top-level windows get mapped.
class MapWatch
{
public:
    MapWatch()
    {
        m_connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_connection)) {
            die("cannot connect to the X display");
        }
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        m_pidAtom = atom("_NET_WM_PID");
        m_protocolsAtom = atom("WM_PROTOCOLS");
        m_deleteAtom = atom("WM_DELETE_WINDOW");
    }
    ~MapWatch() { xcb_disconnect(m_connection); }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    struct Mapped
    {
        xcb_window_t window = 0;
        Clock::time_point at;
    };

    /// Waits for a top-level window of `pid` to be mapped; the time is when its MapNotify
    /// came in.
    std::optional<Mapped> waitForMap(pid_t pid, Clock::duration timeout)
    {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
                const auto at = Clock::now();
                std::optional<Mapped> found;
                if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                    const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(event);
                    if (!map->override_redirect && pidOf(map->window) == pid) {
                        found = Mapped{map->window, at};
                    }
                }
                std::free(event);
                if (found) {
                    return found;
                }
            }
            if (xcb_connection_has_error(m_connection)) {
                die("lost the X display");
            }
            const auto left = deadline - Clock::now();
            if (left <= 0s) {
                return std::nullopt;
            }
            pollfd fd{xcb_get_file_descriptor(m_connection), POLLIN, 0};
            poll(&fd, 1, int(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
    }

    /// Asks the window to close, as its title bar's close button does.
    void close(xcb_window_t window)
    {
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = window;
        message.type = m_protocolsAtom;
        message.data.data32[0] = m_deleteAtom;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(m_connection);
    }

private:
    xcb_atom_t atom(const char* name)
    {
        auto* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(std::strlen(name)), name),
            nullptr);
        if (!reply) {
            die(std::string("no atom ") + name);
        }
        const xcb_atom_t atom = reply->atom;
        std::free(reply);
        return atom;
    }

    pid_t pidOf(xcb_window_t window)
    {
        auto* reply = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, m_pidAtom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
        pid_t pid = -1;
        if (reply && xcb_get_property_value_length(reply) == 4) {
            pid = pid_t(*static_cast<uint32_t*>(xcb_get_property_value(reply)));
        }
        std::free(reply);
        return pid;
    }

    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    xcb_atom_t m_pidAtom = 0;
    xcb_atom_t m_protocolsAtom = 0;
    xcb_atom_t m_deleteAtom = 0;
};

/// A child process; `in`/`out` are pipes to its standard input and from its standard output
/// when asked for, else /dev/null.
struct Child
{
    pid_t pid = -1;
    int in = -1;
    int out = -1;

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            waitpid(pid, &status, 0);
            std::erase(g_running, pid);
            pid = -1;
        }
        for (int* fd : {&in, &out}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
    }
};

Child spawn(const std::vector<std::string>& arguments, bool pipes)
{
    std::vector<char*> argv;
    for (const std::string& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (pipes) {
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) {
            die("pipe failed");
        }
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    Child child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        die("cannot start " + arguments[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    g_running.push_back(child.pid);
    if (pipes) {
        ::close(toChild[0]);
        ::close(fromChild[1]);
        child.in = toChild[1];
        child.out = fromChild[0];
    }
    return child;
}

/// The floor: pinentry-qt started and asked for a PIN; the time until its window is mapped.
double pinentryRound(MapWatch& watch, const std::string& pinentry)
{
    const auto start = Clock::now();
    Child child = spawn({pinentry}, true);
    const std::string commands = "SETDESC Print job 1\nGETPIN\n";
    if (write(child.in, commands.data(), commands.size()) != ssize_t(commands.size())) {
        die("cannot talk to pinentry-qt");
    }
    const auto mapped = watch.waitForMap(child.pid, 60s);
    if (!mapped) {
        die("pinentry-qt showed no window");
    }
    child.stop();
    return ms(mapped->at - start);
}

/// One prompt of the agent: request sent, window mapped, closed (a cancel), reply in.
double agentRound(MapWatch& watch, const vorda::AgentClient& client, pid_t agent, int job)
{
    vorda::JobInfo request;
    request.setMessageType(std::string(vorda::agent_protocol::kLoginAndPassword));
    request.setJobId(std::to_string(job));
    request.setLogin(std::string("alice"));
    request.setBrowserLink(std::string());
    const std::string bytes = request.serialize();
    vorda::AgentExchange exchange;
    Clock::time_point sent;
    std::thread peer([&] {
        sent = Clock::now();
        exchange = client.exchange(bytes, std::chrono::milliseconds(60000));
    });
    const auto mapped = watch.waitForMap(agent, 60s);
    if (!mapped) {
        peer.join();
        die("the agent showed no credential window (" + exchange.reason + ")");
    }
    watch.close(mapped->window);
    peer.join();
    if (exchange.outcome != vorda::AgentExchange::Outcome::Reply ||
        exchange.reply.find("CancelPrint") == std::string::npos) {
        die("the agent did not answer the closed prompt with CancelPrint: " + exchange.reason);
    }
    return ms(mapped->at - sent);
}

std::string sourcePath(const std::string& relative)
{
    return std::string(VORDA_SOURCE_DIR) + "/" + relative;
}

/// A private session bus with nothing on it that starts on demand; its address.
std::string openBus(Child& bus, const std::string& folder)
{
    const std::string addressFile = folder + "/bus-address";
    bus = spawn({"/bin/sh", "-c",
                 "exec dbus-daemon --config-file=\"$0\" --nofork --print-address=3 3>\"$1\"",
                 sourcePath("tests/support/session.conf"), addressFile},
                false);
    std::string address;
    for (const auto deadline = Clock::now() + 60s; address.empty() && Clock::now() < deadline;) {
        std::ifstream in(addressFile);
        std::getline(in, address);
        if (address.empty()) {
            std::this_thread::sleep_for(20ms);
        }
    }
    if (address.empty()) {
        die("the private session bus did not start");
    }
    return address;
}

} // namespace

int main(int argc, char** argv)
{
    // Another build of the agent may be given, to compare two of them on this machine.
    const std::string agentPath = argc > 1 ? argv[1] : VORDA_AGENT_PATH;
    if (!std::getenv("DISPLAY")) {
        die("needs an X display (DISPLAY); bench/run.sh starts one");
    }
    const std::string pinentry = "/usr/bin/pinentry-qt";
    if (access(pinentry.c_str(), X_OK) != 0) {
        die("pinentry-qt is not installed (scripts/packages.txt)");
    }
    char dir[] = "/tmp/vorda-bench-window-XXXXXX";
    if (!mkdtemp(dir)) {
        die("mkdtemp failed");
    }
    const std::string folder = dir;
    // Both programs find their settings, caches and runtime folder here, not the caller's.
    for (const char* sub : {"home", "config", "cache", "data", "run"}) {
        std::filesystem::create_directory(folder + "/" + sub);
    }
    std::filesystem::permissions(folder + "/run", std::filesystem::perms::owner_all);
    setenv("HOME", (folder + "/home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (folder + "/cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (folder + "/data").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (folder + "/run").c_str(), 1);
    if (!std::getenv("CUPS_SERVER")) {
        setenv("CUPS_SERVER", (folder + "/no-cupsd.sock").c_str(), 1);
    }
    Child bus;
    setenv("DBUS_SESSION_BUS_ADDRESS", openBus(bus, folder).c_str(), 1);

    MapWatch watch;
    const passwd* user = getpwuid(getuid());
    if (!user || !user->pw_name) {
        die("no login name");
    }
    const std::string socketPath = vorda::agent_protocol::endpointPath(folder, user->pw_name);
    const vorda::AgentClient client(socketPath, getuid(), user->pw_name);

    // The agent is started anew a few times: the first prompt after its start (4 s later, when
    // its start-up work is over) is reported on its own. The later prompts, the figure, come
    // after a pause each, as print jobs do (and the agent paces requests at 1 s).
    const int starts = 5;
    const int roundsPerStart = 4;
    const auto idleBeforeFirst = 4s;
    const auto gap = 3s;
    std::vector<double> first, later, floor;
    int job = 0;
    for (int s = 0; s < starts; ++s) {
        Child agent =
            spawn({agentPath, "--socket-dir", folder, "--browser-path", "/bin/true"}, false);
        bool listening = false;
        for (const auto deadline = Clock::now() + 60s; !listening && Clock::now() < deadline;) {
            bool absent = false;
            listening = vorda::AgentClient::checkEndpoint(socketPath, getuid(), absent).empty() &&
                        vorda::AgentClient::somebodyListens(socketPath);
            if (!listening) {
                std::this_thread::sleep_for(20ms);
            }
        }
        if (!listening) {
            die("the agent did not bind " + socketPath);
        }
        std::this_thread::sleep_for(idleBeforeFirst);
        floor.push_back(pinentryRound(watch, pinentry));
        first.push_back(agentRound(watch, client, agent.pid, ++job));
        auto lastRequest = Clock::now();
        for (int r = 0; r < roundsPerStart; ++r) {
            floor.push_back(pinentryRound(watch, pinentry));
            std::this_thread::sleep_until(lastRequest + gap);
            lastRequest = Clock::now();
            later.push_back(agentRound(watch, client, agent.pid, ++job));
        }
        agent.stop();
    }
    bus.stop();
    std::filesystem::remove_all(folder);

    const double ours = median(later);
    const double base = median(floor);
    std::printf("first prompt after start: %.1f ms (median of %zu starts), ratio %.2f\n",
                median(first), first.size(), median(first) / base);
    std::printf("time to window: agent %.1f ms (a running agent, %zu prompts), pinentry-qt %.1f "
                "ms (%zu starts)\n",
                ours, later.size(), base, floor.size());
    std::printf("figure time to window: %.2f (aim <= 0.1)\n", ours / base);
    return 0;
}
