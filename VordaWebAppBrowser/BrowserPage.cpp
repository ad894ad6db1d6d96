#include "BrowserPage.h"

#include "AppDelegate.h"

namespace vorda::browser {

BrowserPage::BrowserPage(QWebEngineProfile* profile, QObject* parent)
    : QWebEnginePage(profile, parent)
{}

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

QWebEnginePage* BrowserPage::createWindow(WebWindowType)
{
    return m_uiDelegate ? m_uiDelegate->createWebViewWithRequest(this) : nullptr;
}

} // namespace vorda::browser
