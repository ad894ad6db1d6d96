#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QThread;

namespace vorda::agent {

/// The desktop session's D-Bus, reached only from a worker thread of its own: connecting
/// and calling can block (a bus that does not answer), and the GUI thread must never wait
/// for it. Work posted here runs in order on that thread; every call made there is bounded
/// by `callTimeout`.
class SessionBus
{
public:
    explicit SessionBus(std::chrono::milliseconds callTimeout = std::chrono::milliseconds(3000));
    /// Waits briefly for posted work; a worker stuck in a call is left to the process's end.
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    /// The session bus address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that
    /// socket exists. Absent otherwise: no bus is started on demand.
    static std::optional<QString> address();

    /// Runs `work` on the worker with the connection (not connected when there is no bus).
    /// Returns at once.
    void post(std::function<void(QDBusConnection&)> work);

    std::chrono::milliseconds callTimeout() const { return m_callTimeout; }

private:
    std::chrono::milliseconds m_callTimeout;
    std::unique_ptr<QThread> m_thread;
    std::unique_ptr<QObject> m_context;
    QString m_connectionName;
    std::optional<QDBusConnection> m_connection; // worker thread only
};

/// The agent's name on the session bus: a second start of the agent (from the applications
/// menu) asks the running one to show its preferences instead of starting twice.
inline constexpr const char* kAgentBusName = "com.norvik.VordaClient";
inline constexpr const char* kAgentBusPath = "/com/norvik/VordaClient";

/// Takes the agent's bus name and calls `showPreferences` on the GUI thread when asked.
class AgentBusService : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.norvik.VordaClient")

public:
    AgentBusService(SessionBus& bus, std::function<void()> showPreferences);

public slots:
    Q_SCRIPTABLE void ShowPreferences();

private:
    std::function<void()> m_showPreferences;
};

/// Asks the agent that holds the bus name to show its preferences; waits at most the bus's
/// call timeout. True when it answered.
bool askRunningAgentToShowPreferences(SessionBus& bus);

/// Sends desktop notifications (org.freedesktop.Notifications) through a SessionBus. Without
/// a bus or a notification service nothing is shown and nothing is reported.
class DesktopNotifier
{
public:
    /// `desktopEntry` names the program's desktop file: a server files the notifications
    /// under that program (GNOME Shell, for one, finds the program's windows by it).
    explicit DesktopNotifier(SessionBus& bus, QString desktopEntry = {})
        : m_bus(bus), m_desktopEntry(std::move(desktopEntry))
    {}
    virtual ~DesktopNotifier() = default;

    /// Returns at once; the call itself runs on the bus's worker.
    virtual void notify(const QString& summary, const QString& body, const QString& iconName);

private:
    SessionBus& m_bus;
    QString m_desktopEntry;
};

} // namespace vorda::agent
