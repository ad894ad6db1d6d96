/*
 * Runs blocking D-Bus traffic on one worker thread and builds three session-bus uses on it:
 * sending desktop notifications, exporting the agent's own object, and asking another running
 * agent to open its preferences. Each hands a closure to `post`, which queues it for the worker
 * together with the lazily opened connection. Notifications and registration never report back;
 * only the question to another agent makes its caller wait, on a semaphore with a time limit.
 */
#include "SessionBus.h"

#include <QDBusMessage>
#include <QFileInfo>
#include <QSemaphore>
#include <QThread>
#include <QVariantMap>

#include <atomic>
#include <memory>

namespace vorda::agent {

namespace {

// Qt finds connections by name across the process, so a number per instance keeps two buses from
// sharing one: the first is vorda-session-1, the next vorda-session-2.
std::atomic<int> g_connectionCount{0};

} // namespace

SessionBus::SessionBus(std::chrono::milliseconds callTimeout)
    : m_callTimeout(callTimeout), m_thread(std::make_unique<QThread>()),
      m_context(std::make_unique<QObject>()),
      m_connectionName(QStringLiteral("vorda-session-%1").arg(++g_connectionCount))
{
    m_thread->setObjectName(QStringLiteral("SessionBus"));
    // A queued call runs in the thread its context object lives in; this move is what puts posted
    // work on the worker.
    m_context->moveToThread(m_thread.get());
    m_thread->start();
}

SessionBus::~SessionBus()
{
    post([name = m_connectionName](QDBusConnection&) { QDBusConnection::disconnectFromBus(name); });
    m_thread->quit();
    // Leaves room for one call running into its timeout: 3500 ms with the default of 3000.
    if (!m_thread->wait(static_cast<unsigned long>(m_callTimeout.count()) + 500)) {
        // Still inside a call: deleting a running thread would abort the program.
        (void)m_thread.release();
        (void)m_context.release();
    }
}

std::optional<QString> SessionBus::address()
{
    // Taken as it stands, with no check that anything listens there. The fallback does test for
    // the socket: /run/user/1000 gives unix:path=/run/user/1000/bus.
    const QString fromEnvironment = qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS");
    if (!fromEnvironment.isEmpty()) {
        return fromEnvironment;
    }
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty() && QFileInfo(runtime + QStringLiteral("/bus")).exists()) {
        return QStringLiteral("unix:path=") + runtime + QStringLiteral("/bus");
    }
    return std::nullopt;
}

void SessionBus::post(std::function<void(QDBusConnection&)> work)
{
    QMetaObject::invokeMethod(
        m_context.get(),
        [this, work = std::move(work)] {
            // Opened by the first work to run and kept, connected or not: a failed attempt is not
            // repeated, so each closure checks isConnected() itself.
            if (!m_connection) {
                const auto where = address();
                m_connection = where ? QDBusConnection::connectToBus(*where, m_connectionName)
                                     : QDBusConnection(m_connectionName);
            }
            work(*m_connection);
        },
        Qt::QueuedConnection);
}

void DesktopNotifier::notify(const QString& summary, const QString& body, const QString& iconName)
{
    const int timeout = static_cast<int>(m_bus.callTimeout().count());
    m_bus.post(
        [summary, body, iconName, timeout, desktopEntry = m_desktopEntry](QDBusConnection& bus) {
            if (!bus.isConnected()) {
                return;
            }
            QDBusMessage call = QDBusMessage::createMethodCall(
                QStringLiteral("org.freedesktop.Notifications"),
                QStringLiteral("/org/freedesktop/Notifications"),
                QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
            QVariantMap hints;
            if (!desktopEntry.isEmpty()) {
                hints.insert(QStringLiteral("desktop-entry"), desktopEntry);
            }
            // The D-Bus signature follows from the C++ types, so order and types matter: 0u
            // (unsigned) replaces no earlier notification, and -1 leaves the expiry to the server.
            call << QStringLiteral("VordaClient") << 0u << iconName << summary << body
                 << QStringList() << hints << -1;
            (void)bus.call(call, QDBus::Block, timeout);
        });
}

} // namespace vorda::agent

namespace vorda::agent {

AgentBusService::AgentBusService(SessionBus& bus, std::function<void()> showPreferences)
    : m_showPreferences(std::move(showPreferences))
{
    // Calls reach this object on its own (the GUI) thread.
    bus.post([this](QDBusConnection& connection) {
        if (!connection.isConnected()) {
            return;
        }
        // Exported before the name is requested, so a caller that finds the name also finds the
        // object. Only slots marked Q_SCRIPTABLE can be called.
        connection.registerObject(QString::fromLatin1(kAgentBusPath), this,
                                  QDBusConnection::ExportScriptableSlots);
        connection.registerService(QString::fromLatin1(kAgentBusName));
    });
}

// Qt sends the empty reply once this slot returns, so a slow callback keeps the asking process
// waiting.
void AgentBusService::ShowPreferences()
{
    if (m_showPreferences) {
        m_showPreferences();
    }
}

bool askRunningAgentToShowPreferences(SessionBus& bus)
{
    // Shared with the worker, which may still write here after the caller has given up and
    // returned.
    struct Result
    {
        QSemaphore done;
        std::atomic<bool> answered{false};
    };
    auto result = std::make_shared<Result>();
    const int timeout = static_cast<int>(bus.callTimeout().count());
    bus.post([result, timeout](QDBusConnection& connection) {
        if (connection.isConnected()) {
            const QDBusMessage call = QDBusMessage::createMethodCall(
                QString::fromLatin1(kAgentBusName), QString::fromLatin1(kAgentBusPath),
                QString::fromLatin1(kAgentBusName), QStringLiteral("ShowPreferences"));
            // An error message, such as when nobody owns the name or the call times out, counts as
            // no answer.
            result->answered =
                connection.call(call, QDBus::Block, timeout).type() == QDBusMessage::ReplyMessage;
        }
        // Released without a connection too, so the caller need not sit out the full wait.
        result->done.release();
    });
    // Connecting may take a moment beyond the call itself; never wait without a bound.
    result->done.tryAcquire(1, timeout + 1000);
    return result->answered;
}

} // namespace vorda::agent
