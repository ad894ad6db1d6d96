#include "AppDelegate.h"

#include "SessionBus.h"
#include "VordaIcons.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QLocale>
#include <QMenu>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <malloc.h>

namespace vorda::agent {

AppDelegate::AppDelegate(AgentOptions options, MainQueue& mainQueue,
                         NotificationCenter& notifications, CredentialPromptFactory promptFactory,
                         LogSink log, UrlOpener opener, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_mainQueue(mainQueue),
      m_notifications(notifications), m_promptFactory(std::move(promptFactory)),
      m_log(std::move(log)), m_opener(std::move(opener))
{
    // An empty opener, the default argument, would throw when called, so it is replaced here and
    // preferencesMenuItemClicked can call it unchecked.
    if (!m_opener) {
        m_opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    }
}

// Defined here because destroying the unique_ptr members needs the full QMenu and QWidget types,
// which the header only forward-declares.
AppDelegate::~AppDelegate() = default;

void AppDelegate::setPreferencesWindowFactory(PreferencesWindowFactory factory)
{
    m_preferencesFactory = std::move(factory);
}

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

    // Qt picks the tray protocol when the icon is made; made inside the event loop, the
    // icon also follows an XEmbed tray that appears later.
    QTimer::singleShot(0, this, [this] { createStatusItem(); });
}

void AppDelegate::createStatusItem()
{
    // By name from the icon theme, so a host that takes names draws it at its own size.
    m_statusImage = icons::trayIcon(QApplication::palette());
    m_statusItem = std::make_unique<QSystemTrayIcon>(m_statusImage);
    m_statusItem->setObjectName("statusItem");
    m_statusItem->setToolTip(readableName());
    // The tray icon does not own its menu. m_statusMenu is declared before m_statusItem, so the
    // icon is destroyed first and does not outlive the menu it shows.
    m_statusItem->setContextMenu(m_statusMenu.get());
    connect(m_statusItem.get(), &QSystemTrayIcon::activated, this,
            &AppDelegate::statusItemActivated);
    m_statusItem->show();
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        m_log("No system tray: VordaClient runs without its icon and menu and still serves "
              "print jobs");
        // The notifier is optional and has to be set before the event loop first runs to be used
        // here.
        if (m_notifier) {
            m_notifier->notify(noTraySummary(), noTrayBody(),
                               QString::fromLatin1(icons::kApplicationIconName));
        }
    }
}

void AppDelegate::statusItemActivated(QSystemTrayIcon::ActivationReason reason)
{
    // A click on the icon opens the preferences; the menu is on the other button.
    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) {
        preferencesMenuItemClicked();
    }
}

QString AppDelegate::readableName()
{
    return tr("Vorda printing");
}

QString AppDelegate::noTraySummary()
{
    return tr("Printing works without the tray icon");
}

QString AppDelegate::noTrayBody()
{
    // The last sentence relies on a second start handing its request to the running agent over the
    // session bus.
    return tr("This desktop shows no tray icons, so the print agent runs without one. Your "
              "print jobs are released as usual. To open its preferences, start \"Vorda "
              "Client\" from the applications menu.");
}

QString AppDelegate::releasedSummary()
{
    return tr("Print jobs released");
}

QString AppDelegate::releasedBody(const std::vector<ReleasedJob>& jobs)
{
    QStringList names;
    for (const ReleasedJob& job : jobs) {
        // Desktops read markup and links in a body: the job's name is anybody's text.
        names << tr("\"%1\" (job %2 on %3)")
                     .arg(QString::fromStdString(job.name).toHtmlEscaped(), QString::number(job.id),
                          QString::fromStdString(job.printer).toHtmlEscaped());
    }
    return tr("These print jobs waited for Vorda to start and now go on: %1")
        .arg(names.join(QStringLiteral(", ")));
}

void AppDelegate::reportReleasedJobs(const HeldJobReleaseReport& report)
{
    for (const std::string& problem : report.problems) {
        m_log(problem);
    }
    for (const ReleasedJob& job : report.released) {
        m_log("Released print job " + std::to_string(job.id) + " on " + job.printer +
              ": it was held because no agent answered");
    }
    if (report.leftHeld > 0) {
        m_log(std::to_string(report.leftHeld) +
              " held print job(s) of this user are held for another reason and stay held");
    }
    // One notification names every released job, however many there are; problems and jobs left
    // held go to the log only.
    if (!report.released.empty() && m_notifier) {
        m_notifier->notify(releasedSummary(), releasedBody(report.released),
                           QString::fromLatin1(icons::kApplicationIconName));
    }
}

BindResult AppDelegate::applicationDidFinishLaunching()
{
    ListenerSettings settings;
    settings.socketDir = m_options.socketDir;
    settings.lockDir = m_options.lockDir;
    settings.extraUsers = m_options.extraUsers;
    settings.requestPace = m_options.requestPace;
    settings.browserPath = m_options.browserPath;
    settings.checkForeignRequest = m_foreignRequestCheck;
    settings.ticketRequests = m_ticketRequests;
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
    if (m_options.preferencePane) {
        m_opener(QUrl::fromLocalFile(QString::fromStdString(*m_options.preferencePane)));
        return;
    }
    // The factory runs only while no window exists, so a second click brings the open one to the
    // front. No factory, or one that returns null, ends in the quiet return below.
    if (!m_preferencesWindow && m_preferencesFactory) {
        m_preferencesWindow = m_preferencesFactory();
        if (m_preferencesWindow) {
            m_preferencesWindow->installEventFilter(this);
        }
    }
    if (!m_preferencesWindow) {
        return;
    }
    m_preferencesWindow->show();
    m_preferencesWindow->raise();
    m_preferencesWindow->activateWindow();
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    // Closed (not minimised): the window goes, and a later opening builds a fresh one. Most
    // sessions open it seldom, if ever; the agent stays for the whole session.
    if (watched == m_preferencesWindow.get() && event->type() == QEvent::Hide &&
        !event->spontaneous()) {
        // Ownership leaves the member first, so an opening before the deletion already gets a new
        // window. The window is still handling its own hide event, so deleting it must wait for
        // the event loop.
        QWidget* window = m_preferencesWindow.release();
        connect(window, &QObject::destroyed, this, [] { giveBackFreeMemory(); });
        window->deleteLater();
    }
    return QObject::eventFilter(watched, event);
}

void AppDelegate::giveBackFreeMemory()
{
    malloc_trim(0);
}

} // namespace vorda::agent
