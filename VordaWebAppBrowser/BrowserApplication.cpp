#include "BrowserApplication.h"

#include "AppDelegate.h"
#include "BrowserLog.h"
#include "BrowserPage.h"
#include "BrowserWindow.h"
#include "CommandLine.h"
#include "NavigationPolicy.h"
#include "StandardInput.h"

#include <QApplication>
#include <QWebEngineDownloadRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <unistd.h>
#include <vector>

namespace vorda::browser {

namespace {

// With VORDA_BROWSER_REPORT_LOAD=1 every finished load of the window is reported on standard
// output, for measurements and tests.
void reportLoadsWhenAsked(BrowserPage* page)
{
    if (qEnvironmentVariable("VORDA_BROWSER_REPORT_LOAD") != QLatin1String("1")) {
        return;
    }
    QObject::connect(page, &QWebEnginePage::loadFinished, page, [page](bool ok) {
        std::printf("VordaWebAppBrowser: loadFinished %s %s\n", ok ? "ok" : "failed",
                    qUtf8Printable(page->url().toString()));
        std::fflush(stdout);
    });
}

const QByteArray kMailScheme = QByteArrayLiteral("mailto");

// The navigation policy hands mail addresses over before anything is fetched; whatever still
// asks the engine for one (an image, a frame) gets nothing.
class RefusingSchemeHandler : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override
    {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
    }
};

} // namespace

void registerMailScheme()
{
    QWebEngineUrlScheme scheme(kMailScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    QWebEngineUrlScheme::registerScheme(scheme);
}

std::unique_ptr<QWebEngineProfile> createProfile()
{
    auto profile = std::make_unique<QWebEngineProfile>();
    profile->installUrlSchemeHandler(kMailScheme, new RefusingSchemeHandler(profile.get()));
    QWebEngineSettings* settings = profile->settings();
    // The engine would pass unknown schemes to the desktop's URL handlers by itself.
    settings->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    // Set explicitly, whatever the engine's defaults: a page never reaches the user's files
    // or clipboard, and a file dropped on the window is not opened.
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    settings->setAttribute(QWebEngineSettings::AllowWindowActivationFromJavaScript, false);
    // Nothing a page sends is saved.
    QObject::connect(profile.get(), &QWebEngineProfile::downloadRequested, profile.get(),
                     [](QWebEngineDownloadRequest* download) {
                         download->cancel();
                         logLine(QStringLiteral("refused a download"));
                     });
    return profile;
}

void disableSandboxWhenRoot()
{
    if (geteuid() == 0) {
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
        logLine(QStringLiteral("running as root, web engine sandbox disabled"));
    }
}

int runBrowserApplication(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i) {
        arguments << QString::fromLocal8Bit(argv[i]);
    }
    // Answered before Qt starts, so they work without a display.
    switch (startRequest(arguments)) {
    case StartRequest::PrintHelp:
        std::fputs(browserUsage().c_str(), stdout);
        return 0;
    case StartRequest::PrintVersion:
        std::printf("VordaWebAppBrowser %s\n", VORDA_VERSION);
        return 0;
    case StartRequest::ShowWindow:
        break;
    }
    disableSandboxWhenRoot();
    registerMailScheme();

    // "-url -": the address comes on standard input, out of sight of other local users. Read
    // before any window exists, and bounded, so a writer that never writes cannot hold it.
    std::optional<QString> address = urlSetting(arguments);
    if (address == kUrlFromStandardInput) {
        address = readLine(STDIN_FILENO, kMaxAddressLineBytes, kAddressLineTimeout);
        if (!address) {
            logLine(QStringLiteral("no address on standard input"));
        }
    }

    // The address comes from outside: it must not reach Qt's or the engine's option parsing,
    // where a text like "-stylesheet=/some/file" would be taken as an option.
    const std::vector<int> urlPositions = urlSettingPositions(arguments);
    std::vector<char*> engineArgv;
    for (int i = 0; i < argc; ++i) {
        if (std::find(urlPositions.begin(), urlPositions.end(), i) == urlPositions.end()) {
            engineArgv.push_back(argv[i]);
        }
    }
    int engineArgc = static_cast<int>(engineArgv.size());
    engineArgv.push_back(nullptr);

    QApplication app(engineArgc, engineArgv.data());
    QApplication::setApplicationName(QStringLiteral("VordaWebAppBrowser"));
    QApplication::setApplicationVersion(QStringLiteral(VORDA_VERSION));
    // Wayland compositors find the window's icon and name through the desktop file.
    QGuiApplication::setDesktopFileName(QStringLiteral(VORDA_BROWSER_DESKTOP_ID));

    auto profile = createProfile();

    int status = 0;
    {
        BrowserWindow window(profile.get());
        reportLoadsWhenAsked(window.page());
        AppDelegate delegate;
        delegate.setWindow(&window);
        delegate.setWebView(window.webView());
        QApplication::setQuitOnLastWindowClosed(
            delegate.applicationShouldTerminateAfterLastWindowClosed());
        delegate.applicationDidFinishLaunching(address);
        status = QApplication::exec();
    } // the window and its pages go before their profile
    profile.reset();
    return status;
}

} // namespace vorda::browser
