#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWebEngineView>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>

class QWebEngineNewWindowRequest;
class QWebEnginePage;

namespace vorda::browser {

/// Opens an address in the user's default browser; false when that failed.
using UrlOpener = std::function<bool(const QUrl&)>;

/// QDesktopServices::openUrl.
UrlOpener desktopUrlOpener();

/// The browser program's application delegate: shows the address from the command line in
/// the one window and decides, for every web view, what happens to its navigations.
class AppDelegate : public QObject
{
    Q_OBJECT
public:
    explicit AppDelegate(UrlOpener opener = desktopUrlOpener(), QObject* parent = nullptr);

    /// Start-up: shows the address of the "url" setting (absent when the command line gave
    /// none; already read from standard input when it said "-").
    void applicationDidFinishLaunching(const std::optional<QString>& urlSetting);

    /// Always true: the program ends with its window.
    bool applicationShouldTerminateAfterLastWindowClosed() const { return true; }

    /// Brings the window to the front, starts loading the address (about:blank unless it is an
    /// http or https address with a host) and then makes this the view's delegate.
    void bringUpBrowserLinkWindow(const std::optional<QString>& address);

    /// Navigation policy: true when the asking page carries out the navigation. Navigations of
    /// the main view stay in it; those of any other view go to the default browser.
    bool decidePolicyForNavigationAction(QWebEnginePage* asking, const QUrl& url, bool isMainFrame);

    /// New-window policy, for a window that page content asks for (link target or script):
    /// only one the user's click opened reaches the default browser; nothing is fetched for it.
    void decidePolicyForNewWindowAction(QWebEnginePage* asking,
                                        QWebEngineNewWindowRequest& request);

    /// A page for a window that the user's click opened without an address. It shows nothing
    /// and belongs to the asking page; the address its opener then sets reaches the policy
    /// above as another view's, so it goes to the default browser and the window keeps its
    /// page. The page is deleted once it has asked, when its script closes it, or after the
    /// popup lifetime.
    QWebEnginePage* createWebViewWithRequest(QWebEnginePage* asking);

    QWidget* window() const { return m_window; }
    void setWindow(QWidget* window) { m_window = window; }
    QWebEngineView* webView() const { return m_webView; }
    void setWebView(QWebEngineView* webView) { m_webView = webView; }

    /// How long a page made for a new window may wait for its navigation.
    void setPopupLifetime(std::chrono::milliseconds lifetime) { m_popupLifetime = lifetime; }

private:
    void openInDefaultBrowser(const QUrl& url);

    UrlOpener m_opener;
    QPointer<QWidget> m_window;
    QPointer<QWebEngineView> m_webView;
    std::chrono::milliseconds m_popupLifetime{std::chrono::seconds(30)};
};

} // namespace vorda::browser
