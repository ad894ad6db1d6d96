#include "WaitingRequestNotice.h"

#include "VordaIcons.h"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QVariantMap>

#include <optional>

namespace vorda::agent {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
const QString kDefaultAction = QStringLiteral("default");

/// GNOME Shell's server sends a click on a notification with a default action to the program
/// only, with no activation token, so the program cannot take the focus; without one, the
/// shell itself brings the sending program's window forward.
/// Empty when the server did not answer (it may come later).
std::optional<bool> isGnomeShell(QDBusConnection& bus, int timeout)
{
    const QDBusMessage reply =
        bus.call(QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                QStringLiteral("GetServerInformation")),
                 QDBus::Block, timeout);
    if (reply.type() == QDBusMessage::ReplyMessage) {
        return !reply.arguments().isEmpty() &&
               reply.arguments().constFirst().toString() == QLatin1String("gnome-shell");
    }
    // A server that lacks the method is not GNOME Shell's.
    if (reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
        return false;
    }
    return std::nullopt;
}

} // namespace

/// Used on the SessionBus worker only, but for the main-thread context it delivers to.
struct WaitingRequestNotice::State
{
    QPointer<QObject> mainContext;
    std::unique_ptr<NotificationSignals> signalReceiver;
    /// The notification that is up, as the server numbered it.
    std::optional<uint> id;
    QString activationToken;
    Activate onActivate;
    /// Asked once: whether the server is GNOME Shell.
    std::optional<bool> serverIsGnomeShell;
};

WaitingRequestNotice::WaitingRequestNotice(SessionBus& bus, QString desktopEntry)
    : m_bus(bus), m_desktopEntry(std::move(desktopEntry)),
      m_mainContext(std::make_unique<QObject>()), m_state(std::make_shared<State>())
{
    m_state->mainContext = m_mainContext.get();
}

WaitingRequestNotice::~WaitingRequestNotice()
{
    // The receiver belongs to the worker's thread and goes there; a notification still up
    // stays with the server, which may outlive the agent.
    m_bus.post([state = m_state](QDBusConnection&) {
        // The queued work holds its own reference to State, which therefore outlives the notice
        // until this has run.
        state->signalReceiver.reset();
        state->onActivate = {};
    });
}

QString WaitingRequestNotice::summaryFor(const QString& jobId)
{
    // "42" gives "Print job 42 is waiting for your login"; an empty id gives the text without a
    // number.
    return jobId.isEmpty() ? QCoreApplication::translate("WaitingRequestNotice",
                                                         "A print job is waiting for your login")
                           : QCoreApplication::translate("WaitingRequestNotice",
                                                         "Print job %1 is waiting for your login")
                                 .arg(jobId);
}

QString WaitingRequestNotice::body()
{
    return QCoreApplication::translate("WaitingRequestNotice",
                                       "Click here to open the window where you log in to print.");
}

void WaitingRequestNotice::show(const QString& jobId, Activate onActivate)
{
    const int timeout = static_cast<int>(m_bus.callTimeout().count());
    const QString actionLabel = QCoreApplication::translate("WaitingRequestNotice", "Log in");
    m_bus.post([state = m_state, summary = summaryFor(jobId), body = body(), actionLabel,
                desktopEntry = m_desktopEntry, onActivate = std::move(onActivate),
                timeout](QDBusConnection& bus) mutable {
        if (!bus.isConnected() || state->id) {
            return;
        }
        if (!state->signalReceiver) {
            // Subscribed before the first notification, so no signal about it is missed.
            state->signalReceiver = std::make_unique<NotificationSignals>(state);
            NotificationSignals* receiver = state->signalReceiver.get();
            bus.connect(kService, kPath, kInterface, QStringLiteral("ActivationToken"), receiver,
                        SLOT(activationToken(uint, QString)));
            bus.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), receiver,
                        SLOT(actionInvoked(uint, QString)));
            bus.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), receiver,
                        SLOT(notificationClosed(uint, uint)));
        }
        if (!state->serverIsGnomeShell) {
            state->serverIsGnomeShell = isGnomeShell(bus, timeout);
        }
        const QStringList actions = state->serverIsGnomeShell.value_or(false)
                                        ? QStringList()
                                        : QStringList{kDefaultAction, actionLabel};
        QDBusMessage call =
            QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Notify"));
        QVariantMap hints;
        hints.insert(QStringLiteral("desktop-entry"), desktopEntry);
        hints.insert(QStringLiteral("urgency"), QVariant::fromValue<uchar>(1));
        call << QStringLiteral("VordaClient") << 0u
             << QString::fromLatin1(icons::kApplicationIconName) << summary << body << actions
             << hints << 0;
        const QDBusMessage reply = bus.call(call, QDBus::Block, timeout);
        if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
            state->id = reply.arguments().constFirst().toUInt();
            state->activationToken.clear();
            state->onActivate = std::move(onActivate);
        }
    });
}

void WaitingRequestNotice::withdraw()
{
    const int timeout = static_cast<int>(m_bus.callTimeout().count());
    m_bus.post([state = m_state, timeout](QDBusConnection& bus) {
        if (!state->id) {
            return;
        }
        // State is cleared before the call, so the closing signal that follows finds no matching
        // id. Posts run in order, so a withdraw right after show still sees the id that Notify
        // returned.
        const uint id = *state->id;
        state->id.reset();
        state->activationToken.clear();
        state->onActivate = {};
        if (bus.isConnected()) {
            QDBusMessage call = QDBusMessage::createMethodCall(kService, kPath, kInterface,
                                                               QStringLiteral("CloseNotification"));
            call << id;
            (void)bus.call(call, QDBus::Block, timeout);
        }
    });
}

void NotificationSignals::activationToken(uint id, const QString& token)
{
    const auto state = m_state.lock();
    // An empty id equals no number, so a signal that comes late, after withdraw, changes nothing.
    if (state && state->id == id) {
        state->activationToken = token;
    }
}

void NotificationSignals::actionInvoked(uint id, const QString& actionKey)
{
    const auto state = m_state.lock();
    // Past this check the callback is copied but the token is taken out, so a second click would
    // run the callback again with an empty token unless the server sent a new one.
    if (!state || state->id != id || actionKey != kDefaultAction || !state->onActivate) {
        return;
    }
    // The token is for one activation.
    QMetaObject::invokeMethod(
        state->mainContext.data(),
        [onActivate = state->onActivate, token = std::exchange(state->activationToken, {})] {
            onActivate(token);
        },
        Qt::QueuedConnection);
}

void NotificationSignals::notificationClosed(uint id, uint /*reason*/)
{
    const auto state = m_state.lock();
    if (state && state->id == id) {
        // Whatever the reason for closing, the next show can now put up a new notification.
        state->id.reset();
        state->activationToken.clear();
        state->onActivate = {};
    }
}

} // namespace vorda::agent
