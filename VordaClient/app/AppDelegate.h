#pragma once

#include "AgentOptions.h"
#include "CredentialPrompt.h"
#include "HeldJobRelease.h"
#include "LogSink.h"
#include "MainQueue.h"
#include "NotificationCenter.h"
#include "VDBackendListener.h"

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QUrl>

#include <functional>
#include <memory>

class QMenu;
class QWidget;

namespace vorda::agent {

class DesktopNotifier;

/// The agent shell: the tray icon with its menu, the preferences, and the one listener.
class AppDelegate : public QObject
{
    Q_OBJECT

public:
    /// Opens an address with the desktop; QDesktopServices::openUrl in the program.
    using UrlOpener = std::function<bool(const QUrl&)>;
    /// Makes the agent's preferences window; called at its first opening.
    using PreferencesWindowFactory = std::function<std::unique_ptr<QWidget>()>;

    AppDelegate(AgentOptions options, MainQueue& mainQueue, NotificationCenter& notifications,
                CredentialPromptFactory promptFactory, LogSink log, UrlOpener opener = {},
                QObject* parent = nullptr);
    ~AppDelegate() override;

    /// What the preferences item opens when no --preferences-pane is given.
    void setPreferencesWindowFactory(PreferencesWindowFactory factory);
    /// Where a desktop notification goes when there is no tray; none by default.
    void setDesktopNotifier(DesktopNotifier* notifier) { m_notifier = notifier; }
    /// How the listener checks a credential request of another peer than the user's own
    /// processes (ListenerSettings::checkForeignRequest); before
    /// applicationDidFinishLaunching.
    void setForeignRequestCheck(std::function<std::optional<std::string>(const std::string&)> check)
    {
        m_foreignRequestCheck = std::move(check);
    }
    /// The answer to Kerberos ticket requests (ListenerSettings::ticketRequests); set before
    /// applicationDidFinishLaunching.
    void setTicketRequests(std::function<std::string(const std::string&)> handler)
    {
        m_ticketRequests = std::move(handler);
    }

    /// Builds the menu, and puts the icon into the tray once the event loop runs (a tray
    /// host that comes later still gets it). Without a tray host the agent goes on without
    /// them, logs it once, and sends one desktop notification.
    void awakeFromNib();
    /// Creates the listener, binds the endpoint and starts the loop.
    BindResult applicationDidFinishLaunching();
    /// Opens --preferences-pane when given, else the agent's preferences window.
    void preferencesMenuItemClicked();

    QMenu* statusMenu() const { return m_statusMenu.get(); }
    /// Null until the event loop has run once after awakeFromNib.
    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    const QIcon& statusImage() const { return m_statusImage; }
    VDBackendListener* backend() const { return m_backend.get(); }
    /// The agent's preferences window while it is open; it is deleted when it closes, and
    /// what it took is given back.
    QWidget* preferencesWindow() const { return m_preferencesWindow.get(); }

    /// Gives the free pages of the heap back to the system: after start-up work and after a
    /// one-off window, what an idle agent keeps resident is what it still uses.
    static void giveBackFreeMemory();

    /// The agent's name as people read it ("Vorda printing"), translated.
    static QString readableName();
    /// The notification sent when there is no tray.
    static QString noTraySummary();
    static QString noTrayBody();

    /// Logs what the release of held jobs at start found, and tells the user once, by a
    /// desktop notification, which jobs it released.
    void reportReleasedJobs(const HeldJobReleaseReport& report);
    static QString releasedSummary();
    static QString releasedBody(const std::vector<ReleasedJob>& jobs);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void createStatusItem();
    void statusItemActivated(QSystemTrayIcon::ActivationReason reason);

    AgentOptions m_options;
    MainQueue& m_mainQueue;
    NotificationCenter& m_notifications;
    CredentialPromptFactory m_promptFactory;
    LogSink m_log;
    UrlOpener m_opener;
    PreferencesWindowFactory m_preferencesFactory;
    DesktopNotifier* m_notifier = nullptr;
    std::function<std::optional<std::string>(const std::string&)> m_foreignRequestCheck;
    std::function<std::string(const std::string&)> m_ticketRequests;

    std::unique_ptr<QMenu> m_statusMenu;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    QIcon m_statusImage;
    std::unique_ptr<QWidget> m_preferencesWindow;
    std::unique_ptr<VDBackendListener> m_backend;
};

} // namespace vorda::agent
