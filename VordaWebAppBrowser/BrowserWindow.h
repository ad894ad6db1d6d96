#pragma once

#include <QMainWindow>

class QWebEngineProfile;
class QWebEngineView;

namespace vorda::browser {

class BrowserPage;

/// The program's one window: a web view showing a BrowserPage, titled after the page.
class BrowserWindow : public QMainWindow
{
    Q_OBJECT
public:
    /// The page belongs to the view and is deleted with the window, so the profile must
    /// outlive the window.
    explicit BrowserWindow(QWebEngineProfile* profile, QWidget* parent = nullptr);

    QWebEngineView* webView() const { return m_webView; }
    BrowserPage* page() const { return m_page; }

private:
    QWebEngineView* m_webView;
    BrowserPage* m_page;
};

} // namespace vorda::browser
