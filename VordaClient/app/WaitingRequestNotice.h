#pragma once

#include "SessionBus.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>

namespace vorda::agent {

/// The desktop notification that tells the user a print job waits for their login when the
/// credential window did not get the focus (Desktop Notifications over the session bus).
/// At most one is up at a time. Its default action brings the window forward with the
/// activation token the notification server hands over (`ActivationToken`, Desktop
/// Notifications 1.2), which a Wayland compositor needs before it gives a window of a
/// background program the focus. GNOME Shell hands over no token, and brings the sender's
/// window forward itself only for a notification without a default action: there the
/// notice has no actions. Every call runs on the SessionBus worker with its bound;
/// the operations return at once. Main thread only.
class WaitingRequestNotice
{
public:
    /// Runs on the main thread when the user invokes the notification, with the token the
    /// server handed over (empty when it gave none).
    using Activate = std::function<void(const QString& activationToken)>;

    /// `desktopEntry` names the program's desktop file for the notification server.
    WaitingRequestNotice(SessionBus& bus, QString desktopEntry);
    ~WaitingRequestNotice();
    WaitingRequestNotice(const WaitingRequestNotice&) = delete;
    WaitingRequestNotice& operator=(const WaitingRequestNotice&) = delete;

    /// Posts the notification for the job unless one is up already.
    void show(const QString& jobId, Activate onActivate);
    /// Withdraws the notification (CloseNotification) when one is up.
    void withdraw();

    static QString summaryFor(const QString& jobId);
    static QString body();

    struct State;

private:
    SessionBus& m_bus;
    QString m_desktopEntry;
    /// Lives on the main thread; activations are delivered through it.
    std::unique_ptr<QObject> m_mainContext;
    std::shared_ptr<State> m_state;
};

/// Receives the notification server's signals on the SessionBus worker.
class NotificationSignals : public QObject
{
    Q_OBJECT

public:
    explicit NotificationSignals(std::weak_ptr<WaitingRequestNotice::State> state)
        : m_state(std::move(state))
    {}

public slots:
    void activationToken(uint id, const QString& token);
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    std::weak_ptr<WaitingRequestNotice::State> m_state;
};

} // namespace vorda::agent
