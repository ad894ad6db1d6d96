#include "AppDelegate.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

namespace vorda::agent {

AppDelegate::AppDelegate(AgentOptions options, MainQueue& mainQueue,
                         NotificationCenter& notifications, CredentialPromptFactory promptFactory,
                         LogSink log, UrlOpener opener, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_mainQueue(mainQueue),
      m_notifications(notifications), m_promptFactory(std::move(promptFactory)),
      m_log(std::move(log)), m_opener(std::move(opener))
{
    if (!m_opener) {
        m_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    }
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::awakeFromNib()
{
    m_statusMenu = std::make_unique<QMenu>();
    m_statusMenu->setObjectName("statusMenu");
    QAction* preferences = m_statusMenu->addAction(tr("Preferences…"));
    preferences->setObjectName("preferencesAction");
    connect(preferences, &QAction::triggered, this, [this] { preferencesMenuItemClicked(); });
    m_statusMenu->addSeparator();
    QAction* quit = m_statusMenu->addAction(tr("Quit"));
    quit->setObjectName("quitAction");
    connect(quit, &QAction::triggered, qApp, &QCoreApplication::quit);

    // The tray shows the icon at 16 x 16 whatever the size stored in the resource.
    m_statusImage = QIcon(QPixmap(":/icons/vdclient.png")
                              .scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    m_statusItem = std::make_unique<QSystemTrayIcon>(m_statusImage);
    m_statusItem->setObjectName("statusItem");
    m_statusItem->setToolTip("VordaClient");
    m_statusItem->setContextMenu(m_statusMenu.get());
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        m_log("No system tray: VordaClient runs without its icon and menu");
    }
    m_statusItem->show();
}

BindResult AppDelegate::applicationDidFinishLaunching()
{
    ListenerSettings settings;
    settings.socketDir = m_options.socketDir;
    settings.lockDir = m_options.lockDir;
    settings.extraUsers = m_options.extraUsers;
    settings.requestPace = m_options.requestPace;
    settings.browserPath = m_options.browserPath;
    // Read here, on the main thread: the loop thread asks for it, and the system locale of a
    // Linux process comes from its environment at start, so it does not change afterwards.
    settings.localeIdentifier = [identifier = QLocale::system().name().toStdString()] {
        return identifier;
    };
    m_backend = std::make_unique<VDBackendListener>(std::move(settings), m_mainQueue,
                                                    m_notifications, m_promptFactory, m_log);
    BindResult result = m_backend->bind();
    if (result.ok()) {
        m_backend->run();
    }
    return result;
}

void AppDelegate::preferencesMenuItemClicked()
{
    m_opener(QUrl::fromLocalFile(QString::fromStdString(m_options.preferencePane)));
}

} // namespace vorda::agent
