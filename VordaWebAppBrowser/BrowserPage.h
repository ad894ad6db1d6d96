#pragma once

#include <QPointer>
#include <QWebEnginePage>

namespace vorda::browser {

class AppDelegate;

/// A web page whose navigation decisions and new-window requests go to its delegates.
/// Without a policy delegate it carries out every navigation; without a UI delegate it opens
/// no window. Whatever it is, it refuses every permission a page can ask for: camera,
/// microphone, screen sharing, location, notifications, pointer lock, full screen, protocol
/// handlers and file-system access.
class BrowserPage : public QWebEnginePage
{
    Q_OBJECT
public:
    BrowserPage(QWebEngineProfile* profile, QObject* parent);

    void setUIDelegate(AppDelegate* delegate);
    void setPolicyDelegate(AppDelegate* delegate);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;

private:
    void refusePermissionRequests();

    QPointer<AppDelegate> m_uiDelegate;
    QPointer<AppDelegate> m_policyDelegate;
};

} // namespace vorda::browser
