#pragma once

#include "AgentOptions.h"
#include "CredentialPrompt.h"
#include "LogSink.h"
#include "MainQueue.h"
#include "NotificationCenter.h"
#include "VDBackendListener.h"

#include <QIcon>
#include <QObject>
#include <QUrl>

#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace vorda::agent {

/// The agent shell: the tray icon with its menu, and the one listener.
class AppDelegate : public QObject
{
    Q_OBJECT

public:
    /// Opens an address with the desktop; QDesktopServices::openUrl in the program.
    using UrlOpener = std::function<bool(const QUrl&)>;

    AppDelegate(AgentOptions options, MainQueue& mainQueue, NotificationCenter& notifications,
                CredentialPromptFactory promptFactory, LogSink log, UrlOpener opener = {},
                QObject* parent = nullptr);
    ~AppDelegate() override;

    /// Puts the icon (16 x 16, from the resources) and its menu into the tray. Without a
    /// tray host the agent goes on without them, and says so once.
    void awakeFromNib();
    /// Creates the listener, binds the endpoint and starts the loop.
    BindResult applicationDidFinishLaunching();
    /// Opens the preference pane by its path.
    void preferencesMenuItemClicked();

    QMenu* statusMenu() const { return m_statusMenu.get(); }
    QSystemTrayIcon* statusItem() const { return m_statusItem.get(); }
    const QIcon& statusImage() const { return m_statusImage; }
    VDBackendListener* backend() const { return m_backend.get(); }

private:
    AgentOptions m_options;
    MainQueue& m_mainQueue;
    NotificationCenter& m_notifications;
    CredentialPromptFactory m_promptFactory;
    LogSink m_log;
    UrlOpener m_opener;

    std::unique_ptr<QMenu> m_statusMenu;
    std::unique_ptr<QSystemTrayIcon> m_statusItem;
    QIcon m_statusImage;
    std::unique_ptr<VDBackendListener> m_backend;
};

} // namespace vorda::agent
