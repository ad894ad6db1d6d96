/*
 * Builds the window around a web view and its page, and keeps the window title in step with the
 * page's title. The page is a child of the view and the view a child of the window, so closing
 * order needs no code here.
 */
#include "BrowserWindow.h"

#include "BrowserPage.h"
#include "VordaIcons.h"

#include <QAction>
#include <QKeySequence>
#include <QWebEngineView>

namespace vorda::browser {

namespace {

const QString kDefaultTitle = QStringLiteral("Vorda");

} // namespace

BrowserWindow::BrowserWindow(QWebEngineProfile* profile, QWidget* parent)
    : QMainWindow(parent), m_webView(new QWebEngineView(this)),
      m_page(new BrowserPage(profile, m_webView))
{
    setObjectName(QStringLiteral("browserWindow"));
    m_webView->setObjectName(QStringLiteral("webView"));
    m_webView->setPage(m_page);
    setCentralWidget(m_webView);
    setWindowTitle(kDefaultTitle);
    setWindowIcon(icons::applicationIcon());
    resize(1024, 768);

    // A page without a title falls back to the default one.
    connect(m_page, &QWebEnginePage::titleChanged, this, [this](const QString& title) {
        setWindowTitle(title.isEmpty() ? kDefaultTitle : title);
    });

    auto* closeAction = new QAction(tr("Close"), this);
    closeAction->setShortcut(QKeySequence::Close);
    connect(closeAction, &QAction::triggered, this, &QWidget::close);
    // The shortcut works only once the action belongs to a widget.
    addAction(closeAction);
}

} // namespace vorda::browser
