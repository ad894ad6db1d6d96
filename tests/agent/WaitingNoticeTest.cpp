// The notice of a waiting credential request against a stand-in notification service on a
// private session bus (the test runs inside its own dbus-run-session): one notification,
// its action hands the server's activation token to the main thread, answering withdraws
// it, and signals about other notifications or other actions change nothing.
#include "SessionBus.h"
#include "WaitingRequestNotice.h"

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>

namespace vorda::agent::test {
namespace {

constexpr int kDeadlineMs = 30000;
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");

/// The notification server as the test plays it, on a connection of its own.
class StandInNotifications : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public:
    struct Notification
    {
        QString summary;
        QStringList actions;
        QVariantMap hints;
    };
    QList<Notification> notified;
    QList<uint> closed;
    uint nextId = 41;
    /// Empty: the server has no GetServerInformation.
    QString name;

public slots:
    uint Notify(const QString&, uint, const QString&, const QString& summary, const QString&,
                const QStringList& actions, const QVariantMap& hints, int)
    {
        notified.append({summary, actions, hints});
        return ++nextId;
    }
    void CloseNotification(uint id) { closed.append(id); }
    QStringList GetCapabilities() { return {QStringLiteral("actions")}; }
    QString GetServerInformation(QString& vendor, QString& version, QString& specVersion)
    {
        vendor = version = specVersion = QStringLiteral("1");
        if (name.isEmpty()) {
            sendErrorReply(QDBusError::UnknownMethod, QStringLiteral("no such method"));
        }
        return name;
    }
};

class WaitingNoticeTest : public ::testing::Test
{
protected:
    WaitingNoticeTest()
        : m_server(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                 QStringLiteral("stand-in-server")))
    {}
    ~WaitingNoticeTest() override
    {
        m_server.unregisterService(kInterface);
        m_server.unregisterObject(kPath);
        QDBusConnection::disconnectFromBus(QStringLiteral("stand-in-server"));
    }

    void serve()
    {
        ASSERT_TRUE(m_server.isConnected()) << "no private session bus";
        ASSERT_TRUE(m_server.registerObject(kPath, &m_service, QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(m_server.registerService(kInterface));
    }

    void emitSignal(const QString& name, const QVariantList& arguments)
    {
        QDBusMessage message = QDBusMessage::createSignal(kPath, kInterface, name);
        message.setArguments(arguments);
        ASSERT_TRUE(m_server.send(message));
    }

    /// Returns once the worker has taken every signal the server sent before: a call to the
    /// server from the worker, whose reply comes after them on the same connection.
    void syncWithWorker()
    {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        m_bus.post([answered](QDBusConnection& bus) {
            (void)bus.call(QDBusMessage::createMethodCall(kInterface, kPath, kInterface,
                                                          QStringLiteral("GetCapabilities")));
            *answered = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return answered->load(); }, kDeadlineMs));
    }

    WaitingRequestNotice::Activate recordActivation()
    {
        return [this](const QString& token) {
            m_tokens.append(token);
            m_onMainThread = m_onMainThread && QThread::currentThread() == qApp->thread();
        };
    }

    QDBusConnection m_server;
    StandInNotifications m_service;
    SessionBus m_bus;
    WaitingRequestNotice m_notice{m_bus, QStringLiteral("com.norvik.VordaClient")};
    QStringList m_tokens;
    bool m_onMainThread = true;
};

TEST_F(WaitingNoticeTest, OneNotificationWhoseActionBringsTheTokenAndWhichAnsweringWithdraws)
{
    serve();
    m_notice.show(QStringLiteral("4711"), recordActivation());
    m_notice.show(QStringLiteral("4711"), recordActivation());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_service.notified.isEmpty(); }, kDeadlineMs));
    const auto& shown = m_service.notified.constFirst();
    EXPECT_EQ(shown.summary, QStringLiteral("Print job 4711 is waiting for your login"));
    ASSERT_GE(shown.actions.size(), 2);
    EXPECT_EQ(shown.actions.constFirst(), QStringLiteral("default"));
    EXPECT_EQ(shown.hints.value(QStringLiteral("desktop-entry")).toString(),
              QStringLiteral("com.norvik.VordaClient"));
    const uint id = m_service.nextId;

    // Signals about another notification, another action, or a token for another one are
    // not for this notice.
    emitSignal(QStringLiteral("ActivationToken"), {id + 1, QStringLiteral("someone-elses")});
    emitSignal(QStringLiteral("ActionInvoked"), {id + 1, QStringLiteral("default")});
    emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("other")});
    emitSignal(QStringLiteral("ActivationToken"), {id, QStringLiteral("token-1")});
    emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("default")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_tokens.isEmpty(); }, kDeadlineMs));
    EXPECT_EQ(m_tokens, QStringList{QStringLiteral("token-1")});
    EXPECT_TRUE(m_onMainThread);
    EXPECT_EQ(m_service.notified.size(), 1) << "a second show while one is up adds none";

    m_notice.withdraw();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_service.closed.isEmpty(); }, kDeadlineMs));
    EXPECT_EQ(m_service.closed, QList<uint>{id});

    // Withdrawn: its action does nothing, and the next request gets a notification again.
    emitSignal(QStringLiteral("ActionInvoked"), {id, QStringLiteral("default")});
    m_notice.withdraw();
    m_notice.show(QString(), recordActivation());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service.notified.size() == 2; }, kDeadlineMs));
    EXPECT_EQ(m_service.notified.constLast().summary,
              QStringLiteral("A print job is waiting for your login"));
    EXPECT_EQ(m_service.closed.size(), 1) << "nothing was up to withdraw twice";
    EXPECT_EQ(m_tokens.size(), 1);
}

TEST_F(WaitingNoticeTest, ANotificationTheServerClosedIsNotWithdrawnAndTheNextOneIsShown)
{
    serve();
    m_notice.show(QStringLiteral("1"), recordActivation());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service.notified.size() == 1; }, kDeadlineMs));
    // The user dismissed it; without a token the action still brings the window forward.
    const uint first = m_service.nextId;
    emitSignal(QStringLiteral("ActionInvoked"), {first, QStringLiteral("default")});
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_tokens.size() == 1; }, kDeadlineMs));
    EXPECT_EQ(m_tokens.constFirst(), QString());
    emitSignal(QStringLiteral("NotificationClosed"), {first, 2u});
    syncWithWorker();
    m_notice.show(QStringLiteral("2"), recordActivation());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service.notified.size() == 2; }, kDeadlineMs));
    m_notice.withdraw();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !m_service.closed.isEmpty(); }, kDeadlineMs));
    EXPECT_EQ(m_service.closed, QList<uint>{m_service.nextId}) << "only the one still up";
}

TEST_F(WaitingNoticeTest, GnomeShellGetsNoDefaultActionSoThatItBringsTheWindowForwardItself)
{
    // GNOME Shell hands a click on a default action to the program without a token, which
    // cannot take the focus with it; without actions the shell raises the sender's window.
    struct Case
    {
        const char* server;
        QStringList actions;
    };
    const Case cases[] = {
        {"gnome-shell", {}},
        {"Plasma", {QStringLiteral("default"), QStringLiteral("Log in")}},
        {"", {QStringLiteral("default"), QStringLiteral("Log in")}},
    };
    serve();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        m_service.name = QString::fromLatin1(c.server);
        m_service.notified.clear();
        SessionBus bus;
        WaitingRequestNotice notice{bus, QStringLiteral("com.norvik.VordaClient")};
        notice.show(QStringLiteral("5"), recordActivation());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !m_service.notified.isEmpty(); }, kDeadlineMs));
        EXPECT_EQ(m_service.notified.constFirst().actions, c.actions);
        notice.withdraw();
    }
}

TEST_F(WaitingNoticeTest, WithoutANotificationServiceNothingIsShownAndALaterOneIsUsed)
{
    m_notice.show(QStringLiteral("7"), recordActivation());
    m_notice.withdraw();
    // The calls above failed on the worker; it goes on with the next.
    std::atomic<bool> passed{false};
    m_bus.post([&passed](QDBusConnection&) { passed = true; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return passed.load(); }, kDeadlineMs));
    serve();
    m_notice.show(QStringLiteral("8"), recordActivation());
    ASSERT_TRUE(QTest::qWaitFor([&] { return m_service.notified.size() == 1; }, kDeadlineMs));
    EXPECT_TRUE(m_service.closed.isEmpty());
}

} // namespace
} // namespace vorda::agent::test

#include "WaitingNoticeTest.moc"
