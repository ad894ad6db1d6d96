#include "AppDelegate.h"

#include "BrowserLog.h"
#include "BrowserPage.h"
#include "NavigationPolicy.h"

#include <QDesktopServices>
#include <QTimer>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineView>
#include <QWidget>

namespace vorda::browser {

UrlOpener desktopUrlOpener()
{
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

AppDelegate::AppDelegate(UrlOpener opener, QObject* parent)
    : QObject(parent), m_opener(std::move(opener))
{}

void AppDelegate::applicationDidFinishLaunching(const std::optional<QString>& urlSetting)
{
    bringUpBrowserLinkWindow(urlSetting);
}

void AppDelegate::bringUpBrowserLinkWindow(const std::optional<QString>& address)
{
    if (m_window) {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
    if (!m_webView) {
        return;
    }
    m_webView->load(addressFromSetting(address));
    if (auto* page = qobject_cast<BrowserPage*>(m_webView->page())) {
        page->setUIDelegate(this);
        page->setPolicyDelegate(this);
    }
}

bool AppDelegate::decidePolicyForNavigationAction(QWebEnginePage* asking, const QUrl& url,
                                                  bool isMainFrame)
{
    const bool mainView = m_webView && asking == m_webView->page();
    const auto decision = decideNavigation(
        mainView ? NavigationOrigin::MainView : NavigationOrigin::OtherView, url, isMainFrame);
    switch (decision) {
    case NavigationDecision::Load:
        return true;
    case NavigationDecision::OpenInDefaultBrowser:
        openInDefaultBrowser(*handOverAddress(url));
        break;
    case NavigationDecision::Drop:
        // A script's empty new window asks for about:blank; nothing worth a line.
        if (url != QUrl(QStringLiteral("about:blank"))) {
            // The scheme only: the rest of an address may carry a secret.
            logLine(QStringLiteral("not opening an address with scheme \"%1\"").arg(url.scheme()));
        }
        break;
    }
    if (!mainView && asking) {
        // Its one navigation is decided: the page made for a new window has done its work.
        asking->deleteLater();
    }
    return false;
}

void AppDelegate::decidePolicyForNewWindowAction(QWebEnginePage* asking,
                                                 QWebEngineNewWindowRequest& request)
{
    const QUrl url = request.requestedUrl();
    switch (decideNewWindow(url, request.isUserInitiated())) {
    case NewWindowDecision::OpenInDefaultBrowser:
        openInDefaultBrowser(*handOverAddress(url));
        break;
    case NewWindowDecision::HoldForAddress:
        if (auto* page = createWebViewWithRequest(asking)) {
            request.openIn(page);
        }
        break;
    case NewWindowDecision::Drop:
        logLine(request.isUserInitiated()
                    ? QStringLiteral("not opening a window for an address with scheme \"%1\"")
                          .arg(url.scheme())
                    : QStringLiteral("not opening a window the page opened by itself"));
        break;
    }
}

QWebEnginePage* AppDelegate::createWebViewWithRequest(QWebEnginePage* asking)
{
    if (!asking) {
        return nullptr;
    }
    auto* page = new BrowserPage(asking->profile(), asking);
    page->setUIDelegate(this);
    page->setPolicyDelegate(this);
    connect(page, &QWebEnginePage::windowCloseRequested, page, &QObject::deleteLater);
    // A failed load here is one the policy never saw (an unknown scheme the engine refused):
    // nothing more will come. A script's empty window loads fine and may still get an address.
    connect(page, &QWebEnginePage::loadFinished, page, [page](bool ok) {
        if (!ok) {
            page->deleteLater();
        }
    });
    QTimer::singleShot(m_popupLifetime, page, &QObject::deleteLater);
    return page;
}

void AppDelegate::openInDefaultBrowser(const QUrl& url)
{
    if (!m_opener || !m_opener(url)) {
        logLine(QStringLiteral("the default browser did not take an address with scheme \"%1\"")
                    .arg(url.scheme()));
    }
}

} // namespace vorda::browser
