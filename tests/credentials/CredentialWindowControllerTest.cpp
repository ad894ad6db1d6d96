// The credential window driven as the listener and the user drive it: the controls per
// operation and per request kind, the ways out (Enter, Escape, the title bar's close),
// focus and accessibility, against an in-memory keychain.
#include "MemoryPasswordStore.h"
#include "WindowTestSupport.h"

#include <QAccessible>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <future>
#include <memory>

namespace vorda::agent {
namespace {

using test::WindowHarness;

MemoryPasswordStore::Item remembered(std::string login, std::string password)
{
    return {kPasswordService, std::move(login), std::move(password)};
}

/// A keychain that answers with a present but empty list.
class EmptyListStore : public MemoryPasswordStore
{
public:
    PasswordStoreEntries listAccounts(const std::optional<std::string>&) override
    {
        // A list with no entries is a different answer from no list: with this one the window
        // keeps what is in its fields, whereas an absent list, as in the step test below, empties
        // them.
        return std::vector<PasswordStoreEntry>{};
    }
};

struct Controls
{
    std::string login;
    std::string password;
    bool passwordShown;
    bool retryShown;
    bool checked;
};

void expectControls(WindowHarness& h, const Controls& want)
{
    EXPECT_EQ(h.login()->text().toStdString(), want.login);
    // Uses shownPassword() rather than the field's text: a remembered password stays in the
    // keychain and the field only stands for it, so with alice and secret stored the text is empty
    // while secret is expected here.
    EXPECT_EQ(h.shownPassword(), want.password);
    // isHidden() tells whether the control itself was hidden. isVisible() would also be false for
    // the children of a hidden window, and this function is also called after cancelPrint() and
    // print() have hidden it.
    EXPECT_EQ(!h.passwordLabel()->isHidden(), want.passwordShown);
    EXPECT_EQ(!h.password()->isHidden(), want.passwordShown);
    EXPECT_EQ(!h.retryMessage()->isHidden(), want.retryShown);
    EXPECT_EQ(h.remember()->isChecked(), want.checked);
    // The check box keeps what the window asks for: a login-only window has no password.
    EXPECT_EQ(h.remember()->text().toStdString(),
              want.passwordShown ? "&Remember my login and password" : "&Remember my login");
    EXPECT_EQ(h.remember()->accessibleName().toStdString(),
              want.passwordShown ? "Remember my login and password" : "Remember my login");
}

TEST(CredentialWindow, PromptsPerRequestKindFirstAndLater)
{
    struct Case
    {
        const char* kind;
        bool passwordShown;
        bool retryShown;
    };
    const Case kinds[] = {
        {"Login", false, false},
        {"LoginRetry", false, true},
        {"LoginAndPassword", true, false},
        {"LoginAndPasswordRetry", true, true},
    };
    for (const bool rememberedItem : {false, true}) {
        for (const auto& previous : kinds) {
            for (const auto& c : kinds) {
                SCOPED_TRACE(std::string(previous.kind) + " then " + c.kind +
                             (rememberedItem ? ", one item remembered" : ", nothing remembered"));
                MemoryPasswordStore store;
                if (rememberedItem) {
                    store.addItem(remembered("alice", "secret"));
                }
                WindowHarness h(store);
                const std::string login = rememberedItem ? "alice" : "";
                // A password retry asks for the password: the remembered one is not offered.
                const auto password = [&](const Case& kind) {
                    return rememberedItem && !(kind.passwordShown && kind.retryShown)
                               ? std::string("secret")
                               : std::string();
                };

                h.prompt(previous.kind);
                EXPECT_TRUE(h.controller.window()->isVisible());
                expectControls(h, {login, password(previous), previous.passwordShown,
                                   previous.retryShown, rememberedItem});
                // The user types something, then cancels; the next prompt starts afresh.
                h.retype(h.login(), "typed");
                h.retype(h.password(), "typed-pw");
                h.controller.cancelPrint();
                EXPECT_FALSE(h.controller.window()->isVisible());

                h.prompt(c.kind);
                EXPECT_TRUE(h.controller.window()->isVisible());
                expectControls(h,
                               {login, password(c), c.passwordShown, c.retryShown, rememberedItem});
            }
        }
    }
}

TEST(CredentialWindow, EffectOfEachOperationOnTheControls)
{
    MemoryPasswordStore store;
    WindowHarness h(store);
    h.prompt("LoginAndPasswordRetry");
    // Checked up front because reset() and a load from an absent list are expected to leave the
    // box alone; with the box off, keeping it and clearing it would look the same.
    h.setRemember(true);

    struct Step
    {
        const char* name;
        std::function<void()> run;
        Controls after;
    };
    // The steps build on each other: each starts from the controls the one before it left, so they
    // cannot be reordered or run alone. For example, reset hides both the password field and the
    // retry message, and the next two steps bring them back one at a time.
    const std::vector<Step> steps = {
        {"typed",
         [&] { h.retype(h.login(), "bob"), h.retype(h.password(), "pw"); },
         {"bob", "pw", true, true, true}},
        {"reset", [&] { h.controller.reset(); }, {"", "", false, false, true}},
        {"showPasswordTextField",
         [&] { h.controller.showPasswordTextField(); },
         {"", "", true, false, true}},
        {"showRetryMessage", [&] { h.controller.showRetryMessage(); }, {"", "", true, true, true}},
        {"loadCredentials, one item",
         [&] {
             store.addItem(remembered("alice", "secret"));
             h.controller.loadCredentials();
         },
         {"alice", "secret", true, true, true}},
        {"loadCredentials, list absent, check box kept",
         [&] {
             // Off only for this one load. The item for alice is still stored, so the empty fields
             // come from the absent list and not from a missing item.
             store.setAvailable(false);
             h.controller.loadCredentials();
             store.setAvailable(true);
         },
         {"", "", true, true, true}},
        {"cancelPrint changes nothing",
         [&] { h.controller.cancelPrint(); },
         {"", "", true, true, true}},
        {"print hides the retry message only",
         [&] {
             h.controller.showWindow();
             h.retype(h.login(), "carol");
             h.controller.print();
         },
         {"carol", "", true, false, true}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.run();
        expectControls(h, step.after);
    }
}

TEST(CredentialWindow, EmptyListChangesNothingAndItemWithoutAccountLoadsEmptyLogin)
{
    EmptyListStore empty;
    WindowHarness h(empty);
    h.prompt("LoginAndPassword");
    h.retype(h.login(), "kept");
    h.retype(h.password(), "kept-pw");
    // Called after typing, because only typed text can show that an empty list changes nothing;
    // fields that were empty before would look the same either way.
    h.controller.loadCredentials();
    expectControls(h, {"kept", "kept-pw", true, false, false});

    MemoryPasswordStore store;
    // Added first because the first listed item decides what is loaded: with alice in front, her
    // login would be filled in and the missing account would go untested.
    store.addItem({kPasswordService, std::nullopt, "orphan"});
    store.addItem(remembered("alice", "a"));
    WindowHarness h2(store);
    h2.prompt("Login");
    // The first listed item has no account: login "", and no password can be read for "".
    expectControls(h2, {"", "", false, false, true});
    // Print with the check box on forgets what it can; the item without account stays.
    h2.controller.print();
    // Two items went in and one is left: the one for alice is deleted, and nothing is stored in
    // its place because the login is empty.
    ASSERT_EQ(store.items().size(), 1u);
    EXPECT_EQ(store.items()[0].account, std::nullopt);
}

TEST(CredentialWindow, FirstPromptLayoutAndCentring)
{
    MemoryPasswordStore store;
    WindowHarness h(store);
    EXPECT_FALSE(h.controller.isWindowLoaded());
    h.controller.showWindow();
    EXPECT_TRUE(h.controller.isWindowLoaded());
    expectControls(h, {"", "", false, false, false});
    EXPECT_EQ(h.password()->echoMode(), QLineEdit::Password);

    QWidget* window = h.controller.window();
    // availableGeometry() leaves out areas such as panels, so the centre is that of the usable
    // space. The distance checked below is the sum of the horizontal and the vertical offset: 5
    // across and 3 down just pass.
    const QPoint screenCentre = QGuiApplication::primaryScreen()->availableGeometry().center();
    // Before the first show the frame is not known yet; allow for its margins.
    EXPECT_LE((window->frameGeometry().center() - screenCentre).manhattanLength(), 8);

    // Later prompts appear where the window last stood.
    window->move(window->pos() + QPoint(30, 20));
    const QPoint moved = window->pos();
    h.controller.cancelPrint();
    h.prompt("Login");
    EXPECT_EQ(window->pos(), moved);
}

TEST(CredentialWindow, PrintPostsOnlyLoginAndPasswordWhileStillShownThenHides)
{
    MemoryPasswordStore store;
    WindowHarness h(store);
    h.prompt("LoginAndPassword");
    QTest::keyClicks(h.login(), "alice");
    QTest::keyClicks(h.password(), "p");
    // The umlaut is sent as the text of a key event, since keyClicks() works from plain key
    // characters. With the p before it and the ss after it the field holds four characters,
    // expected below as five UTF-8 bytes because the umlaut takes two.
    QTest::sendKeyEvent(QTest::Click, h.password(), Qt::Key_unknown, QString::fromUtf8("\u00e4"),
                        Qt::NoModifier);
    QTest::keyClicks(h.password(), "ss");
    QTest::mouseClick(h.printButton(), Qt::LeftButton);

    ASSERT_EQ(h.posted.size(), 1u);
    const auto& p = h.posted[0];
    EXPECT_EQ(p.name, "Print");
    ASSERT_TRUE(p.job);
    EXPECT_EQ(p.job->login(), "alice");
    EXPECT_EQ(p.job->password(), "p\xc3\xa4ss");
    EXPECT_EQ(p.job->messageType(), std::nullopt);
    EXPECT_EQ(p.job->jobId(), std::nullopt);
    EXPECT_TRUE(p.windowVisibleDuringPost);
    EXPECT_FALSE(h.controller.window()->isVisible());
}

TEST(CredentialWindow, WaysOutPostExactlyOnce)
{
    struct Case
    {
        const char* name;
        std::function<void(WindowHarness&)> act;
        const char* posted;
    };
    const Case cases[] = {
        {"Enter in the login field prints",
         [](WindowHarness& h) { QTest::keyClick(h.login(), Qt::Key_Return); }, "Print"},
        {"Enter on the keypad in the password field prints",
         [](WindowHarness& h) { QTest::keyClick(h.password(), Qt::Key_Enter); }, "Print"},
        {"Enter on the check box prints",
         [](WindowHarness& h) { QTest::keyClick(h.remember(), Qt::Key_Return); }, "Print"},
        {"Escape cancels", [](WindowHarness& h) { QTest::keyClick(h.login(), Qt::Key_Escape); },
         "CancelPrint"},
        {"the title bar's close cancels", [](WindowHarness& h) { h.controller.window()->close(); },
         "CancelPrint"},
        {"Enter on the focused Cancel button cancels",
         [](WindowHarness& h) {
             // Cancel needs the focus to get Enter: Print is the window's default button, so from
             // a field the same key prints.
             h.cancelButton()->setFocus();
             QTest::keyClick(h.cancelButton(), Qt::Key_Return);
         },
         "CancelPrint"},
        {"the Cancel button cancels",
         [](WindowHarness& h) { QTest::mouseClick(h.cancelButton(), Qt::LeftButton); },
         "CancelPrint"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPasswordStore store;
        WindowHarness h(store);
        h.prompt("LoginAndPassword");
        QTest::keyClicks(h.login(), "alice");
        QTest::keyClicks(h.password(), "pw");
        c.act(h);
        // Enter can press a button through an animated click, which posts only after a moment, so
        // the event loop runs until a post arrives. The assertion also guards the use of posted[0]
        // below.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !h.posted.empty(); }, vorda::test::kWaitMs));
        ASSERT_TRUE(QTest::qWaitFor([&] { return !h.controller.window()->isVisible(); },
                                    vorda::test::kWaitMs));
        // Whatever follows on a hidden window answers nothing more.
        QTest::keyClick(h.login(), Qt::Key_Return);
        QTest::keyClick(h.login(), Qt::Key_Escape);
        h.controller.window()->close();
        QTest::qWait(250); // longer than a default button's animated click
        ASSERT_EQ(h.posted.size(), 1u);
        EXPECT_EQ(h.posted[0].name, c.posted);
        EXPECT_TRUE(h.posted[0].windowVisibleDuringPost);
        if (h.posted[0].name == "Print") {
            EXPECT_EQ(h.posted[0].job->login(), "alice");
            EXPECT_EQ(h.posted[0].job->password(), "pw");
        } else {
            EXPECT_EQ(h.posted[0].prompt, &h.controller);
        }
    }
}

// Quitting the application closes every window and is called off by any that refuses: an
// open window cancels and accepts the close.
TEST(CredentialWindow, OpenWindowCancelsAndAcceptsTheCloseOfAQuit)
{
    MemoryPasswordStore store;
    WindowHarness h(store);
    h.prompt("LoginAndPassword");
    ASSERT_TRUE(h.controller.window()->isVisible());
    // close() returns whether the window accepted it. The post is expected right after this line
    // without a wait, so the cancel has to be posted within the call.
    EXPECT_TRUE(h.controller.window()->close());
    EXPECT_FALSE(h.controller.window()->isVisible());
    ASSERT_EQ(h.posted.size(), 1u);
    EXPECT_EQ(h.posted[0].name, "CancelPrint");
}

// The title bar's close takes the native window with it; it is made again while the window is
// hidden, without showing it, and the next prompt is whole: remembered login, focus, answer.
TEST(CredentialWindow, ClosedByTheTitleBarTheWindowGetsItsNativeWindowBackHiddenAndAsksAgain)
{
    MemoryPasswordStore store;
    store.addItem(remembered("alice", "secret"));
    WindowHarness h(store);
    // The second round is the real check: it prompts in a window whose native window was made
    // again after the first close. The posts are not cleared in between, hence one entry after
    // round 0 and two after round 1.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        h.prompt("LoginAndPassword");
        ASSERT_TRUE(h.controller.window()->isVisible());
        EXPECT_EQ(h.login()->text(), "alice");
        ASSERT_NE(h.controller.window()->focusWidget(), nullptr);
        EXPECT_EQ(h.controller.window()->focusWidget()->objectName(), "printButton");
        EXPECT_TRUE(h.controller.window()->close());
        ASSERT_EQ(h.posted.size(), std::size_t(round + 1));
        EXPECT_EQ(h.posted.back().name, "CancelPrint");
        // internalWinId() only reports the native window, 0 if there is none; winId() would create
        // one and so make the wait succeed by itself. The wait is there because the native window
        // may come back only after close() has returned.
        ASSERT_TRUE(QTest::qWaitFor([&] { return h.controller.window()->internalWinId() != 0; },
                                    test::kWaitMs));
        EXPECT_FALSE(h.controller.window()->isVisible());
    }
}

TEST(CredentialWindow, FocusStartsInTheFirstEmptyField)
{
    struct Case
    {
        const char* name;
        std::optional<MemoryPasswordStore::Item> item;
        const char* kind;
        const char* focused;
    };
    const Case cases[] = {
        {"nothing remembered", std::nullopt, "LoginAndPassword", "loginEdit"},
        {"login only, remembered", remembered("alice", "secret"), "Login", "printButton"},
        {"remembered, password shown", remembered("alice", "secret"), "LoginAndPassword",
         "printButton"},
        // The remembered password stays in the keychain, so even an empty one counts as given.
        {"remembered with empty password, password shown", remembered("alice", ""),
         "LoginAndPassword", "printButton"},
        // A retry does not offer the remembered password: the user types one.
        {"remembered, password retry", remembered("alice", "secret"), "LoginAndPasswordRetry",
         "passwordEdit"},
        {"remembered with empty password, login only", remembered("alice", ""), "LoginRetry",
         "printButton"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryPasswordStore store;
        if (c.item) {
            store.addItem(*c.item);
        }
        WindowHarness h(store);
        for (int round = 0; round < 2; ++round) { // first and later prompts
            h.prompt(c.kind);
            QWidget* focus = h.controller.window()->focusWidget();
            ASSERT_NE(focus, nullptr);
            EXPECT_EQ(focus->objectName().toStdString(), c.focused);
            h.controller.cancelPrint();
        }
    }
}

TEST(CredentialWindow, ControlsHaveTextsAndAccessibleNames)
{
    MemoryPasswordStore store;
    WindowHarness h(store);
    h.prompt("LoginAndPasswordRetry");
    EXPECT_FALSE(h.controller.window()->windowTitle().isEmpty());
    const std::vector<QWidget*> controls = {h.login(),        h.password(),    h.remember(),
                                            h.retryMessage(), h.printButton(), h.cancelButton(),
                                            h.notRemembered()};
    // Asks the accessibility interface, as a screen reader does, instead of the widget's
    // accessibleName(), because Qt can take the name from the control's text where none was set. A
    // control without an interface gives an empty string and so fails the name check.
    const auto accessible = [](QWidget* widget, QAccessible::Text what) {
        QAccessibleInterface* face = QAccessible::queryAccessibleInterface(widget);
        return face ? face->text(what) : QString();
    };
    for (QWidget* control : controls) {
        SCOPED_TRACE(control->objectName().toStdString());
        EXPECT_FALSE(accessible(control, QAccessible::Name).isEmpty());
    }
    EXPECT_EQ(h.passwordLabel()->buddy(), h.password());
    EXPECT_FALSE(h.retryMessage()->text().isEmpty());
    EXPECT_FALSE(h.notRemembered()->text().isEmpty());
    // The messages are read as they are shown, and the window and the login field describe
    // themselves with them while they are shown.
    for (QLabel* message : {h.retryMessage(), h.notRemembered()}) {
        EXPECT_EQ(accessible(message, QAccessible::Name), message->text());
    }
    const QString retry = h.retryMessage()->text();
    EXPECT_EQ(accessible(h.controller.window(), QAccessible::Description), retry);
    EXPECT_EQ(accessible(h.login(), QAccessible::Description), retry);
    // The same window again, now without a retry: the description set for the earlier prompt must
    // be taken back, or a screen reader would still announce a message that is no longer shown.
    h.prompt("LoginAndPassword");
    EXPECT_EQ(accessible(h.controller.window(), QAccessible::Description), QString());
    EXPECT_EQ(accessible(h.login(), QAccessible::Description), QString());
    EXPECT_FALSE(h.remember()->text().isEmpty());
    EXPECT_TRUE(h.printButton()->isDefault());
}

/// A keychain that notes, for every write, whether "Print" had been posted by then, and whose
/// stores can be made to fail.
class WatchedStore : public MemoryPasswordStore
{
public:
    bool storePassword(const std::optional<std::string>& password,
                       const std::optional<std::string>& service,
                       const std::optional<std::string>& account) override
    {
        noteWrite();
        // With storesFail set the base class is not called, so a refused store also leaves the
        // items as they were. The write is noted all the same.
        return !storesFail && MemoryPasswordStore::storePassword(password, service, account);
    }
    bool deletePassword(const std::optional<std::string>& service,
                        const std::optional<std::string>& account) override
    {
        noteWrite();
        return MemoryPasswordStore::deletePassword(service, account);
    }
    // Points at the harness's list and does not own it. It can be set only once the harness
    // exists, as the harness takes the store when it is built; while it is null, no write is
    // counted.
    const std::vector<test::Posted>* posted = nullptr;
    int writesBeforePrint = 0;
    bool storesFail = false;

private:
    void noteWrite() { writesBeforePrint += posted && posted->empty() ? 1 : 0; }
};

TEST(CredentialWindow, PrintAnswersBeforeTheKeychainIsWrittenAndThePasswordLeavesTheWindow)
{
    struct Case
    {
        const char* name;
        bool remember;
        bool print;
        std::size_t itemsAfter;
    };
    // An item for alice is stored beforehand, so the count tells the outcomes apart: remembering
    // leaves one item, forgetting deletes it, and a cancel keeps it although the box is checked.
    const Case cases[] = {
        {"print, remembering", true, true, 1},
        {"print, forgetting", false, true, 0},
        {"cancel", true, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedStore store;
        store.addItem(remembered("alice", "old"));
        WindowHarness h(store);
        store.posted = &h.posted;
        h.prompt("LoginAndPassword");
        h.retype(h.password(), "typed");
        h.setRemember(c.remember);
        QTest::mouseClick(c.print ? h.printButton() : h.cancelButton(), Qt::LeftButton);

        ASSERT_EQ(h.posted.size(), 1u);
        EXPECT_EQ(store.writesBeforePrint, 0);
        EXPECT_EQ(h.password()->text(), QString());
        // An empty text is not enough: with undo still available, the password could be brought
        // back from the field's history.
        EXPECT_FALSE(h.password()->isUndoAvailable());
        EXPECT_EQ(store.items().size(), c.itemsAfter);
        if (c.print) {
            EXPECT_EQ(h.posted[0].job->password(), "typed");
        }
    }
}

/// A keychain that lists its items but whose reads fail at once or hang until their time
/// bound, as a locked or stuck keyring does; it counts its writes.
class UnreadableStore : public MemoryPasswordStore
{
public:
    explicit UnreadableStore(bool hangs) : m_hangs(hangs) {}
    std::optional<std::string> readPassword(const std::optional<std::string>&,
                                            const std::optional<std::string>&) override
    {
        ++reads;
        if (m_hangs) {
            // The answer that never comes, waited for as long as the store's bound allows.
            (void)m_neverAnswered.get_future().wait_for(std::chrono::milliseconds(200));
            m_neverAnswered = {};
        }
        return std::nullopt;
    }
    bool lastReadFailed() const override { return true; }
    bool storePassword(const std::optional<std::string>& password,
                       const std::optional<std::string>& service,
                       const std::optional<std::string>& account) override
    {
        ++writes;
        return MemoryPasswordStore::storePassword(password, service, account);
    }
    bool deletePassword(const std::optional<std::string>& service,
                        const std::optional<std::string>& account) override
    {
        ++writes;
        return MemoryPasswordStore::deletePassword(service, account);
    }
    int reads = 0;
    int writes = 0;

private:
    bool m_hangs;
    std::promise<std::optional<std::string>> m_neverAnswered;
};

TEST(CredentialWindow, ARememberedPasswordThatCannotBeReadIsNeverSentEmpty)
{
    struct Case
    {
        const char* name;
        bool hangs;
        bool remember;
        bool byEnter;
    };
    const Case cases[] = {
        {"the read fails, remembering", false, true, false},
        {"the read fails, not remembering", false, false, true},
        {"the read hangs, remembering", true, true, true},
        {"the read hangs, not remembering", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnreadableStore store(c.hangs);
        store.addItem(remembered("alice", "secret"));
        WindowHarness h(store);
        h.prompt("LoginAndPassword");
        ASSERT_TRUE(h.controller.standsForRememberedPassword());
        h.setRemember(c.remember);
        const auto press = [&] {
            if (c.byEnter) {
                QTest::keyClick(h.controller.window()->focusWidget(), Qt::Key_Return);
            } else {
                QTest::mouseClick(h.printButton(), Qt::LeftButton);
            }
        };
        press();
        EXPECT_EQ(store.reads, 1);
        EXPECT_TRUE(h.posted.empty()) << "sent without a password";
        EXPECT_TRUE(h.controller.window()->isVisible());
        QLabel* unreadable = h.child<QLabel>("passwordUnreadableLabel");
        EXPECT_FALSE(unreadable->isHidden());
        EXPECT_TRUE(h.controller.window()->accessibleDescription().contains(unreadable->text()));
        EXPECT_EQ(h.password()->text(), QString());
        EXPECT_TRUE(h.password()->placeholderText().isEmpty());
        EXPECT_FALSE(h.controller.standsForRememberedPassword());
        EXPECT_EQ(h.controller.window()->focusWidget(), h.password());
        EXPECT_EQ(store.writes, 0);
        ASSERT_EQ(store.items().size(), 1u);
        EXPECT_EQ(store.items()[0].password, "secret");

        // Typed, the password needs no read and is the user's decision.
        QTest::keyClicks(h.password(), "typed");
        press();
        ASSERT_EQ(h.posted.size(), 1u);
        EXPECT_EQ(h.posted[0].job->password(), "typed");
        EXPECT_FALSE(h.controller.window()->isVisible());
        if (c.remember) {
            ASSERT_EQ(store.items().size(), 1u);
            EXPECT_EQ(store.items()[0].password, "typed");
        } else {
            EXPECT_TRUE(store.items().empty());
        }
        // The next prompt starts without the message.
        h.prompt("LoginAndPassword");
        EXPECT_TRUE(unreadable->isHidden());
        h.controller.cancelPrint();
    }
}

// A login-only request does not ask for the password: it goes out without the one that could
// not be read, and that item is left as it was.
TEST(CredentialWindow, ALoginOnlyPrintLeavesAnUnreadableItemAlone)
{
    UnreadableStore store(false);
    store.addItem(remembered("alice", "secret"));
    WindowHarness h(store);
    h.prompt("Login");
    QTest::mouseClick(h.printButton(), Qt::LeftButton);
    ASSERT_EQ(h.posted.size(), 1u);
    EXPECT_EQ(h.posted[0].job->login(), "alice");
    EXPECT_EQ(h.posted[0].job->password(), "");
    EXPECT_EQ(store.writes, 0);
    ASSERT_EQ(store.items().size(), 1u);
    EXPECT_EQ(store.items()[0].password, "secret");
}

TEST(CredentialWindow, TheNextPromptSaysWhenTheLoginWasNotRemembered)
{
    struct Case
    {
        const char* name;
        bool remember;
        std::string login;
        bool storesFail;
        bool available;
        bool told;
    };
    // The last two rows have a keychain that would fail in both ways, yet nothing is told, because
    // nothing was to be stored: the box was off, or the login was empty. Only a wish to remember
    // that could not be met is reported.
    const Case cases[] = {
        {"remembered", true, "alice", false, true, false},
        {"the keychain refused to store", true, "alice", true, true, true},
        {"the keychain is unavailable", true, "alice", false, false, true},
        {"not asked to remember", false, "alice", true, false, false},
        {"an empty login has nothing to remember", true, "", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WatchedStore store;
        store.storesFail = c.storesFail;
        store.setAvailable(c.available);
        WindowHarness h(store);
        h.prompt("LoginAndPassword");
        EXPECT_TRUE(h.notRemembered()->isHidden());
        h.retype(h.login(), QString::fromStdString(c.login));
        h.retype(h.password(), "pw");
        h.setRemember(c.remember);
        QTest::keyClick(h.password(), Qt::Key_Return);
        ASSERT_EQ(h.posted.size(), 1u);
        EXPECT_EQ(h.posted[0].name, "Print");

        h.prompt("Login");
        EXPECT_EQ(!h.notRemembered()->isHidden(), c.told);
        // Read out with the window, not only shown.
        EXPECT_EQ(
            h.controller.window()->accessibleDescription().contains(h.notRemembered()->text()),
            c.told);
        // Said once: the prompt after a cancel is silent again.
        h.controller.cancelPrint();
        h.prompt("Login");
        EXPECT_TRUE(h.notRemembered()->isHidden());
    }
}

// A password retry (the server refused what was sent, maybe the remembered password) never
// offers the remembered password: the field is empty and asks for one. The keychain keeps the
// item until the user's next Print: replaced with the check box on, removed with it off.
TEST(CredentialWindow, ARetryAsksForThePasswordAndTheKeychainChangesOnlyAtPrint)
{
    struct Case
    {
        const char* name;
        const char* typed; // nullptr: the remembered password as offered
        bool remember;
        bool cancelFirst;
        const char* next;
        std::vector<std::string> keptAfter;
        bool offered; // the remembered password offered again
    };
    const Case cases[] = {
        {"the remembered password, refused",
         nullptr,
         true,
         false,
         "LoginAndPasswordRetry",
         {"alice"},
         false},
        {"a typed and remembered password, refused",
         "new",
         true,
         false,
         "LoginAndPasswordRetry",
         {"alice"},
         false},
        {"a password not remembered, refused",
         "typed",
         false,
         false,
         "LoginAndPasswordRetry",
         {},
         false},
        {"the remembered password, taken",
         nullptr,
         true,
         false,
         "LoginAndPassword",
         {"alice"},
         true},
        {"a login refused: the password is not the point",
         nullptr,
         true,
         false,
         "LoginRetry",
         {"alice"},
         true},
        {"a password retry after a cancel",
         nullptr,
         true,
         true,
         "LoginAndPasswordRetry",
         {"alice"},
         false},
    };
    for (const auto& c : cases) {
        for (const bool rememberAtRetry : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (rememberAtRetry
                                                    ? ", then printed remembering"
                                                    : ", then printed without remembering"));
            MemoryPasswordStore store;
            store.addItem(remembered("alice", "secret"));
            WindowHarness h(store);
            h.prompt("LoginAndPassword");
            // The field stands for the remembered password (which stays in the keychain).
            ASSERT_FALSE(h.password()->placeholderText().isEmpty());
            if (c.typed) {
                h.retype(h.password(), c.typed);
            }
            h.setRemember(c.remember);
            QTest::mouseClick(h.printButton(), Qt::LeftButton);
            const std::string sent = c.typed ? c.typed : "secret";
            ASSERT_EQ(h.posted.size(), 1u);
            EXPECT_EQ(h.posted[0].job->password(), sent);
            if (c.cancelFirst) {
                h.prompt("LoginAndPassword");
                h.controller.cancelPrint();
            }

            h.prompt(c.next);
            std::vector<std::string> kept;
            for (const auto& item : store.items()) {
                kept.push_back(item.account.value_or(""));
            }
            EXPECT_EQ(kept, c.keptAfter);
            if (!kept.empty()) {
                EXPECT_EQ(store.readPassword(kPasswordService, "alice"), sent);
            }
            EXPECT_EQ(h.password()->text(), QString());
            EXPECT_EQ(!h.password()->placeholderText().isEmpty(), c.offered)
                << "whether the remembered password is offered again";
            if (c.offered || h.password()->isHidden()) {
                continue;
            }
            // The remembered login stays, and the check box; the user types the right password.
            const bool loginKept = !kept.empty();
            EXPECT_EQ(h.login()->text(), loginKept ? "alice" : "");
            EXPECT_EQ(h.remember()->isChecked(), loginKept);
            EXPECT_EQ(h.controller.window()->focusWidget(), loginKept ? h.password() : h.login());
            if (!loginKept) {
                h.retype(h.login(), "alice");
            }
            h.retype(h.password(), "right");
            h.setRemember(rememberAtRetry);
            QTest::mouseClick(h.printButton(), Qt::LeftButton);
            ASSERT_EQ(h.posted.size(), c.cancelFirst ? 3u : 2u);
            EXPECT_EQ(h.posted.back().job->password(), "right");
            if (rememberAtRetry) {
                ASSERT_EQ(store.items().size(), 1u);
                EXPECT_EQ(store.readPassword(kPasswordService, "alice"), "right");
            } else {
                EXPECT_TRUE(store.items().empty());
            }
        }
    }
}

} // namespace
} // namespace vorda::agent

namespace vorda::agent {
namespace {

TEST(CredentialWindow, JobIdFromThePeerIsShownAsOnePlainLine)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> jobId;
        QString shown; // empty: the line is hidden
    };
    const std::string longId(200, '7');
    // The three line breaks in a row give a single space. Of the 200 digits 64 are kept and an
    // ellipsis is added, 65 characters in all behind the prefix.
    const Case cases[] = {
        {"a plain id", "4711", "Print job: 4711"},
        {"markup stays text", "<b>1</b><img src=x>", "Print job: <b>1</b><img src=x>"},
        {"line breaks become spaces", "12\n\r\u2028ab", "Print job: 12 ab"},
        {"a long id is cut", longId, "Print job: " + QString(64, '7') + QChar(0x2026)},
        {"no id hides the line", std::nullopt, ""},
        {"an empty id hides the line", "", ""},
    };
    // One window serves all rows, so each later row also shows that the id before it is gone: the
    // long id fills the line just before the row without an id has to hide it.
    MemoryPasswordStore store;
    WindowHarness h(store);
    auto* label = h.child<QLabel>("jobLabel");
    ASSERT_NE(label, nullptr);
    // In Qt's default format a label guesses whether its text is markup, so an id with tags in it
    // could be rendered instead of being shown letter by letter.
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        h.controller.setJobId(c.jobId);
        h.prompt("Login");
        EXPECT_EQ(label->text(), c.shown);
        EXPECT_EQ(label->isVisible(), !c.shown.isEmpty());
        h.controller.cancelPrint();
    }
}

// A window the window manager left inactive tells the unnoticed handler once, with its job;
// an active one does not; every hiding of a shown window is reported.
TEST(CredentialWindow, AnInactiveWindowIsReportedUnnoticedAndItsHidingIsReported)
{
    MemoryPasswordStore store;
    WindowHarness h(store);
    QStringList unnoticed;
    int hidden = 0;
    h.controller.setUnnoticedHandler([&](const QString& jobId) { unnoticed.append(jobId); });
    h.controller.setHiddenHandler([&] { ++hidden; });
    // Started after the window's own timer with the same delay, so it fires after it.
    const auto graceOver = [] {
        // The flag is shared with the timer's callback because the wait can give up after 30
        // seconds and return while the timer is still pending; a plain local variable would then
        // be written after it is gone.
        auto over = std::make_shared<bool>(false);
        QTimer::singleShot(CredentialWindowController::kActivationGrace, [over] { *over = true; });
        EXPECT_TRUE(QTest::qWaitFor([over] { return *over; }, 30000));
    };

    h.controller.setJobId("4711");
    h.prompt("Login");
    ASSERT_TRUE(QTest::qWaitFor([&] { return h.controller.window()->isActiveWindow(); }, 30000));
    graceOver();
    EXPECT_TRUE(unnoticed.isEmpty()) << "the window got the focus";
    h.controller.cancelPrint();
    EXPECT_EQ(hidden, 1);

    // The user works in another window, which keeps the focus.
    QWidget other;
    h.controller.setJobId("4712");
    h.prompt("Login");
    // The other window takes the focus before the grace period is over, so that the prompt's own
    // timer finds the prompt inactive.
    other.show();
    other.activateWindow();
    graceOver();
    EXPECT_FALSE(h.controller.window()->isActiveWindow());
    EXPECT_EQ(unnoticed, QStringList{QStringLiteral("4712")});
    // Reporting a window as unnoticed does not hide it, so the count stays at 1, from the earlier
    // cancel, until print() hides the window.
    EXPECT_EQ(hidden, 1);
    h.controller.print();
    EXPECT_EQ(hidden, 2);

    // Gone with its controller while shown (the agent quits): reported too.
    NotificationCenter center;
    auto shortLived = std::make_unique<CredentialWindowController>(center, store);
    // The handler holds a reference to this counter and runs while the controller is being
    // destroyed, so the counter must outlive the reset() below.
    int shortLivedHidden = 0;
    shortLived->setHiddenHandler([&] { ++shortLivedHidden; });
    shortLived->showWindow();
    // Destroyed without a print or a cancel, so the one report can only come from the destruction
    // itself.
    shortLived.reset();
    EXPECT_EQ(shortLivedHidden, 1);
}

} // namespace
} // namespace vorda::agent
