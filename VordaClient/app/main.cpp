#include "AgentOptions.h"
#include "AppDelegate.h"
#include "CredentialWindowController.h"
#include "EndSignals.h"
#include "HeldJobRelease.h"
#include "InstanceLock.h"
#include "KerberosTicketService.h"
#include "ModulePasswordStore.h"
#include "ModuleTicketSource.h"
#include "NotificationCenter.h"
#include "PeerPolicy.h"
#include "PreferencesWindow.h"
#include "QtMainQueue.h"
#include "SessionBus.h"
#include "SessionBusWatch.h"
#include "Translations.h"
#include "VordaIcons.h"
#include "WaitingRequestNotice.h"

#include "vorda/BackendConfiguration.h"
#include "vorda/SystemLog.h"
#include "vorda/Wipe.h"

#include <QApplication>
#include <QPointer>
#include <QSessionManager>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

using namespace vorda::agent;

namespace {

/// How long the release of held jobs at start may take, CUPS's answers included.
constexpr std::chrono::seconds kHeldJobReleaseBound{30};
/// How long a look at the local CUPS may keep a credential request of another peer waiting.
constexpr std::chrono::seconds kForeignRequestCheckBound{10};
/// How long the local CUPS may take to say which job a ticket is for.
constexpr int kTicketJobCheckMilliseconds = 10000;

int exitCodeOf(BindStatus status)
{
    switch (status) {
    case BindStatus::Bound:
        return kExitOk;
    case BindStatus::SecondAgent:
        return kExitSecondAgent;
    case BindStatus::PathOccupied:
        return kExitPathOccupied;
    default:
        return kExitBindFailed;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Before any thread exists (Qt's, libzmq's, GLib's): every thread inherits the blocked
    // end signals, and only the main loop reads them.
    blockEndSignals();

    // The command line is read before Qt starts, so --help works without a display.
    const AgentOptionsResult parsed =
        parseAgentOptions(std::vector<std::string>(argv + 1, argv + argc), VORDA_BROWSER_PATH);
    if (parsed.error) {
        std::fprintf(stderr, "VordaClient: %s\n%s", parsed.error->c_str(),
                     agentUsage("VordaClient").c_str());
        return kExitUsage;
    }
    if (parsed.options.help) {
        std::fputs(agentUsage("VordaClient").c_str(), stdout);
        return kExitOk;
    }
    if (parsed.options.version) {
        std::fputs("VordaClient " VORDA_VERSION "\n", stdout);
        return kExitOk;
    }
    AgentOptions options = parsed.options;
    // Never /tmp: a folder others can write lets them hold or replace the lock.
    options.lockDir = runtimeDirFor(std::getenv("XDG_RUNTIME_DIR"), getuid());

    const auto systemLog = vorda::SystemLog::standard();
    const LogSink log = [systemLog](const std::string& line) { systemLog->write(line); };

    QApplication app(argc, argv);
    QApplication::setApplicationVersion(VORDA_VERSION);
    // Wayland compositors find the window's icon and name through the desktop file.
    QGuiApplication::setDesktopFileName(QStringLiteral(VORDA_AGENT_DESKTOP_ID));
    // The credential window comes and goes; the agent stays.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(vorda::icons::applicationIcon());
    const vorda::i18n::Translations translations;
    // The name people meet: the tray item's title and the program on the accessibility bus.
    QApplication::setApplicationName(AppDelegate::readableName());
    // Autostart starts the agent; a restored session must not start a second one.
    const auto neverRestart = [](QSessionManager& manager) {
        manager.setRestartHint(QSessionManager::RestartNever);
    };
    QObject::connect(&app, &QGuiApplication::commitDataRequest, neverRestart);
    QObject::connect(&app, &QGuiApplication::saveStateRequest, neverRestart);
    // A signal and the end of the session bus end the agent the way the Quit item does.
    const auto quit = [] { QCoreApplication::quit(); };
    EndSignalWatcher endSignals(log, quit);

    QtMainQueue mainQueue;
    NotificationCenter notifications;
    SessionBus desktopBus;
    SessionBusWatch sessionBusWatch(desktopBus, log, quit);
    DesktopNotifier notifier(desktopBus, QStringLiteral(VORDA_AGENT_DESKTOP_ID));
    // Before the delegate: a window that goes with the listener still withdraws its notice.
    WaitingRequestNotice waitingNotice(desktopBus, QStringLiteral(VORDA_AGENT_DESKTOP_ID));
    // The credential window the listener drives.
    ModulePasswordStore passwordStore(VORDA_KEYCHAIN_MODULE_PATH, log);
    CredentialPromptFactory promptFactory = [&]() -> std::unique_ptr<CredentialPrompt> {
        auto controller =
            std::make_unique<CredentialWindowController>(notifications, passwordStore);
        CredentialWindowController* window = controller.get();
        controller->setUnnoticedHandler([&waitingNotice, window](const QString& jobId) {
            // The window goes with its controller: the guard tells whether both are still there.
            waitingNotice.show(
                jobId, [guard = QPointer<QWidget>(window->window()), window](const QString& token) {
                    if (guard) {
                        window->bringToFront(token);
                    }
                });
        });
        controller->setHiddenHandler([&waitingNotice] { waitingNotice.withdraw(); });
        return controller;
    };

    // Kerberos tickets for the backend: the module loads at the first request.
    ModuleTicketSource ticketSource(VORDA_KERBEROS_MODULE_PATH, log);
    KerberosTicketService tickets(
        loginNameOfRealUid().value_or(""),
        [] {
            // Read afresh for each request: the administrator may change it at any time.
            vorda::BackendConfiguration configuration;
            configuration.load();
            return TicketPolicy{configuration.isAuthMethodKerberos(),
                                configuration.kerberosServiceName()};
        },
        [&ticketSource](const std::string& jobId, const std::string& login) {
            return ticketSource.activeJob(jobId, login, kTicketJobCheckMilliseconds);
        },
        ticketSource);

    AppDelegate delegate(options, mainQueue, notifications, promptFactory, log);
    delegate.setTicketRequests([&tickets, &log](const std::string& request) {
        KerberosTicketService::Answer answer = tickets.answer(request);
        log(answer.logLine);
        return std::move(answer.reply);
    });
    delegate.setDesktopNotifier(&notifier);
    if (const auto login = loginNameOfRealUid()) {
        delegate.setForeignRequestCheck([user = *login](const std::string& jobId) {
            return foreignRequestRefusalInProgram(VORDA_RELEASE_PROGRAM_PATH, user, jobId,
                                                  ReleaseClock::now() + kForeignRequestCheckBound);
        });
    }
    delegate.setPreferencesWindowFactory([&]() -> std::unique_ptr<QWidget> {
        PreferencesInfo info;
        info.endpoint = delegate.backend() ? delegate.backend()->endpoint() : std::string();
        info.allowedUsers = options.extraUsers;
        info.version = VORDA_VERSION;
        return std::make_unique<PreferencesWindow>(std::move(info), passwordStore);
    });
    delegate.awakeFromNib();
    const BindResult result = delegate.applicationDidFinishLaunching();
    if (!result.ok()) {
        log("VordaClient cannot serve its endpoint: " + result.message);
        // Started again from the applications menu: the running agent shows its preferences.
        if (result.status == BindStatus::SecondAgent &&
            askRunningAgentToShowPreferences(desktopBus)) {
            log("VordaClient: asked the running agent to show its preferences");
        }
        return exitCodeOf(result.status);
    }
    AgentBusService busService(desktopBus, [&] { delegate.preferencesMenuItemClicked(); });
    // Jobs held while no agent answered go on now that one does.
    HeldJobReleaseTask heldJobs(mainQueue);
    if (const auto login = loginNameOfRealUid()) {
        heldJobs.start(
            *login, kHeldJobReleaseBound,
            [&](const HeldJobReleaseReport& report) {
                delegate.reportReleasedJobs(report);
                AppDelegate::giveBackFreeMemory();
            },
            [](const std::string& user, ReleaseClock::time_point deadline) {
                return releaseInProgram(VORDA_RELEASE_PROGRAM_PATH, user, deadline);
            });
    }
    // Once the start-up work queued so far (the tray icon) is done.
    QTimer::singleShot(0, &app, [] { AppDelegate::giveBackFreeMemory(); });
    return app.exec();
}
