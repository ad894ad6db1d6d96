// One listener in a process of its own, as an agent runs it, for the tests of one agent per
// endpoint. Usage: agent_listener_process SOCKET_DIR LOCK_DIR
// Waits until its standard input ends (a barrier the test opens for two processes at once),
// then binds: another agent's endpoint exits 10, any other failure 1. Once serving it
// writes "serving" to standard output and serves until SIGTERM, then closes and exits 0.
#include "AgentOptions.h"
#include "AgentTestSupport.h"
#include "VDBackendListener.h"

#include <csignal>
#include <iostream>

#include <unistd.h>

using namespace vorda::agent;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::cerr << "usage: agent_listener_process SOCKET_DIR LOCK_DIR\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    char byte = 0;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }

    test::DrainQueue queue;
    NotificationCenter center;
    ListenerSettings settings;
    settings.socketDir = argv[1];
    settings.lockDir = argv[2];
    settings.requestPace = std::chrono::milliseconds(0);
    settings.browserPath = "/bin/true";
    settings.launcher = [](const std::string&, const LaunchRequest&) {
        return LaunchResult{true, {}};
    };
    VDBackendListener listener(
        settings, queue, center, [] { return std::unique_ptr<CredentialPrompt>(); },
        [](const std::string& line) { std::cerr << line << "\n"; });
    const BindResult result = listener.bind();
    if (!result.ok()) {
        std::cerr << result.message << "\n";
        return result.status == BindStatus::SecondAgent ? kExitSecondAgent : 1;
    }
    listener.run();
    std::cout << "serving" << std::endl;
    int signal = 0;
    sigwait(&stop, &signal);
    listener.close();
    return 0;
}
