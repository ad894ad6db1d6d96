#pragma once

#include "LogSink.h"

#include <QObject>

#include <functional>
#include <memory>

namespace vorda::agent {

class SessionBus;

/// What receives the signal, on the main thread; shared with the bus thread's hook-up.
class SessionBusWatchReceiver : public QObject
{
    Q_OBJECT

public:
    SessionBusWatchReceiver(LogSink log, std::function<void()> quit)
        : m_log(std::move(log)), m_quit(std::move(quit))
    {}
    bool active = true; // main thread only

public Q_SLOTS:
    void noBus(const QString& why);
    void busClosed();

private:
    LogSink m_log;
    std::function<void()> m_quit;
};

/// Calls `quit` on the main thread when the session bus goes away, so the agent ends the way
/// the Quit item ends it. Watches the agent's own connection (SessionBus) through the
/// bus-local Disconnected signal, so the watch needs no library beyond Qt's D-Bus. (The
/// keychain's GDBus connection, which would end the process by SIGTERM when the bus closes,
/// has that switched off by the keychain itself.) Made and destroyed on the main thread.
class SessionBusWatch
{
public:
    SessionBusWatch(SessionBus& bus, LogSink log, std::function<void()> quit);
    /// Nothing is called after this.
    ~SessionBusWatch();
    SessionBusWatch(const SessionBusWatch&) = delete;
    SessionBusWatch& operator=(const SessionBusWatch&) = delete;

private:
    std::shared_ptr<SessionBusWatchReceiver> m_receiver;
};

} // namespace vorda::agent
