#pragma once

#include "LogSink.h"

#include <QObject>

#include <functional>
#include <memory>

#include <signal.h>

class QSocketNotifier;

namespace vorda::agent {

/// The signals that end the agent: SIGTERM (what a session sends at logout), SIGINT, SIGHUP.
sigset_t endSignals();

/// Blocks the end signals in the calling thread. Called first in main, before any thread
/// starts, so that every thread inherits the mask and none of them is ever interrupted by
/// one: they wait for EndSignalWatcher to read them on the main loop.
void blockEndSignals();

/// Reads the end signals through a signalfd on the main loop and calls `quit` for each, so
/// a signal ends the agent the way the Quit item does.
class EndSignalWatcher : public QObject
{
    Q_OBJECT

public:
    EndSignalWatcher(LogSink log, std::function<void()> quit, QObject* parent = nullptr);
    ~EndSignalWatcher() override;

    /// False when the signalfd could not be made (said in the log).
    bool isWatching() const { return m_fd >= 0; }

private:
    void readSignals();

    LogSink m_log;
    std::function<void()> m_quit;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

} // namespace vorda::agent
