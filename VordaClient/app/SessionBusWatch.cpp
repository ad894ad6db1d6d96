#include "SessionBusWatch.h"

#include "SessionBus.h"

#include <QDBusError>

namespace vorda::agent {

SessionBusWatch::SessionBusWatch(SessionBus& bus, LogSink log, std::function<void()> quit)
    // Whoever lets go last, the watch or the bus thread, has it deleted on the main thread.
    : m_receiver(new SessionBusWatchReceiver(std::move(log), std::move(quit)),
                 [](SessionBusWatchReceiver* receiver) { receiver->deleteLater(); })
{
    // Hooked on the bus thread; the signal reaches the receiver on the main thread.
    bus.post([receiver = m_receiver](QDBusConnection& connection) {
        // Called by name: a queued functor holding the receiver, dropped undelivered when the
        // application ends first, would delete it from inside Qt's clean-up of posted events.
        if (!connection.isConnected()) {
            QMetaObject::invokeMethod(receiver.get(), "noBus", Qt::QueuedConnection,
                                      Q_ARG(QString, connection.lastError().message()));
            return;
        }
        connection.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                           QStringLiteral("org.freedesktop.DBus.Local"),
                           QStringLiteral("Disconnected"), receiver.get(), SLOT(busClosed()));
        // Gone before the hook was in place: the signal was missed.
        if (!connection.isConnected()) {
            QMetaObject::invokeMethod(receiver.get(), "busClosed", Qt::QueuedConnection);
        }
    });
}

SessionBusWatch::~SessionBusWatch()
{
    m_receiver->active = false;
}

void SessionBusWatchReceiver::noBus(const QString& why)
{
    if (active) {
        m_log("No session bus to watch: " + why.toStdString());
    }
}

void SessionBusWatchReceiver::busClosed()
{
    if (!active) {
        return;
    }
    active = false; // once
    m_log("The session bus closed: VordaClient quits");
    m_quit();
}

} // namespace vorda::agent
