// The listener and the real credential window in one process, with a real ZeroMQ REQ peer
// and the real keychain (private gnome-keyring): what the user types is what the backend gets.
#include "KeyringTestSupport.h"
#include "SecretServicePasswordStore.h"
#include "VDBackendListener.h"
#include "WindowTestSupport.h"

#include <QCoreApplication>

#include <nlohmann/json.hpp>
#include <zmq.hpp>

#include <cstdlib>
#include <filesystem>

namespace vorda::agent {
namespace {

using nlohmann::json;
using test::WindowHarness;

// Runs tasks on the application object's thread. The queued connection defers even a task posted
// from that same thread, so dispatchAsync returns first, and the task runs only while events are
// processed, as in QTest::qWaitFor.
class QtQueue : public MainQueue
{
public:
    void dispatchAsync(std::function<void()> task) override
    {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(task),
                                  Qt::QueuedConnection);
    }
};

// Connects a REQ peer to a bound listener whose window comes from the factory in SetUp. Test code
// and window share one thread, so waiting has to go through the helpers that keep events running.
// REQ allows one outstanding request: a send() needs its reply() before the next send().
class ListenerWithWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        test::clearKeyring();
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer. The
        // fresh directory keeps socket and lock files apart from those of other runs.
        std::string pattern = std::filesystem::temp_directory_path() / "vorda-window-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;

        ListenerSettings settings;
        settings.socketDir = m_dir;
        settings.lockDir = m_dir;
        settings.extraUsers = {};
        settings.requestPace = std::chrono::milliseconds(20);
        settings.localeIdentifier = [] { return std::string("en_GB"); };
        m_listener = std::make_unique<VDBackendListener>(
            settings, m_queue, m_center,
            [this] {
                // Ownership leaves with the returned pointer; m_controller only observes and stays
                // null until the factory has been called.
                auto controller = std::make_unique<CredentialWindowController>(m_center, m_store);
                m_controller = controller.get();
                return controller;
            },
            [](const std::string&) {});
        const BindResult bound = m_listener->bind();
        ASSERT_TRUE(bound.ok()) << bound.message;
        m_listener->run();
        m_peer.set(zmq::sockopt::linger, 0);
        m_peer.connect(m_listener->endpoint());
    }

    void TearDown() override
    {
        // The listener goes before its directory, and while the queue, center and store handed to
        // it or its window still exist.
        m_listener.reset();
        std::filesystem::remove_all(m_dir);
    }

    void send(const json& request)
    {
        m_peer.send(zmq::buffer(request.dump()), zmq::send_flags::none);
    }

    /// Waits for the reply while the main thread keeps serving the window.
    json reply()
    {
        zmq::message_t message;
        // A blocking recv would stop the event loop the window needs, so each try returns at once
        // and qWaitFor processes events in between. A timeout yields a null json.
        const bool got = QTest::qWaitFor(
            [&] { return m_peer.recv(message, zmq::recv_flags::dontwait).has_value(); },
            vorda::test::kWaitMs);
        EXPECT_TRUE(got) << "no reply";
        return got ? json::parse(message.to_string()) : json();
    }

    /// Waits until the window is up with the steps of the request done.
    QWidget* shownWindow(bool passwordShown)
    {
        // The null check covers the time before the controller is made. isHidden tells the field's
        // own state, whatever the window's, so the window must be visible and the password field
        // must be shown or hidden as asked.
        const bool shown = QTest::qWaitFor(
            [&] {
                return m_controller && m_controller->window()->isVisible() &&
                       !child<QLineEdit>("passwordEdit")->isHidden() == passwordShown;
            },
            vorda::test::kWaitMs);
        EXPECT_TRUE(shown);
        return shown ? m_controller->window() : nullptr;
    }

    template <typename T> T* child(const char* name)
    {
        return m_controller->window()->findChild<T*>(name);
    }

    std::string m_dir;
    QtQueue m_queue;
    NotificationCenter m_center;
    SecretServicePasswordStore m_store;
    CredentialWindowController* m_controller = nullptr;
    std::unique_ptr<VDBackendListener> m_listener;
    zmq::context_t m_context;
    // Declared after its context so that it is closed first; destroying a context waits for its
    // open sockets.
    zmq::socket_t m_peer{m_context, zmq::socket_type::req};
};

TEST_F(ListenerWithWindow, TypedCredentialsAreSentAndTheRememberedOnesComeBack)
{
    send({{"messageType", "LoginAndPassword"}, {"jobId", "42"}});
    ASSERT_TRUE(shownWindow(true));
    EXPECT_EQ(child<QLabel>("jobLabel")->text(), "Print job: 42");
    QTest::keyClicks(child<QLineEdit>("loginEdit"), "alice");
    QTest::keyClicks(child<QLineEdit>("passwordEdit"), "s3cret");
    child<QCheckBox>("rememberCheckBox")->setChecked(true);
    QTest::mouseClick(child<QPushButton>("printButton"), Qt::LeftButton);
    json r = reply();
    EXPECT_EQ(r["messageType"], "Print");
    EXPECT_EQ(r["jobId"], "42");
    EXPECT_EQ(r["login"], "alice");
    EXPECT_EQ(r["password"], "s3cret");
    EXPECT_FALSE(m_controller->window()->isVisible());
    // Read back through libsecret rather than m_store, which also shows the account the item was
    // stored under.
    EXPECT_EQ(test::keyringAccounts(), std::vector<std::string>{"alice"});

    // A login-only request shows the remembered login; Enter sends it with the remembered
    // password that was never shown.
    send({{"messageType", "Login"}, {"jobId", "43"}});
    ASSERT_TRUE(shownWindow(false));
    EXPECT_EQ(child<QLabel>("jobLabel")->text(), "Print job: 43");
    EXPECT_EQ(child<QLineEdit>("loginEdit")->text(), "alice");
    // Goes to whichever widget has the focus, as a real key press would.
    QTest::keyClick(m_controller->window()->focusWidget(), Qt::Key_Return);
    r = reply();
    EXPECT_EQ(r["messageType"], "Print");
    EXPECT_EQ(r["jobId"], "43");
    EXPECT_EQ(r["login"], "alice");
    EXPECT_EQ(r["password"], "s3cret");
}

// The ways run in turn against one listener as jobs 1, 2 and 3, so each later round also shows
// that the cancel before it left the endpoint usable.
TEST_F(ListenerWithWindow, EveryWayOfCancellingAnswersAndTheEndpointTakesTheNextRequest)
{
    struct Way
    {
        const char* name;
        std::function<void(QWidget*)> cancel;
    };
    const Way ways[] = {
        {"Cancel button",
         [this](QWidget*) {
             QTest::mouseClick(child<QPushButton>("cancelButton"), Qt::LeftButton);
         }},
        {"Escape",
         [this](QWidget*) { QTest::keyClick(child<QLineEdit>("loginEdit"), Qt::Key_Escape); }},
        {"title bar close", [](QWidget* window) { window->close(); }},
    };
    int job = 0;
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string jobId = std::to_string(++job);
        send({{"messageType", "LoginRetry"},
              {"jobId", jobId},
              {"login", "from-backend"},
              {"password", "old"}});
        QWidget* window = shownWindow(false);
        ASSERT_TRUE(window);
        // Makes the field differ from the request. The reply must still carry "from-backend" and
        // "old", so a cancel returns the backend's values and not the edits.
        QTest::keyClicks(child<QLineEdit>("loginEdit"), "typed");
        way.cancel(window);
        const json r = reply();
        EXPECT_EQ(r["messageType"], "CancelPrint");
        EXPECT_EQ(r["jobId"], jobId);
        EXPECT_EQ(r["login"], "from-backend");
        EXPECT_EQ(r["password"], "old");
        EXPECT_FALSE(window->isVisible());
    }
    // SetUp emptied the keyring, so an item found here would come from a cancelled window.
    EXPECT_TRUE(test::keyringItems().empty());
}

TEST_F(ListenerWithWindow, WindowClosesWhenTheBackendStopsWaitingAndTheNextJobIsAsked)
{
    {
        // A backend of its own, which gives up (a cancelled job, its time ran out).
        zmq::socket_t leaving(m_context, zmq::socket_type::req);
        leaving.set(zmq::sockopt::linger, 0);
        leaving.connect(m_listener->endpoint());
        leaving.send(zmq::buffer(json{{"messageType", "LoginAndPassword"}, {"jobId", "7"}}.dump()),
                     zmq::send_flags::none);
        QWidget* window = shownWindow(true);
        ASSERT_TRUE(window);
        QTest::keyClicks(child<QLineEdit>("loginEdit"), "alice");
        QTest::keyClicks(child<QLineEdit>("passwordEdit"), "typed");
    }
    // Leaving the block closed the socket with its request unanswered. Nothing here cancels the
    // window, so it has to close by itself while qWaitFor runs events for up to 30 seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !m_controller->window()->isVisible(); }, 30000))
        << "the window of a job nobody waits for stays open";
    EXPECT_TRUE(child<QLineEdit>("passwordEdit")->text().isEmpty());

    // m_peer has no request open, so it may send at once. The answer for job 8 shows that the
    // abandoned job 7 no longer holds up the listener.
    send({{"messageType", "LoginAndPassword"}, {"jobId", "8"}});
    ASSERT_TRUE(shownWindow(true));
    EXPECT_EQ(child<QLabel>("jobLabel")->text(), "Print job: 8");
    QTest::keyClicks(child<QLineEdit>("loginEdit"), "bob");
    QTest::keyClicks(child<QLineEdit>("passwordEdit"), "pw");
    QTest::mouseClick(child<QPushButton>("printButton"), Qt::LeftButton);
    const json r = reply();
    EXPECT_EQ(r["messageType"], "Print");
    EXPECT_EQ(r["jobId"], "8");
    EXPECT_EQ(r["password"], "pw");
}

} // namespace
} // namespace vorda::agent
