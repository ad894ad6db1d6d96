#include "BrowserPage.h"

#include "AppDelegate.h"
#include "BrowserLog.h"

#include <QMetaEnum>
#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineFullScreenRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>

namespace vorda::browser {

BrowserPage::BrowserPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{
    refusePermissionRequests();
    // Windows are decided from the request, which tells whether the user's click opened them;
    // createWindow is left to return no page, so every request comes here.
    connect(this, &QWebEnginePage::newWindowRequested, this,
            [this](QWebEngineNewWindowRequest& request) {
                if (m_uiDelegate) {
                    m_uiDelegate->decidePolicyForNewWindowAction(this, request);
                }
            });
}

void BrowserPage::setUIDelegate(AppDelegate* delegate)
{
    m_uiDelegate = delegate;
}

void BrowserPage::setPolicyDelegate(AppDelegate* delegate)
{
    m_policyDelegate = delegate;
}

bool BrowserPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    if (m_policyDelegate) {
        return m_policyDelegate->decidePolicyForNavigationAction(this, url, isMainFrame);
    }
    return QWebEnginePage::acceptNavigationRequest(url, type, isMainFrame);
}

void BrowserPage::refusePermissionRequests()
{
    // Each refused on the spot rather than left unanswered: an unanswered request is up to
    // the engine, and the page would wait for it.
    const auto refused = [](const char* what) {
        logLine(QStringLiteral("refused a page's request for %1").arg(QLatin1String(what)));
    };
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this, refused](const QUrl& origin, Feature feature) {
                setFeaturePermission(origin, feature, PermissionDeniedByUser);
                refused(QMetaEnum::fromType<Feature>().valueToKey(feature));
            });
    connect(this, &QWebEnginePage::fullScreenRequested, this,
            [refused](QWebEngineFullScreenRequest request) {
                if (request.toggleOn()) {
                    request.reject();
                    refused("full screen");
                } else {
                    request.accept();
                }
            });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [refused](QWebEngineRegisterProtocolHandlerRequest request) {
                request.reject();
                refused("a protocol handler");
            });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [refused](QWebEngineFileSystemAccessRequest request) {
                request.reject();
                refused("file-system access");
            });
}

} // namespace vorda::browser
