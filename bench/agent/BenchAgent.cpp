// "BrowserLink" round trips through the agent's listener against a bare ZeroMQ REP echo over
// ipc, both driven by the same REQ client.
//
// The figure: requests whose address the agent refuses to open (answered and logged, no
// program started), alternating with echo requests from one client, each after a short
// pause so that both servers are idle when it comes, as a backend's request finds the agent.
// Each round gives the ratio of the two medians; the figure is the median over the rounds.
//
// For information, google-benchmark runs follow: with the agent idle between requests and
// back to back, with a program start (/bin/true) and without one.
#include "RatioReporter.h"
#include "VDBackendListener.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <zmq.hpp>

namespace {

using namespace vorda::agent;

const std::string kRequest =
    R"({"messageType":"BrowserLink","jobId":"4711","login":"alice",)"
    R"("browserLink":"https://print.example/release?lang=%%%lang%%%&job=4711"})";

class Folder
{
public:
    Folder()
    {
        std::string pattern = "/tmp/vorda-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            std::abort();
        }
        m_path = pattern;
    }
    ~Folder() { std::filesystem::remove_all(m_path); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class NoQueue : public MainQueue
{
public:
    void dispatchAsync(std::function<void()>) override {}
};

// Idle time between two requests, outside the measured time, so that the previous request's
// program start is over.
constexpr auto kIdle = std::chrono::milliseconds(3);

/// The same client for both: one REQ socket, one request and one reply per iteration;
/// state.range(0) != 0 leaves the server idle between requests.
void roundTrips(benchmark::State& state, const std::string& endpoint)
{
    const bool idle = state.range(0) != 0;
    zmq::context_t context;
    zmq::socket_t client(context, zmq::socket_type::req);
    client.set(zmq::sockopt::linger, 0);
    client.set(zmq::sockopt::rcvtimeo, 5000);
    client.connect(endpoint);
    zmq::message_t reply;
    for (auto _ : state) {
        if (idle) {
            state.PauseTiming();
            std::this_thread::sleep_for(kIdle);
            state.ResumeTiming();
        }
        client.send(zmq::buffer(kRequest), zmq::send_flags::none);
        if (!client.recv(reply, zmq::recv_flags::none)) {
            state.SkipWithError("no reply");
            break;
        }
        benchmark::DoNotOptimize(reply.data());
    }
}

/// A bare REP socket that sends each request back, on a thread of its own.
class EchoServer
{
public:
    explicit EchoServer(const std::string& endpoint) : m_endpoint(endpoint)
    {
        m_server.set(zmq::sockopt::linger, 0);
        m_server.bind(endpoint);
        m_thread = std::thread([this] {
            zmq::message_t message;
            while (m_server.recv(message, zmq::recv_flags::none)) {
                if (message.size() == 0) {
                    break;
                }
                m_server.send(message, zmq::send_flags::none);
            }
        });
    }
    ~EchoServer()
    {
        // An empty request ends the echo thread.
        zmq::socket_t stopper(m_context, zmq::socket_type::req);
        stopper.set(zmq::sockopt::linger, 0);
        stopper.connect(m_endpoint);
        stopper.send(zmq::message_t(), zmq::send_flags::none);
        m_thread.join();
    }

private:
    std::string m_endpoint;
    zmq::context_t m_context;
    zmq::socket_t m_server{m_context, zmq::socket_type::rep};
    std::thread m_thread;
};

void BM_BareEcho(benchmark::State& state)
{
    Folder folder;
    const std::string endpoint = "ipc://" + folder.path() + "/echo";
    EchoServer echo(endpoint);
    roundTrips(state, endpoint);
}
BENCHMARK(BM_BareEcho)
    ->ArgName("idle")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

/// The listener as the agent sets it up, with its files in `folder` and no pause between
/// requests.
ListenerSettings listenerSettings(const Folder& folder)
{
    ListenerSettings settings;
    settings.socketDir = folder.path();
    settings.lockDir = folder.path();
    settings.requestPace = std::chrono::milliseconds(0);
    settings.browserPath = "/bin/true";
    settings.localeIdentifier = [] { return std::string("en_GB"); };
    return settings;
}

// The listener's round trip, with the program start itself left out when asked: on two cores
// the start of even /bin/true competes with the reply's delivery for the processors.
void listenerRoundTrips(benchmark::State& state, bool startProgram)
{
    Folder folder;
    NoQueue queue;
    NotificationCenter center;
    ListenerSettings settings = listenerSettings(folder);
    if (!startProgram) {
        settings.launcher = [](const std::string&, const LaunchRequest&) {
            return LaunchResult{true, {}};
        };
    }
    VDBackendListener listener(
        std::move(settings), queue, center, nullptr,
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    const BindResult bound = listener.bind();
    if (!bound.ok()) {
        state.SkipWithError(bound.message.c_str());
        return;
    }
    listener.run();
    roundTrips(state, listener.endpoint());
}

void BM_ListenerBrowserLink(benchmark::State& state)
{
    listenerRoundTrips(state, true);
}
BENCHMARK(BM_ListenerBrowserLink)
    ->ArgName("idle")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ListenerBrowserLinkNoStart(benchmark::State& state)
{
    listenerRoundTrips(state, false);
}
BENCHMARK(BM_ListenerBrowserLinkNoStart)
    ->ArgName("idle")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// ---- The figure: interleaved rounds, one client, requests alternating ----

const std::string kRefusedRequest =
    R"({"messageType":"BrowserLink","jobId":"4711","login":"alice",)"
    R"("browserLink":"file:///srv/release?lang=%%%lang%%%&job=4711"})";

constexpr int kRounds = 15;
constexpr int kPairsPerRound = 200;
constexpr auto kPause = std::chrono::milliseconds(3);

double median(std::vector<double> values)
{
    if (values.empty()) {
        return 0;
    }
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

/// Microseconds of one request and its reply; negative when no reply came.
double timedRoundTrip(zmq::socket_t& client, const std::string& request)
{
    zmq::message_t reply;
    const auto start = std::chrono::steady_clock::now();
    client.send(zmq::buffer(request), zmq::send_flags::none);
    if (!client.recv(reply, zmq::recv_flags::none)) {
        return -1;
    }
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count();
}

bool printRoundTripFigure()
{
    Folder folder;
    EchoServer echo("ipc://" + folder.path() + "/echo");

    NoQueue queue;
    NotificationCenter center;
    ListenerSettings settings = listenerSettings(folder);
    std::atomic<int> launches{0};
    settings.launcher = [&launches](const std::string&, const LaunchRequest&) {
        ++launches;
        return LaunchResult{true, {}};
    };
    // The agent writes its lines to the system log; here they are counted, not written, so
    // that thousands of them do not fill the output.
    std::atomic<int> refusals{0};
    VDBackendListener listener(std::move(settings), queue, center, nullptr,
                               [&refusals](const std::string& line) {
                                   if (line.starts_with("Not starting the browser")) {
                                       ++refusals;
                                   } else {
                                       std::fprintf(stderr, "%s\n", line.c_str());
                                   }
                               });
    const BindResult bound = listener.bind();
    if (!bound.ok()) {
        std::fprintf(stderr, "bench_agent: %s\n", bound.message.c_str());
        return false;
    }
    listener.run();

    zmq::context_t context;
    const auto connect = [&context](const std::string& endpoint) {
        zmq::socket_t socket(context, zmq::socket_type::req);
        socket.set(zmq::sockopt::linger, 0);
        socket.set(zmq::sockopt::rcvtimeo, 5000);
        socket.connect(endpoint);
        return socket;
    };
    zmq::socket_t toEcho = connect("ipc://" + folder.path() + "/echo");
    zmq::socket_t toAgent = connect(listener.endpoint());
    // Both connections made and warm before the first measured request.
    for (int i = 0; i < 50; ++i) {
        if (timedRoundTrip(toEcho, kRefusedRequest) < 0 ||
            timedRoundTrip(toAgent, kRefusedRequest) < 0) {
            std::fprintf(stderr, "bench_agent: no reply\n");
            return false;
        }
    }

    std::vector<double> ratios;
    std::vector<double> oursPerRound;
    std::vector<double> floorPerRound;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<double> ours;
        std::vector<double> floor;
        for (int i = 0; i < kPairsPerRound; ++i) {
            // Which one goes first alternates too.
            const bool agentFirst = ((round + i) % 2) != 0;
            for (int side = 0; side < 2; ++side) {
                const bool agent = (side == 0) == agentFirst;
                std::this_thread::sleep_for(kPause);
                const double us = timedRoundTrip(agent ? toAgent : toEcho, kRefusedRequest);
                if (us < 0) {
                    std::fprintf(stderr, "bench_agent: no reply\n");
                    return false;
                }
                (agent ? ours : floor).push_back(us);
            }
        }
        const double a = median(ours);
        const double b = median(floor);
        oursPerRound.push_back(a);
        floorPerRound.push_back(b);
        ratios.push_back(a / b);
    }
    const int expected = 50 + kRounds * kPairsPerRound;
    if (refusals.load() != expected || launches.load() != 0) {
        std::fprintf(stderr,
                     "bench_agent: %d refusals logged, %d programs started; expected %d and 0\n",
                     refusals.load(), launches.load(), expected);
        return false;
    }
    std::printf("round trip, refused address: agent %.1f us, bare echo %.1f us (medians of %d "
                "interleaved rounds of %d each)\n",
                median(oursPerRound), median(floorPerRound), kRounds, kPairsPerRound);
    std::printf("figure round trip: %.2f (aim <= 1.2)\n", median(ratios));
    std::fflush(stdout);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (!printRoundTripFigure()) {
        return 1;
    }
    vorda::bench::RatioReporter reporter;
    if (!vorda::bench::runBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    for (const auto& [args, what] :
         {std::pair{"idle:1", "agent idle between requests"}, {"idle:0", "back to back"}}) {
        const double ours = reporter.timeOf(std::string("BM_ListenerBrowserLink/") + args);
        const double bare = reporter.timeOf(std::string("BM_BareEcho/") + args);
        if (ours > 0 && bare > 0) {
            std::printf("ratio agent BrowserLink/bare echo, %s: %.2f (wall time per round trip, "
                        "for information)\n",
                        what, ours / bare);
        }
        const double noStart =
            reporter.timeOf(std::string("BM_ListenerBrowserLinkNoStart/") + args);
        if (noStart > 0 && bare > 0) {
            std::printf("ratio agent BrowserLink without the program start/bare echo, %s: %.2f\n",
                        what, noStart / bare);
        }
    }
    return 0;
}
