/*
 * Turns the signals that end a process into an ordinary quit on the main loop. blockEndSignals
 * keeps them pending, the watcher's signalfd makes them readable, and a socket notifier calls
 * readSignals when one arrives. Blocking must come first: an unblocked signal takes its normal
 * effect instead of waiting for the descriptor.
 */
#include "EndSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <string>

#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace vorda::agent {

sigset_t endSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void blockEndSignals()
{
    const sigset_t set = endSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

EndSignalWatcher::EndSignalWatcher(LogSink log, std::function<void()> quit, QObject* parent)
    : QObject(parent), m_log(std::move(log)), m_quit(std::move(quit))
{
    const sigset_t set = endSignals();
    m_fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_fd < 0) {
        m_log(std::string("Cannot watch for the signals that end the agent: ") +
              std::strerror(errno));
        return;
    }
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { readSignals(); });
}

EndSignalWatcher::~EndSignalWatcher()
{
    // The notifier goes before the descriptor it watches is closed.
    m_notifier.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void EndSignalWatcher::readSignals()
{
    signalfd_siginfo info{};
    bool received = false;
    // Reads until the non-blocking descriptor has nothing left, so SIGTERM and SIGINT pending
    // together give two log lines but one quit.
    while (::read(m_fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
        m_log(std::string("Received SIG") + sigabbrev_np(static_cast<int>(info.ssi_signo)) +
              " from pid " + std::to_string(info.ssi_pid) + ": VordaClient quits");
        received = true;
    }
    if (received) {
        m_quit();
    }
}

} // namespace vorda::agent
