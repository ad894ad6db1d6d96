// "BrowserLink" round trips through the listener (pace 0, the browser a program that ends at
// once) against a bare ZeroMQ REP echo over ipc, both driven by the same REQ client. Prints
// the ratios of the wall times per round trip at the end: with the agent idle between
// requests (a request as the backend sends it), and back to back (where each request also
// waits for the previous one's program start).
#include "RatioReporter.h"
#include "VDBackendListener.h"

#include <benchmark/benchmark.h>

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

void BM_BareEcho(benchmark::State& state)
{
    Folder folder;
    const std::string endpoint = "ipc://" + folder.path() + "/echo";
    zmq::context_t context;
    zmq::socket_t server(context, zmq::socket_type::rep);
    server.set(zmq::sockopt::linger, 0);
    server.bind(endpoint);
    std::thread echo([&] {
        zmq::message_t message;
        while (server.recv(message, zmq::recv_flags::none)) {
            if (message.size() == 0) {
                break;
            }
            server.send(message, zmq::send_flags::none);
        }
    });
    roundTrips(state, endpoint);
    {
        // An empty request ends the echo thread.
        zmq::socket_t stopper(context, zmq::socket_type::req);
        stopper.set(zmq::sockopt::linger, 0);
        stopper.connect(endpoint);
        stopper.send(zmq::message_t(), zmq::send_flags::none);
        echo.join();
    }
}
BENCHMARK(BM_BareEcho)
    ->ArgName("idle")
    ->Arg(1)
    ->Arg(0)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// The listener's round trip, with the program start itself left out when asked: on two cores
// the start of even /bin/true competes with the reply's delivery for the processors.
void listenerRoundTrips(benchmark::State& state, bool startProgram)
{
    Folder folder;
    NoQueue queue;
    NotificationCenter center;
    ListenerSettings settings;
    settings.socketDir = folder.path();
    settings.lockDir = folder.path();
    settings.requestPace = std::chrono::milliseconds(0);
    settings.browserPath = "/bin/true";
    settings.localeIdentifier = [] { return std::string("en_GB"); };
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

} // namespace

int main(int argc, char** argv)
{
    vorda::bench::RatioReporter reporter;
    if (!vorda::bench::runBenchmarks(argc, argv, reporter)) {
        return 1;
    }
    for (const auto& [args, what] :
         {std::pair{"idle:1", "agent idle between requests"}, {"idle:0", "back to back"}}) {
        const double ours = reporter.timeOf(std::string("BM_ListenerBrowserLink/") + args);
        const double bare = reporter.timeOf(std::string("BM_BareEcho/") + args);
        if (ours > 0 && bare > 0) {
            std::printf("ratio agent BrowserLink/bare echo, %s: %.2f (aim <= 1.5, wall time per "
                        "round trip)\n",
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
