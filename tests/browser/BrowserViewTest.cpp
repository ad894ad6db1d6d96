// The browser's policies with a real web engine, a real window and a local HTTP server.

#include "AppDelegate.h"
#include "BrowserApplication.h"
#include "BrowserPage.h"
#include "BrowserWindow.h"
#include "TestHttpServer.h"

#include <QApplication>
#include <QDesktopServices>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace vorda::browser {

// Records what reaches the desktop's URL handlers.
class DesktopCatcher : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

namespace {

using test::Response;
using test::TestHttpServer;

constexpr int kWaitMs = 20000;

const QByteArray kStartPage = R"html(<!doctype html>
<html><head><title>Start page</title>
<style>
  body { margin: 0; font: 14px sans-serif; }
  a, button, input { display: block; box-sizing: border-box; width: 300px; height: 28px;
                     margin: 0 0 2px 0; }
</style></head><body>
<a id="same" href="/same">same window</a>
<a id="blank" href="/blank-target" target="_blank">new window</a>
<button id="open" onclick="window.open('/opened')">window.open</button>
<button id="openRedirect" onclick="window.open('/redirect')">window.open of a redirect</button>
<form method="post" action="/posted"><input name="q" value="v">
  <button id="submit" type="submit">post</button></form>
<a id="redirect" href="/redirect">redirect</a>
<a id="file" href="file:///etc/hostname">file link</a>
<a id="custom" href="vorda-custom:payload">custom scheme link</a>
<a id="blankFile" href="file:///etc/hostname" target="_blank">file link, new window</a>
<button id="openCustom" onclick="window.open('vorda-custom:payload')">window.open custom</button>
<button id="openJavascript" onclick="window.open('javascript:alert(1)')">window.open js</button>
<button id="openThenAssign" onclick="const w = window.open(); w.location.href = '/assigned'">
  window.open, then an address</button>
<a id="mailto" href="mailto:help@example.org">mail</a>
<a id="blankMailto" href="mailto:help@example.org?subject=new" target="_blank">mail, new window</a>
<a id="sentinel" href="/sentinel" target="_blank">sentinel</a>
</body></html>)html";

QByteArray titled(const QByteArray& title)
{
    return "<!doctype html><html><head><title>" + title + "</title></head><body>" + title +
           "</body></html>";
}

class BrowserViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server.route("/start", {200, "text/html; charset=utf-8", kStartPage, {}});
        for (const char* path :
             {"/same", "/posted", "/redirected", "/blank-target", "/opened", "/sentinel"}) {
            m_server.route(path,
                           {200, "text/html; charset=utf-8", titled(QByteArray(path + 1)), {}});
        }
        m_server.route("/redirect", {302, "text/html", {}, "/redirected"});

        // Whatever reaches the desktop's URL handlers without our opener is a fault.
        for (const char* scheme : {"http", "https", "mailto", "file", "vorda-custom"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_desktopCatcher, "open");
        }

        m_profile = createProfile();
        m_window = std::make_unique<BrowserWindow>(m_profile.get());
        m_delegate = std::make_unique<AppDelegate>([this](const QUrl& url) {
            m_opened.append(url);
            return true;
        });
        m_delegate->setWindow(m_window.get());
        m_delegate->setWebView(m_window->webView());
        QObject::connect(m_window->page(), &QWebEnginePage::loadFinished, &m_desktopCatcher,
                         [this](bool ok) {
                             if (ok) {
                                 m_loaded.append(m_window->webView()->url());
                             }
                         });
    }

    void TearDown() override
    {
        for (const char* scheme : {"http", "https", "mailto", "file", "vorda-custom"}) {
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
        EXPECT_TRUE(m_desktopCatcher.opened.isEmpty())
            << "the engine handed an address to the desktop: "
            << m_desktopCatcher.opened.value(0).toString().toStdString();
        m_delegate.reset();
        m_window.reset();
        m_profile.reset();
    }

    bool waitForLoaded(const QUrl& url)
    {
        return QTest::qWaitFor([&] { return m_loaded.contains(url); }, kWaitMs);
    }

    void openStartPage()
    {
        m_delegate->bringUpBrowserLinkWindow(m_server.url("/start").toString());
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        ASSERT_TRUE(waitForLoaded(m_server.url("/start")));
        m_loaded.clear();
    }

    QVariant runScript(const QString& script)
    {
        QVariant result;
        bool done = false;
        m_window->page()->runJavaScript(script, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        EXPECT_TRUE(QTest::qWaitFor([&] { return done; }, kWaitMs));
        return result;
    }

    // A real mouse click, so the page sees a user gesture as with a person at the window.
    void click(const QString& elementId)
    {
        const QVariantList centre =
            runScript(QStringLiteral("(() => { const r = document.getElementById('%1')"
                                     ".getBoundingClientRect();"
                                     " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
                          .arg(elementId))
                .toList();
        ASSERT_EQ(centre.size(), 2) << elementId.toStdString();
        QWidget* target = m_window->webView()->focusProxy();
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(centre[0].toInt(), centre[1].toInt()));
    }

    int pageRequests() const
    {
        return static_cast<int>(
            std::count_if(m_server.requests().begin(), m_server.requests().end(),
                          [](const test::SeenRequest& r) { return r.path != "/favicon.ico"; }));
    }

    int popupPages() const { return m_window->page()->findChildren<QWebEnginePage*>().size(); }

    int visibleWindows() const
    {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            n += w->isVisible() ? 1 : 0;
        }
        return n;
    }

    TestHttpServer m_server;
    DesktopCatcher m_desktopCatcher;
    std::unique_ptr<QWebEngineProfile> m_profile;
    std::unique_ptr<BrowserWindow> m_window;
    std::unique_ptr<AppDelegate> m_delegate;
    QList<QUrl> m_opened;
    QList<QUrl> m_loaded;
};

struct StayCase
{
    const char* name;
    const char* elementId;
    QString handedOver; ///< the address that must reach the default browser, or empty
};

// Navigations the window must not carry out: each either reaches the default browser once
// or nobody. A following click on a new-window link shows that the engine is done with it.
TEST_F(BrowserViewTest, WindowKeepsItsPageForEverythingElse)
{
    // A script's window that never navigates (javascript:) waits this long.
    m_delegate->setPopupLifetime(std::chrono::seconds(1));
    openStartPage();
    const StayCase cases[] = {
        {"a link with target=_blank goes to the default browser", "blank", "/blank-target"},
        {"a window.open call goes to the default browser", "open", "/opened"},
        {"a window.open of a redirect is handed over once, unfetched", "openRedirect", "/redirect"},
        {"a script's empty window sent to an address goes to the default browser", "openThenAssign",
         "/assigned"},
        {"a mail link goes to the default browser", "mailto", "mailto:help@example.org"},
        {"a mail link to a new window goes to the default browser", "blankMailto",
         "mailto:help@example.org?subject=new"},
        {"a file link is dropped", "file", {}},
        {"a custom scheme link is dropped", "custom", {}},
        {"a file link to a new window is dropped", "blankFile", {}},
        {"a window.open of a custom scheme is dropped", "openCustom", {}},
        {"a window.open of javascript is dropped", "openJavascript", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_opened.clear();
        m_loaded.clear();
        const int requestsBefore = pageRequests();
        click(QString::fromLatin1(c.elementId));
        click(QStringLiteral("sentinel"));
        ASSERT_TRUE(
            QTest::qWaitFor([&] { return m_opened.contains(m_server.url("/sentinel")); }, kWaitMs));

        QList<QUrl> expected;
        if (!c.handedOver.isEmpty()) {
            expected.append(c.handedOver.startsWith('/') ? m_server.url(c.handedOver)
                                                         : QUrl(c.handedOver));
        }
        expected.append(m_server.url("/sentinel"));
        EXPECT_EQ(m_opened, expected);
        EXPECT_EQ(m_window->webView()->url(), m_server.url("/start"));
        EXPECT_TRUE(m_loaded.isEmpty()) << m_loaded.value(0).toString().toStdString();
        EXPECT_EQ(pageRequests(), requestsBefore) << "the engine fetched something";
        EXPECT_EQ(visibleWindows(), 1);
        // The pages made for new windows do not pile up.
        EXPECT_TRUE(QTest::qWaitFor([&] { return popupPages() == 0; }, kWaitMs));
    }
}

struct LoadCase
{
    const char* name;
    const char* elementId;
    const char* loadedPath;
    const char* method;
    const char* requestPath;
    const char* body;
};

TEST_F(BrowserViewTest, WindowCarriesOutItsOwnNavigations)
{
    const LoadCase cases[] = {
        {"a same-window link loads in the window", "same", "/same", "GET", "/same", ""},
        {"a form post loads in the window", "submit", "/posted", "POST", "/posted", "q=v"},
        {"a redirect is followed in the window", "redirect", "/redirected", "GET", "/redirect", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        openStartPage();
        m_opened.clear();
        click(QString::fromLatin1(c.elementId));
        ASSERT_TRUE(waitForLoaded(m_server.url(QString::fromLatin1(c.loadedPath))));
        EXPECT_EQ(m_window->webView()->url(), m_server.url(QString::fromLatin1(c.loadedPath)));
        EXPECT_EQ(m_server.count(c.method, c.requestPath), 1);
        if (*c.body) {
            EXPECT_EQ(m_server.requests().last().body, QByteArray(c.body));
        }
        EXPECT_EQ(m_window->windowTitle(), QString::fromLatin1(c.loadedPath).mid(1));
        EXPECT_TRUE(m_opened.isEmpty());
    }
}

TEST_F(BrowserViewTest, StartsInFrontWithThePageTitle)
{
    openStartPage();
    EXPECT_TRUE(m_window->isVisible());
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_window->windowTitle() == "Start page"; }, kWaitMs));
    EXPECT_EQ(visibleWindows(), 1);
}

TEST_F(BrowserViewTest, WithoutAUsableAddressTheWindowShowsAnEmptyPage)
{
    const struct
    {
        const char* name;
        std::optional<QString> address;
    } cases[] = {
        {"no address", std::nullopt},
        {"an empty address", QString()},
        {"words that make no address", QStringLiteral("not an address")},
        {"a broken address", QStringLiteral("http://[::1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_loaded.clear();
        m_delegate->bringUpBrowserLinkWindow(c.address);
        ASSERT_TRUE(waitForLoaded(QUrl(QStringLiteral("about:blank"))));
        EXPECT_TRUE(m_window->isVisible());
        EXPECT_TRUE(m_opened.isEmpty());
    }
}

TEST_F(BrowserViewTest, ScriptWindowThatNeverNavigatesIsDeleted)
{
    m_delegate->setPopupLifetime(std::chrono::milliseconds(300));
    openStartPage();
    // Kept by the page's script; it never navigates anywhere.
    EXPECT_TRUE(
        runScript(QStringLiteral("window.kept = window.open(''); window.kept !== null")).toBool());
    EXPECT_TRUE(QTest::qWaitFor([&] { return popupPages() == 0; }, kWaitMs));
    EXPECT_TRUE(m_opened.isEmpty());
    EXPECT_EQ(m_window->webView()->url(), m_server.url("/start"));
}

TEST_F(BrowserViewTest, FailedHandOverStillDropsTheNavigation)
{
    m_delegate = std::make_unique<AppDelegate>([this](const QUrl& url) {
        m_opened.append(url);
        return false;
    });
    m_delegate->setWindow(m_window.get());
    m_delegate->setWebView(m_window->webView());
    openStartPage();
    click(QStringLiteral("blank"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_opened.isEmpty(); }, kWaitMs));
    EXPECT_EQ(m_opened, QList<QUrl>{m_server.url("/blank-target")});
    EXPECT_EQ(m_window->webView()->url(), m_server.url("/start"));
    EXPECT_EQ(m_server.count("GET", "/blank-target"), 0);
}

} // namespace
} // namespace vorda::browser

int main(int argc, char** argv)
{
    vorda::browser::disableSandboxWhenRoot();
    vorda::browser::registerMailScheme();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "BrowserViewTest.moc"
