// The browser's policies with a real web engine, a real window and a local HTTP server.

#include "AppDelegate.h"
#include "BrowserApplication.h"
#include "BrowserPage.h"
#include "BrowserWindow.h"
#include "TestHttpServer.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>
#include <QWebEngineDownloadRequest>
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
    // Stays empty in a good run; TearDown() reports the first entry otherwise.
    QList<QUrl> opened;
public slots:
    // QDesktopServices calls this by its name, given as the string "open", so it must remain a
    // slot that takes one QUrl.
    void open(const QUrl& url) { opened.append(url); }
};

namespace {

using test::Response;
using test::TestHttpServer;

// An upper limit, not a delay: qWaitFor() returns as soon as its condition holds, so only a
// failing test takes this long.
constexpr int kWaitMs = 60000;

// The ids are what the case tables and click() refer to. Links, buttons and inputs are blocks of
// 300 by 28 pixels with a gap of 2, so a click at the centre of one cannot hit its neighbour.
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
<button id="openThenAssign"
  onclick="const w = window.open('about:blank'); w.location.href = '/assigned'">
  window.open, then an address</button>
<button id="openEmpty" onclick="window.open()">window.open without an address</button>
<button id="openKept" onclick="window.kept = window.open('about:blank')">window.open kept</button>
<button id="topData" onclick="location.href = 'data:text/html,<title>posing</title>'">
  data page</button>
<button id="topBlob" onclick="location.href = window.URL.createObjectURL(
  new Blob(['<title>posing</title>'], {type: 'text/html'}))">blob page</button>
<a id="download" href="/download.bin">download</a>
<a id="mailto" href="mailto:help@example.org">mail</a>
<a id="mailtoAttach" href="mailto:help@example.org?subject=s&amp;attach=/etc/passwd&amp;attachment=/etc/shadow">
  mail with an attachment</a>
<a id="blankMailto" href="mailto:help@example.org?subject=new" target="_blank">mail, new window</a>
<a id="sentinel" href="/sentinel" target="_blank">sentinel</a>
</body></html>)html";

// Title and body carry the same text, so a window title tells which page was loaded.
QByteArray titled(const QByteArray& title)
{
    return "<!doctype html><html><head><title>" + title + "</title></head><body>" + title +
           "</body></html>";
}

// Runs the program's window, profile and delegate against a local server and notes where each
// address ends up. A click on the page leads to a load in the window (m_loaded), a call of the
// delegate's opener (m_opened), a download (m_downloads) or nothing. Tests drive the page with
// click() and runScript(), then compare these lists and the server's own request log. Signals and
// script results arrive through the event loop, so the tests wait with qWaitFor() and clear the
// lists before the step they want to judge.
class BrowserViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_server.route("/start", {200, "text/html; charset=utf-8", kStartPage, {}});
        for (const char* path :
             {"/same", "/posted", "/redirected", "/blank-target", "/opened", "/sentinel"}) {
            // path + 1 skips the slash, so /same gets the title "same", which a later test
            // compares with the window title.
            m_server.route(path,
                           {200, "text/html; charset=utf-8", titled(QByteArray(path + 1)), {}});
        }
        // Answers with a redirect, so following it makes two requests: /redirect and then
        // /redirected.
        m_server.route("/redirect", {302, "text/html", {}, "/redirected"});
        m_server.route("/download.bin", {200, "application/octet-stream", "not to be kept", {}});

        // Whatever reaches the desktop's URL handlers without our opener is a fault.
        for (const char* scheme : {"http", "https", "mailto", "file", "vorda-custom"}) {
            QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &m_desktopCatcher, "open");
        }

        // Made first because the window's page is built on it; TearDown() releases them in the
        // opposite order.
        m_profile = createProfile();
        // Connected after the program's own handler, so it sees what that one decided.
        QObject::connect(
            m_profile.get(), &QWebEngineProfile::downloadRequested, &m_desktopCatcher,
            [this](QWebEngineDownloadRequest* download) { m_downloads.append(download->state()); });
        m_window = std::make_unique<BrowserWindow>(m_profile.get());
        // This opener takes the place of starting the default browser: it notes the address and
        // reports success. FailedHandOverStillDropsTheNavigation swaps in one that reports
        // failure.
        m_delegate = std::make_unique<AppDelegate>([this](const QUrl& url) {
            m_opened.append(url);
            return true;
        });
        m_delegate->setWindow(m_window.get());
        m_delegate->setWebView(m_window->webView());
        // Only successful loads are noted, with the address the view shows at that moment; after a
        // redirect that is the final one.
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
            // The handlers point at m_desktopCatcher, a member of this test, so they must be gone
            // before it is destroyed.
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
        }
        EXPECT_TRUE(m_desktopCatcher.opened.isEmpty())
            << "the engine handed an address to the desktop: "
            << m_desktopCatcher.opened.value(0).toString().toStdString();
        // Pages must not outlive their profile, so the profile goes last. The signal handlers and
        // the opener also write to members of the fixture, which still exist at this point.
        m_delegate.reset();
        m_window.reset();
        m_profile.reset();
    }

    bool waitForLoaded(const QUrl& url)
    {
        // Looks at the whole list, so an earlier load of the same address would end the wait at
        // once. Callers that load an address again have to clear m_loaded first.
        return QTest::qWaitFor([&] { return m_loaded.contains(url); }, kWaitMs);
    }

    void openStartPage()
    {
        // Goes through the delegate, the way the program itself shows an address, and not straight
        // to the view.
        m_delegate->bringUpBrowserLinkWindow(m_server.url("/start").toString());
        // Mouse events need a window that is really on the screen; a click sent earlier could be
        // lost.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(m_window.get()));
        ASSERT_TRUE(waitForLoaded(m_server.url("/start")));
        // Forgets the start page's own load, so whatever is in the list later came from the test's
        // action.
        m_loaded.clear();
    }

    QVariant runScript(const QString& script)
    {
        QVariant result;
        bool done = false;
        // The result comes in a callback from the event loop, so the function has to keep that
        // loop running until done is set. A script value of undefined arrives as an invalid
        // QVariant.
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
        // Asks the page for the middle of the element. The link "blank" lies at x 0 and y 30 with
        // 300 by 28 pixels, which gives 150, 44. For an unknown id the script throws, the list
        // comes back empty and the size check below names the id.
        const QVariantList centre =
            runScript(QStringLiteral("(() => { const r = document.getElementById('%1')"
                                     ".getBoundingClientRect();"
                                     " return [r.x + r.width / 2, r.y + r.height / 2]; })()")
                          .arg(elementId))
                .toList();
        ASSERT_EQ(centre.size(), 2) << elementId.toStdString();
        // The view passes input on to an inner widget, its focus proxy; a click sent to the view
        // itself would not reach the page.
        QWidget* target = m_window->webView()->focusProxy();
        ASSERT_NE(target, nullptr);
        QTest::mouseClick(target, Qt::LeftButton, {}, QPoint(centre[0].toInt(), centre[1].toInt()));
    }

    int pageRequests() const
    {
        // The engine asks for the favicon on its own at a moment the test cannot control, so it
        // would upset comparisons of the count.
        return static_cast<int>(
            std::count_if(m_server.requests().begin(), m_server.requests().end(),
                          [](const test::SeenRequest& r) { return r.path != "/favicon.ico"; }));
    }

    // Pages made for new windows are children of the window's page until they are deleted, so this
    // counts the ones still alive.
    int popupPages() const { return m_window->page()->findChildren<QWebEnginePage*>().size(); }

    int visibleWindows() const
    {
        // Counts the windows of the whole program, so a popup shown in a window of its own would
        // be noticed too.
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            n += w->isVisible() ? 1 : 0;
        }
        return n;
    }

    TestHttpServer m_server;
    // Also the context object of the signal connections in SetUp(), which end when it is
    // destroyed.
    DesktopCatcher m_desktopCatcher;
    std::unique_ptr<QWebEngineProfile> m_profile;
    std::unique_ptr<BrowserWindow> m_window;
    std::unique_ptr<AppDelegate> m_delegate;
    // Addresses given to the delegate's opener, in order; these are the ones a user would see in
    // the default browser.
    QList<QUrl> m_opened;
    QList<QUrl> m_loaded;
    // The state of each download after the program's handler has dealt with it.
    QList<QWebEngineDownloadRequest::DownloadState> m_downloads;
};

// elementId names an element of kStartPage. A handedOver that starts with a slash is a path on the
// test server; other values are complete addresses.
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
    // The redirect row expects /redirect, not /redirected, because the address is handed over
    // before anyone fetches it. In the attachment row both attach= and attachment= must go while
    // subject=s stays. The row openThenAssign opens about:blank first, so only the second address
    // may decide.
    const StayCase cases[] = {
        {"a link with target=_blank goes to the default browser", "blank", "/blank-target"},
        {"a window.open call goes to the default browser", "open", "/opened"},
        {"a window.open of a redirect is handed over once, unfetched", "openRedirect", "/redirect"},
        {"a script's empty window sent to an address goes to the default browser", "openThenAssign",
         "/assigned"},
        {"a mail link goes to the default browser", "mailto", "mailto:help@example.org"},
        {"a mail link goes without its attachments", "mailtoAttach",
         "mailto:help@example.org?subject=s"},
        {"a mail link to a new window goes to the default browser", "blankMailto",
         "mailto:help@example.org?subject=new"},
        {"a file link is dropped", "file", {}},
        {"a custom scheme link is dropped", "custom", {}},
        {"a file link to a new window is dropped", "blankFile", {}},
        {"a window.open of a custom scheme is dropped", "openCustom", {}},
        {"a window.open of javascript is dropped", "openJavascript", {}},
        // The engine gives it the same blocked address as a javascript: window.
        {"a window.open without an address is dropped", "openEmpty", {}},
        {"a data page is never shown at the top", "topData", {}},
        {"a blob page is never shown at the top", "topBlob", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_opened.clear();
        m_loaded.clear();
        // Taken before both clicks, so the later comparison covers the sentinel as well: a handed
        // over address is not fetched by this program.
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
        // Compares the whole list, so an address handed over twice, in the wrong order or by a
        // case that should be dropped makes the test fail. For a dropped case the sentinel stands
        // alone.
        EXPECT_EQ(m_opened, expected);
        // The start page stays in place throughout, which is why the loop opens it only once.
        EXPECT_EQ(m_window->webView()->url(), m_server.url("/start"));
        EXPECT_TRUE(m_loaded.isEmpty()) << m_loaded.value(0).toString().toStdString();
        EXPECT_EQ(pageRequests(), requestsBefore) << "the engine fetched something";
        EXPECT_EQ(visibleWindows(), 1);
        // No page is kept for a new window once its address is decided.
        EXPECT_TRUE(QTest::qWaitFor([&] { return popupPages() == 0; }, kWaitMs));
    }
}

TEST_F(BrowserViewTest, DownloadIsRefused)
{
    QTemporaryDir downloads;
    ASSERT_TRUE(downloads.isValid());
    // An empty folder of the test's own, so a single stray file in it is enough to show that
    // something was saved.
    m_profile->setDownloadPath(downloads.path());
    openStartPage();
    click(QStringLiteral("download"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_downloads.isEmpty(); }, kWaitMs));
    // Exactly one entry, already cancelled when the second handler sees it: the refusal comes from
    // the program's handler and not from a later step.
    EXPECT_EQ(m_downloads, (QList<QWebEngineDownloadRequest::DownloadState>{
                               QWebEngineDownloadRequest::DownloadCancelled}));
    // Nothing signals that a file was not written, so this gives a download that went on
    // regardless some time to leave a trace.
    QTest::qWait(300);
    EXPECT_TRUE(QDir(downloads.path()).isEmpty());
    EXPECT_EQ(m_window->webView()->url(), m_server.url("/start"));
    EXPECT_TRUE(m_opened.isEmpty());
}

// loadedPath is where the window ends up and requestPath is what the click asks for; they differ
// only for the redirect. An empty body means that none is checked.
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
        // The case before has left the start page, so it is loaded again. This also empties
        // m_loaded, without which the wait below could end on an old entry.
        openStartPage();
        m_opened.clear();
        click(QString::fromLatin1(c.elementId));
        ASSERT_TRUE(waitForLoaded(m_server.url(QString::fromLatin1(c.loadedPath))));
        EXPECT_EQ(m_window->webView()->url(), m_server.url(QString::fromLatin1(c.loadedPath)));
        // No two cases ask for the same path, so one request in the whole log means that the page
        // was fetched once, without a second try.
        EXPECT_EQ(m_server.count(c.method, c.requestPath), 1);
        if (*c.body) {
            // The form has one named field, q with the value v, and its button has no name, so the
            // body is just "q=v".
            EXPECT_EQ(m_server.requests().last().body, QByteArray(c.body));
        }
        // mid(1) drops the slash: "/same" must give the title "same" that titled() put into the
        // page.
        EXPECT_EQ(m_window->windowTitle(), QString::fromLatin1(c.loadedPath).mid(1));
        EXPECT_TRUE(m_opened.isEmpty());
    }
}

TEST_F(BrowserViewTest, StartsInFrontWithThePageTitle)
{
    openStartPage();
    EXPECT_TRUE(m_window->isVisible());
    // The title can reach the window later than the end of the load, so it is waited for.
    EXPECT_TRUE(QTest::qWaitFor([&] { return m_window->windowTitle() == "Start page"; }, kWaitMs));
    EXPECT_EQ(visibleWindows(), 1);

    // Already shown but behind another window: showing an address brings it to the front.
    QWidget other;
    other.show();
    other.activateWindow();
    // The other window must really be active first; otherwise the last check could pass with the
    // browser window in front all along.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    m_delegate->bringUpBrowserLinkWindow(m_server.url("/same").toString());
    EXPECT_TRUE(QTest::qWaitForWindowActive(m_window.get()));
}

TEST_F(BrowserViewTest, WithoutAUsableAddressTheWindowShowsAnEmptyPage)
{
    // No address and an empty one are separate rows because the parameter is an optional: one has
    // no value, the other holds an empty string.
    const struct
    {
        const char* name;
        std::optional<QString> address;
    } cases[] = {
        {"no address", std::nullopt},
        {"an empty address", QString()},
        {"words that make no address", QStringLiteral("not an address")},
        {"a broken address", QStringLiteral("http://[::1")},
        {"a local file", QStringLiteral("file:///etc/hostname")},
        {"a data page", QStringLiteral("data:text/html,<title>posing</title>")},
        {"javascript", QStringLiteral("javascript:document.title='x'")},
        {"an address starting with a dash", QStringLiteral("-reverse")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The window may show about:blank already from the row before. With the list empty, each
        // row has to load it anew to pass.
        m_loaded.clear();
        m_delegate->bringUpBrowserLinkWindow(c.address);
        ASSERT_TRUE(waitForLoaded(QUrl(QStringLiteral("about:blank"))));
        EXPECT_TRUE(m_window->isVisible());
        // A refused address is not passed on to the default browser either.
        EXPECT_TRUE(m_opened.isEmpty());
    }
}

TEST_F(BrowserViewTest, PageOpeningWindowsByItselfHandsNoneOver)
{
    // Ten windows and a mail link are asked for while the page loads, one more by a timer 100 ms
    // later, and none of them after a click. The timer then changes the title, which tells the
    // test that the page has asked for everything.
    m_server.route("/ten-windows", {200,
                                    "text/html; charset=utf-8",
                                    R"html(<!doctype html><title>Ten windows</title>
<a id="sentinel" href="/sentinel" target="_blank" style="display:block;height:40px">sentinel</a>
<script>
for (let i = 0; i < 10; ++i) window.open('/opened?' + i);
window.open('mailto:help@example.org');
setTimeout(() => { window.open('/opened?late'); document.title = 'all asked'; }, 100);
</script>)html",
                                    {}});
    m_delegate->bringUpBrowserLinkWindow(m_server.url("/ten-windows").toString());
    ASSERT_TRUE(waitForLoaded(m_server.url("/ten-windows")));
    // Every window the page asks for, the late one too, before the user's click.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return m_window->webView()->title() == QStringLiteral("all asked"); }, kWaitMs));
    // A real click on the same page must still work, so the test cannot pass just because handing
    // over is broken altogether.
    click(QStringLiteral("sentinel"));
    ASSERT_TRUE(
        QTest::qWaitFor([&] { return m_opened.contains(m_server.url("/sentinel")); }, kWaitMs));
    // Only the clicked address arrives; the mail link and the numbered windows are missing from
    // the list.
    EXPECT_EQ(m_opened, QList<QUrl>{m_server.url("/sentinel")});
    EXPECT_EQ(popupPages(), 0);
    for (const auto& request : m_server.requests()) {
        // Nor may the engine fetch them by itself. The prefix covers /opened?0 to /opened?9 and
        // /opened?late.
        EXPECT_FALSE(request.path.startsWith("/opened")) << request.path.toStdString();
    }
}

TEST_F(BrowserViewTest, LocalPageCannotReadOtherLocalFilesOrTheNetwork)
{
    // The window never loads a local page; a page of the program's profile that somehow shows
    // one still reaches neither the user's files nor the network.
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile secret(dir.filePath(QStringLiteral("secret.txt")));
    ASSERT_TRUE(secret.open(QIODevice::WriteOnly));
    secret.write("the user's secret");
    secret.close();
    QFile local(dir.filePath(QStringLiteral("page.html")));
    ASSERT_TRUE(local.open(QIODevice::WriteOnly));
    // The relative name points to the file beside the page, and %1 becomes an address on the test
    // server. The requests are synchronous, so a refusal shows up as an exception and both
    // outcomes are set when the script ends.
    local.write(QStringLiteral(R"html(<!doctype html><title>Local</title><script>
function tryRead(url) {
  try {
    const x = new XMLHttpRequest();
    x.open('GET', url, false);
    x.send();
    return 'read ' + x.responseText;
  } catch (e) {
    return 'refused';
  }
}
window.outcome = [tryRead('secret.txt'), tryRead('%1')];
</script>)html")
                    .arg(m_server.url("/remote").toString())
                    .toUtf8());
    local.close();

    // Loaded straight into a page, past the delegate, which would show an empty page instead.
    // Using the same profile brings in the settings under test.
    BrowserPage page(m_profile.get(), nullptr);
    bool loaded = false;
    QObject::connect(&page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
    page.load(QUrl::fromLocalFile(local.fileName()));
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, kWaitMs));
    QStringList outcome;
    // Until the script has run, window.outcome is undefined and gives an empty list, so the
    // question is repeated until both entries are there.
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            bool done = false;
            page.runJavaScript(QStringLiteral("window.outcome"), [&](const QVariant& v) {
                outcome = v.toStringList();
                done = true;
            });
            return QTest::qWaitFor([&] { return done; }, kWaitMs) && outcome.size() == 2;
        },
        kWaitMs));
    EXPECT_EQ(outcome, (QStringList{"refused", "refused"}));
    // "refused" only tells what the page saw; the server's log shows that no request left the
    // program.
    EXPECT_EQ(m_server.count("GET", "/remote"), 0);
}

struct PermissionCase
{
    const char* name;
    const char* script; ///< an expression whose value (or promise's value) is the outcome
    // Either the value the expression ends with or, if it throws, "threw " and the error's name,
    // as run() in the page puts it together.
    const char* outcome;
};

// Each permission a page can ask for, asked from a user's click, is refused at once.
TEST_F(BrowserViewTest, EveryPermissionIsRefused)
{
    // run() evaluates the script inside the click handler, so the request counts as made by the
    // user. The await takes plain values and promises alike.
    m_server.route("/permissions", {200,
                                    "text/html; charset=utf-8",
                                    R"html(<!doctype html><title>Permissions</title>
<button id="go" style="display:block;width:300px;height:40px" onclick="run()">go</button>
<script>
async function run() {
  try {
    window.outcome = String(await eval(window.caseScript));
  } catch (e) {
    window.outcome = 'threw ' + e.name;
  }
}
</script>)html",
                                    {}});
    // A real page for the protocol handler case, so that a handler accepted by mistake would load
    // it and appear in the server's log.
    m_server.route("/handler", {200, "text/html; charset=utf-8", titled("handler"), {}});
    // A known text, so that a successful read would show up in the outcome as "read clipboard
    // secret".
    QGuiApplication::clipboard()->setText(QStringLiteral("clipboard secret"));

    // "error 1" is the geolocation code for a denied permission. "refused true" means that the
    // request failed and no element is full screen. "false " ends in a space because the paste
    // command returned false and the text area after it stayed empty.
    const PermissionCase cases[] = {
        {"camera", "navigator.mediaDevices.getUserMedia({video: true}).then(() => 'granted')",
         "threw NotAllowedError"},
        {"microphone", "navigator.mediaDevices.getUserMedia({audio: true}).then(() => 'granted')",
         "threw NotAllowedError"},
        {"camera and microphone",
         "navigator.mediaDevices.getUserMedia({audio: true, video: true}).then(() => 'granted')",
         "threw NotAllowedError"},
        {"screen sharing",
         "navigator.mediaDevices.getDisplayMedia({video: true}).then(() => 'granted')",
         "threw NotAllowedError"},
        {"location",
         "new Promise(r => navigator.geolocation.getCurrentPosition(() => r('granted'),"
         " e => r('error ' + e.code)))",
         "error 1"},
        {"notifications", "Notification.requestPermission()", "denied"},
        {"pointer lock",
         "new Promise(r => { document.onpointerlockchange = () => r('granted');"
         " document.onpointerlockerror = () => r('refused'); document.body.requestPointerLock(); "
         "})",
         "refused"},
        {"full screen",
         "document.documentElement.requestFullscreen().then(() => 'granted',"
         " () => 'refused ' + (document.fullscreenElement === null))",
         "refused true"},
        {"a protocol handler",
         "new Promise(r => { navigator.registerProtocolHandler('web+vorda',"
         " location.origin + '/handler?u=%s');"
         " const a = document.createElement('a'); a.href = 'web+vorda:x'; a.click();"
         " setTimeout(() => r('stayed'), 500); })",
         "stayed"},
        {"reading the clipboard", "navigator.clipboard.readText().then(t => 'read ' + t)",
         "threw NotAllowedError"},
        {"pasting the clipboard",
         "(() => { const t = document.createElement('textarea'); document.body.append(t);"
         " t.focus(); return document.execCommand('paste') + ' ' + t.value; })()",
         "false "},
    };
    // One page for all: a refused request leaves nothing behind, and each click is a new
    // user activation.
    m_delegate->bringUpBrowserLinkWindow(m_server.url("/permissions").toString());
    ASSERT_TRUE(waitForLoaded(m_server.url("/permissions")));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Turns the script into a JavaScript string literal. QJsonDocument takes no bare string,
        // so the text goes in as an array of one and the brackets are cut off again: ["a"] becomes
        // "a", with inner quotes escaped. Resetting window.outcome keeps the loop below from
        // reading the result of the case before.
        runScript(QStringLiteral("window.outcome = undefined; window.caseScript = %1")
                      .arg(QString::fromUtf8(QJsonDocument(QJsonArray{QString::fromUtf8(c.script)})
                                                 .toJson(QJsonDocument::Compact))
                               .trimmed()
                               .mid(1)
                               .chopped(1)));
        click(QStringLiteral("go"));
        QVariant outcome;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                // An undefined outcome arrives as an invalid QVariant, which means that the page's
                // promise has not settled yet.
                outcome = runScript(QStringLiteral("window.outcome"));
                return outcome.isValid() && !outcome.isNull();
            },
            kWaitMs));
        // An exact comparison, so a request that fails for another reason, such as a missing
        // device, does not pass as a refusal.
        EXPECT_EQ(outcome.toString().toStdString(), c.outcome);
        EXPECT_EQ(m_window->webView()->url(), m_server.url("/permissions"));
    }
    // The path is what the registered template would give for web+vorda:x, with the plus and the
    // colon escaped in place of %s.
    EXPECT_EQ(m_server.count("GET", "/handler?u=web%2Bvorda%3Ax"), 0);
    EXPECT_TRUE(m_opened.isEmpty());
}

// Stands in for the user picking a file in the file dialog.
class PickingPage : public BrowserPage
{
public:
    PickingPage(QWebEngineProfile* profile, QObject* parent, QString picked)
        : BrowserPage(profile, parent), m_picked(std::move(picked))
    {}
    // Lets the test prove that the page got as far as choosing a file.
    int asked = 0;

protected:
    // The engine calls this when a page wants a file. Answering at once keeps a real dialog from
    // opening and blocking the test.
    QStringList chooseFiles(FileSelectionMode, const QStringList&, const QStringList&) override
    {
        ++asked;
        return {m_picked};
    }

private:
    QString m_picked;
};

TEST_F(BrowserViewTest, FileSystemAccessIsRefused)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    QFile picked(dir.filePath(QStringLiteral("picked.txt")));
    ASSERT_TRUE(picked.open(QIODevice::WriteOnly));
    // Known contents, so that even a partial write would show at the end.
    picked.write("unchanged");
    picked.close();
    // Picking the file is meant to succeed; the refusal is expected at createWritable(), where the
    // page asks for the right to write. If it got through, the outcome would be "written".
    m_server.route("/file-system", {200,
                                    "text/html; charset=utf-8",
                                    R"html(<!doctype html><title>File system</title>
<button id="go" style="display:block;width:300px;height:40px" onclick="run()">go</button>
<script>
async function run() {
  try {
    const [handle] = await window.showOpenFilePicker();
    const writable = await handle.createWritable();
    await writable.write('overwritten');
    await writable.close();
    window.outcome = 'written';
  } catch (e) {
    window.outcome = 'threw ' + e.name;
  }
}
</script>)html",
                                    {}});
    // A view of its own, because the window's page cannot answer the file picker by itself.
    QWebEngineView view;
    // The view is the page's parent, so both are gone when the test body ends, before TearDown()
    // releases the profile.
    auto* page = new PickingPage(m_profile.get(), &view, picked.fileName());
    view.setPage(page);
    view.resize(400, 300);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    bool loaded = false;
    QObject::connect(page, &QWebEnginePage::loadFinished, [&](bool ok) { loaded = ok; });
    page->load(m_server.url("/file-system"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return loaded; }, kWaitMs));
    // The button is 300 by 40 pixels behind the usual body margin of 8, so it spans 8 to 308
    // across and 8 to 48 down, and this point lies inside.
    QTest::mouseClick(view.focusProxy(), Qt::LeftButton, {}, QPoint(150, 20));
    QString outcome;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            bool done = false;
            // The empty string stands for "not finished yet", since window.outcome is undefined
            // until run() ends.
            page->runJavaScript(QStringLiteral("window.outcome || ''"), [&](const QVariant& v) {
                outcome = v.toString();
                done = true;
            });
            return QTest::qWaitFor([&] { return done; }, kWaitMs) && !outcome.isEmpty();
        },
        kWaitMs));
    // One call shows that the picker was reached and gave a file, so the error below comes from
    // the step after it.
    EXPECT_EQ(page->asked, 1);
    EXPECT_EQ(outcome.toStdString(), "threw NotAllowedError");
    ASSERT_TRUE(picked.open(QIODevice::ReadOnly));
    // Read back from the disk, independent of what the page reports.
    EXPECT_EQ(picked.readAll(), QByteArray("unchanged"));
}

TEST_F(BrowserViewTest, ScriptWindowThatNeverNavigatesIsDeleted)
{
    // Long enough for a busy machine to see the window before it goes.
    m_delegate->setPopupLifetime(std::chrono::seconds(3));
    openStartPage();
    // Opened by a click and kept by the page's script; it never navigates anywhere.
    click(QStringLiteral("openKept"));
    // Seen alive first; otherwise the later wait for zero would prove nothing.
    ASSERT_TRUE(QTest::qWaitFor([&] { return popupPages() == 1; }, kWaitMs));
    // The script got a window object and still holds it, so the page is in use as far as the
    // script can tell.
    EXPECT_TRUE(runScript(QStringLiteral("window.kept !== null")).toBool());
    // Goes once the lifetime of three seconds is over, although the script keeps its reference.
    EXPECT_TRUE(QTest::qWaitFor([&] { return popupPages() == 0; }, kWaitMs));
    EXPECT_TRUE(m_opened.isEmpty());
    EXPECT_EQ(m_window->webView()->url(), m_server.url("/start"));
}

TEST_F(BrowserViewTest, FailedHandOverStillDropsTheNavigation)
{
    // An opener that notes the address but reports failure, as if no default browser could be
    // started. The new delegate knows neither window nor view, so both are set again before the
    // start page is opened.
    m_delegate = std::make_unique<AppDelegate>([this](const QUrl& url) {
        m_opened.append(url);
        return false;
    });
    m_delegate->setWindow(m_window.get());
    m_delegate->setWebView(m_window->webView());
    openStartPage();
    click(QStringLiteral("blank"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_opened.isEmpty(); }, kWaitMs));
    // One entry: a failed attempt is not repeated.
    EXPECT_EQ(m_opened, QList<QUrl>{m_server.url("/blank-target")});
    EXPECT_EQ(m_window->webView()->url(), m_server.url("/start"));
    // The window does not fall back to loading the page itself.
    EXPECT_EQ(m_server.count("GET", "/blank-target"), 0);
}

} // namespace
} // namespace vorda::browser

int main(int argc, char** argv)
{
    // Stand-in camera and microphone, so that asking for them reaches the permission request
    // instead of failing for want of a device.
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream");
    // These calls and the flags above come before QApplication, because the web engine takes its
    // flags and its URL schemes into account at start-up and ignores later changes.
    vorda::browser::disableSandboxWhenRoot();
    vorda::browser::registerMailScheme();
    // Created before the tests run, since widgets and the event loop behind qWaitFor() need it. It
    // takes Qt's own arguments out of argv before GoogleTest looks at the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

#include "BrowserViewTest.moc"
