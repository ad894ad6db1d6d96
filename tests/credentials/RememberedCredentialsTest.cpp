// The credential window over the real Secret Service (gnome-keyring in a private session bus):
// what it loads, what it sends and what the keychain holds afterwards. Suites named
// LockedKeychain* and UnavailableKeychain* run in sessions of their own (see CMakeLists.txt).
#include "KeyringTestSupport.h"
#include "SecretServicePasswordStore.h"
#include "WindowTestSupport.h"

#include <algorithm>

namespace vorda::agent {
namespace {

using test::WindowHarness;

// An item put into the keyring before a case starts. A null account goes to `secretToolStore` as
// it is, which then stores the secret without an account attribute.
struct Item
{
    std::optional<std::string> account;
    std::string secret;
};

using Items = std::vector<std::pair<std::string, std::string>>;

Items keyringContents()
{
    Items items;
    for (const auto& item : test::keyringItems()) {
        items.emplace_back(item.account.value_or("<none>"), item.secret);
    }
    std::sort(items.begin(), items.end());
    return items;
}

// Every stored item gets a new object path, so equal lists from two calls mean that nothing was
// added, deleted or replaced in between. `keyringContents()` cannot tell this: an item deleted and
// stored again with the same values looks unchanged there.
std::vector<std::string> keyringPaths()
{
    std::vector<std::string> paths;
    for (const auto& item : test::keyringItems()) {
        paths.push_back(item.path);
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// What the window must show right after the prompt, before anything is typed.
struct Shown
{
    std::string login;
    std::string password;
    bool checked;
};

// The button to click and, for Print, the credentials the posted job must carry. With `print`
// false both strings stay empty and are not compared.
struct Decision
{
    bool print;
    std::string login; // for "Print"
    std::string password;
};

// One run through the window: keyring before, prompt, expected fields, user's edits, button,
// keyring after. The table fills the members by position, so a new member or a changed order
// affects every row.
struct Case
{
    const char* name;
    std::vector<Item> before;
    const char* kind;
    Shown shown;
    // In the three edits null means that the user leaves the control alone, while an empty string
    // means that the field is emptied or confirmed empty. A case that cancels must set `typeLogin`
    // and `remember`, because the test dereferences both in that branch.
    std::optional<std::string> typeLogin;
    std::optional<std::string> typePassword;
    std::optional<bool> remember;
    Decision decision;
    // Compared with the sorted `keyringContents()`, so the rows must be in that order.
    Items after;
    // Checked only when true. False makes no claim that the items were replaced.
    bool untouched; // every item that was there is still the same item
};

// To read a row, take the one where another login is typed: the keyring holds alice/secret, the
// window shows both with the check box on, and only the login is changed to bob. Print must send
// bob/secret, and the keyring must end with bob alone, so the item for alice is gone. The names
// also become test names and must stay distinct once punctuation and spaces turn into underscores.
const Case kCases[] = {
    {"nothing remembered, login request, printed as it is",
     {},
     "Login",
     {"", "", false},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {true, "", ""},
     {},
     true},
    {"nothing remembered, typed with the check box on",
     {},
     "LoginAndPassword",
     {"", "", false},
     "alice",
     "pw",
     true,
     {true, "alice", "pw"},
     {{"alice", "pw"}},
     false},
    {"one item, login request, printed unchanged",
     {{"alice", "secret"}},
     "Login",
     {"alice", "secret", true},
     std::nullopt,
     std::nullopt,
     std::nullopt,
     {true, "alice", "secret"},
     {{"alice", "secret"}},
     true},
    {"one item, another login typed with the check box on",
     {{"alice", "secret"}},
     "Login",
     {"alice", "secret", true},
     "bob",
     std::nullopt,
     std::nullopt,
     {true, "bob", "secret"},
     {{"bob", "secret"}},
     false},
    {"same login, new password",
     {{"alice", "old"}},
     "LoginAndPassword",
     {"alice", "old", true},
     std::nullopt,
     "new",
     std::nullopt,
     {true, "alice", "new"},
     {{"alice", "new"}},
     false},
    {"check box off forgets",
     {{"alice", "secret"}},
     "LoginAndPassword",
     {"alice", "secret", true},
     std::nullopt,
     std::nullopt,
     false,
     {true, "alice", "secret"},
     {},
     false},
    {"check box off with another login forgets too",
     {{"alice", "secret"}},
     "LoginRetry",
     {"alice", "secret", true},
     "bob",
     std::nullopt,
     false,
     {true, "bob", "secret"},
     {},
     false},
    {"empty login forgets and stores nothing",
     {{"alice", "secret"}},
     "Login",
     {"alice", "secret", true},
     "",
     std::nullopt,
     std::nullopt,
     {true, "", "secret"},
     {},
     false},
    {"empty password is remembered as zero bytes",
     {},
     "LoginAndPassword",
     {"", "", false},
     "alice",
     "",
     true,
     {true, "alice", ""},
     {{"alice", ""}},
     false},
    {"a login differing in letter case is another account",
     {{"alice", "secret"}},
     "Login",
     {"alice", "secret", true},
     "Alice",
     std::nullopt,
     std::nullopt,
     {true, "Alice", "secret"},
     {{"Alice", "secret"}},
     false},
    {"cancel changes nothing",
     {{"alice", "secret"}},
     "LoginAndPassword",
     {"alice", "secret", true},
     "bob",
     "other",
     false,
     {false, "", ""},
     {{"alice", "secret"}},
     true},
    {"an item without account is listed but cannot be deleted",
     {{std::nullopt, "orphan"}},
     "LoginAndPassword",
     {"", "", true},
     "alice",
     "pw",
     std::nullopt,
     {true, "alice", "pw"},
     {{"<none>", "orphan"}, {"alice", "pw"}},
     false},
};

// GoogleTest finds this overload through the namespace of `Case` and uses it to describe the
// parameter. Without it a failing case would be shown as a dump of the object's bytes.
void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class RememberedCredentials : public ::testing::TestWithParam<Case>
{
protected:
    // Clears before the test, not after, so whatever an earlier test left behind, even one that
    // stopped half way, is removed. Only unlocked items can be cleared.
    void SetUp() override { test::clearKeyring(); }
    SecretServicePasswordStore store;
};

// The keyring is prepared and inspected through the test helpers, not through `store`, so an error
// in the store cannot hide itself by being made on both sides.
TEST_P(RememberedCredentials, LoadsSendsAndRemembers)
{
    const Case& c = GetParam();
    for (const auto& item : c.before) {
        test::secretToolStore(item.account, item.secret);
    }
    // Taken after the items are stored and before the window exists, so it holds the paths the
    // window finds.
    const auto pathsBefore = keyringPaths();

    WindowHarness h(store);
    h.prompt(c.kind);
    EXPECT_EQ(h.login()->text().toStdString(), c.shown.login);
    EXPECT_EQ(h.shownPassword(), c.shown.password);
    EXPECT_EQ(h.remember()->isChecked(), c.shown.checked);

    // Tests the optional, not the text: the case with an empty login has a value here and must
    // still empty the field.
    if (c.typeLogin) {
        WindowHarness::retype(h.login(), QString::fromStdString(*c.typeLogin));
    }
    if (c.typePassword) {
        WindowHarness::retype(h.password(), QString::fromStdString(*c.typePassword));
    }
    if (c.remember) {
        h.setRemember(*c.remember);
    }
    QTest::mouseClick(c.decision.print ? h.printButton() : h.cancelButton(), Qt::LeftButton);

    // Stops the test unless exactly one event was posted, since the lines below index the first.
    ASSERT_EQ(h.posted.size(), 1u);
    if (c.decision.print) {
        ASSERT_EQ(h.posted[0].name, "Print");
        EXPECT_EQ(h.posted[0].job->login(), c.decision.login);
        EXPECT_EQ(h.posted[0].job->password(), c.decision.password);
    } else {
        EXPECT_EQ(h.posted[0].name, "CancelPrint");
        EXPECT_EQ(h.posted[0].prompt, &h.controller);
        // Cancel leaves the edits standing in the controls; it neither reverts nor clears them.
        EXPECT_EQ(h.login()->text().toStdString(), *c.typeLogin);
        EXPECT_EQ(h.remember()->isChecked(), *c.remember);
    }
    EXPECT_EQ(keyringContents(), c.after);
    // Matching contents are not enough here. In "one item, login request, printed unchanged" a
    // delete followed by a store would leave alice/secret as well, but under another path.
    if (c.untouched) {
        EXPECT_EQ(keyringPaths(), pathsBefore);
    }
}

INSTANTIATE_TEST_SUITE_P(
    KeychainCases, RememberedCredentials, ::testing::ValuesIn(kCases), [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, and no
        // duplicates. "one item, login request" becomes "one_item__login_request", the comma and
        // the space giving an underscore each. The cast to unsigned char matters because `isalnum`
        // is undefined for negative values.
        std::string name = info.param.name;
        std::replace_if(
            name.begin(), name.end(),
            [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }, '_');
        return name;
    });

// For tests that need their own script instead of a row in the table, such as several prompts to
// one window.
class RememberedCredentialsOverPrompts : public ::testing::Test
{
protected:
    void SetUp() override { test::clearKeyring(); }
    SecretServicePasswordStore store;
};

TEST_F(RememberedCredentialsOverPrompts, TwoItemsLoadTheFirstListedAndPrintLeavesOne)
{
    test::secretToolStore("alice", "a");
    test::secretToolStore("bob", "b");
    // The keyring decides the order of the two items, so the test asks the store which comes first
    // instead of assuming alice.
    const auto listed = store.listAccounts(std::string(kPasswordService));
    ASSERT_TRUE(listed && listed->size() == 2u);
    const std::string first = *listed->front().account;
    const std::string firstSecret = first == "alice" ? "a" : "b";

    WindowHarness h(store);
    h.prompt("Login");
    EXPECT_EQ(h.login()->text().toStdString(), first);
    EXPECT_EQ(h.shownPassword(), firstSecret);
    EXPECT_TRUE(h.remember()->isChecked());
    QTest::mouseClick(h.printButton(), Qt::LeftButton);
    // Printing without any edit still removes the other item: if alice is listed first, bob/b is
    // gone afterwards.
    EXPECT_EQ(keyringContents(), (Items{{first, firstSecret}}));
}

TEST_F(RememberedCredentialsOverPrompts, EmptyPasswordIsStoredAgainAtEveryPrint)
{
    WindowHarness h(store);
    h.prompt("LoginAndPassword");
    QTest::keyClicks(h.login(), "alice");
    h.setRemember(true);
    QTest::mouseClick(h.printButton(), Qt::LeftButton);
    // Read before the second Print, to be compared with the paths after it.
    const auto firstPaths = keyringPaths();
    ASSERT_EQ(keyringContents(), (Items{{"alice", ""}}));

    h.prompt("Login");
    EXPECT_EQ(h.login()->text().toStdString(), "alice");
    EXPECT_EQ(h.password()->text().toStdString(), "");
    EXPECT_TRUE(h.remember()->isChecked());
    QTest::mouseClick(h.printButton(), Qt::LeftButton);
    EXPECT_EQ(keyringContents(), (Items{{"alice", ""}}));
    // The contents are the same, so only the new path shows that the item was stored again. An
    // item with a non-empty password keeps its path when printed unchanged, as the table checks.
    EXPECT_NE(keyringPaths(), firstPaths);
    // The harness keeps the events of all its prompts, so the second Print is at index 1.
    ASSERT_EQ(h.posted.size(), 2u);
    EXPECT_EQ(h.posted[1].job->login(), "alice");
    EXPECT_EQ(h.posted[1].job->password(), "");
}

TEST_F(RememberedCredentialsOverPrompts, RetryAfterPrintRefillsFromTheKeychainOnly)
{
    WindowHarness h(store);
    h.prompt("LoginAndPassword");
    QTest::keyClicks(h.login(), "alice");
    QTest::keyClicks(h.password(), "wrong");
    QTest::mouseClick(h.printButton(), Qt::LeftButton); // check box off: nothing remembered

    h.prompt("LoginAndPasswordRetry");
    // The same window had alice and "wrong" typed into it. Both fields must be blank, because a
    // new prompt fills them from the keychain, which holds nothing here.
    EXPECT_EQ(h.login()->text().toStdString(), "");
    EXPECT_EQ(h.password()->text().toStdString(), "");
    EXPECT_FALSE(h.retryMessage()->isHidden());
    EXPECT_FALSE(h.password()->isHidden());
}

// The server refuses the remembered password: the retry asks for the password and keeps the
// item; the user's Print with the check box on replaces it.
TEST_F(RememberedCredentialsOverPrompts, RefusedRememberedPasswordIsKeptUntilTheUserPrintsAnother)
{
    test::secretToolStore("alice", "old");
    WindowHarness h(store);
    h.prompt("LoginAndPassword");
    EXPECT_EQ(h.login()->text().toStdString(), "alice");
    EXPECT_TRUE(h.controller.standsForRememberedPassword());
    QTest::mouseClick(h.printButton(), Qt::LeftButton);
    ASSERT_EQ(h.posted.size(), 1u);
    EXPECT_EQ(h.posted[0].job->password(), "old");

    h.prompt("LoginAndPasswordRetry");
    EXPECT_FALSE(h.retryMessage()->isHidden());
    EXPECT_FALSE(h.password()->isHidden());
    EXPECT_EQ(h.password()->text().toStdString(), "");
    // After the refusal the empty field no longer stands for the stored password, so what is typed
    // next is what gets sent.
    EXPECT_FALSE(h.controller.standsForRememberedPassword());
    EXPECT_TRUE(h.password()->placeholderText().isEmpty());
    // The login comes back because the item is still in the keychain, unlike in the retry test
    // above, where nothing had been remembered.
    EXPECT_EQ(h.login()->text().toStdString(), "alice");
    EXPECT_TRUE(h.remember()->isChecked());
    EXPECT_EQ(keyringContents(), (Items{{"alice", "old"}}));

    QTest::keyClicks(h.password(), "right");
    QTest::mouseClick(h.printButton(), Qt::LeftButton);
    ASSERT_EQ(h.posted.size(), 2u);
    EXPECT_EQ(h.posted[1].job->password(), "right");
    // One item only: "right" has taken the place of "old" instead of being added beside it.
    EXPECT_EQ(keyringContents(), (Items{{"alice", "right"}}));
}

// The keyring is locked between the prompt and Print: nothing is sent until the user types the
// password, and the item stays as it was.
TEST(LockingKeychainWindow, PasswordThatCannotBeReadAtPrintIsTypedInstead)
{
    // Clearing and storing must come before the lock, which cannot be undone within the session.
    test::clearKeyring();
    test::secretToolStore("alice", "secret");
    SecretServicePasswordStore store;
    WindowHarness h(store);
    h.prompt("LoginAndPassword");
    // Makes sure that the prompt found the item while it was readable; otherwise the lock below
    // would test a different situation.
    ASSERT_TRUE(h.controller.standsForRememberedPassword());
    test::lockDefaultCollection();

    QTest::mouseClick(h.printButton(), Qt::LeftButton);
    EXPECT_TRUE(h.posted.empty());
    EXPECT_TRUE(h.controller.window()->isVisible());
    // The message is looked up by its Qt object name, so renaming the label breaks this test.
    QLabel* unreadable = h.child<QLabel>("passwordUnreadableLabel");
    EXPECT_FALSE(unreadable->isHidden());
    EXPECT_EQ(h.password()->text().toStdString(), "");
    EXPECT_FALSE(h.controller.standsForRememberedPassword());

    QTest::keyClicks(h.password(), "typed");
    QTest::mouseClick(h.printButton(), Qt::LeftButton);
    // Still one event in total, which also confirms that the first click sent nothing.
    ASSERT_EQ(h.posted.size(), 1u);
    EXPECT_EQ(h.posted[0].job->password(), "typed");
    // Remembering it failed (the keyring is locked), and the next prompt says so.
    h.prompt("Login");
    EXPECT_FALSE(h.notRemembered()->isHidden());
    // A locked item can still be listed with its account, so the test can check that alice is
    // there; its secret is not compared.
    const auto items = test::keyringItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, "alice");
    EXPECT_TRUE(items[0].locked);
}

// What every keychain failure must still allow: the window opens with empty fields, "Print"
// carries what the user typed, and the next prompt says that the login was not remembered.
// Returns how long the window was held: by the prompt, and by the print from Enter to the
// keychain being done with.
struct Held
{
    std::chrono::milliseconds prompt;
    std::chrono::milliseconds print;
};

// Shared by the locked, absent and hung cases, so it assumes only the `PasswordStore` interface
// and a keychain that yields nothing. The caller checks the store's outcome afterwards.
Held expectWindowWorksWithoutKeychain(PasswordStore& store)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    using std::chrono::steady_clock;
    WindowHarness h(store);
    const auto asked = steady_clock::now();
    h.prompt("LoginAndPassword");
    const auto prompted = steady_clock::now();
    EXPECT_TRUE(h.controller.window()->isVisible());
    EXPECT_EQ(h.login()->text().toStdString(), "");
    EXPECT_EQ(h.password()->text().toStdString(), "");
    QTest::keyClicks(h.login(), "bob");
    QTest::keyClicks(h.password(), "pw");
    h.setRemember(true);
    const auto start = steady_clock::now();
    QTest::keyClick(h.password(), Qt::Key_Return);
    // Taken straight after the key event returns, so the checks below do not count towards the
    // print time.
    const auto printed = steady_clock::now();
    EXPECT_EQ(h.posted.size(), 1u);
    // An ASSERT macro cannot be used in a function that returns a value, so the early return is
    // written by hand. It yields zero durations, which pass the callers' time limits, but the
    // expectation above has already failed the test.
    if (h.posted.empty()) {
        return {};
    }
    EXPECT_EQ(h.posted[0].name, "Print");
    EXPECT_EQ(h.posted[0].job->login(), "bob");
    EXPECT_EQ(h.posted[0].job->password(), "pw");
    EXPECT_FALSE(h.controller.window()->isVisible());

    // This second prompt lies outside both measured spans.
    h.prompt("Login");
    EXPECT_FALSE(h.notRemembered()->isHidden());
    return {duration_cast<milliseconds>(prompted - asked),
            duration_cast<milliseconds>(printed - start)};
}

TEST(LockedKeychainWindow, OpensEmptyAndPrintsWhatWasTyped)
{
    test::clearKeyring();
    test::secretToolStore("alice", "secret");
    test::lockDefaultCollection();
    SecretServicePasswordStore store;
    expectWindowWorksWithoutKeychain(store);
    // A locked keyring counts as refused, whereas a missing service, in the next test, counts as
    // failed.
    EXPECT_EQ(store.lastOutcome(), SecretServicePasswordStore::Outcome::Refused);
    const auto items = test::keyringItems();
    // One item means that bob was not stored and alice was not deleted.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, "alice");
    EXPECT_TRUE(items[0].locked);
}

TEST(UnavailableKeychainWindow, NoSecretServiceOnTheBus)
{
    SecretServicePasswordStore store;
    expectWindowWorksWithoutKeychain(store);
    EXPECT_EQ(store.lastOutcome(), SecretServicePasswordStore::Outcome::Failed);
}

TEST(UnavailableKeychainWindow, HungSecretServiceHoldsTheWindowOnlyForTheBudget)
{
    using namespace std::chrono_literals;
    // Declared before the store, so the name is taken before the store's first call and is given
    // up only after the store is destroyed.
    test::HangingSecretService hung;
    constexpr auto budget = 500ms;
    SecretServicePasswordStore store(budget);
    // Each wait is cut at the budget, and the calls that follow share it: were a call waited
    // for until the keychain gives up, each of these would take the bus's 25 s. The bound
    // lies between the two, generous for a busy machine.
    const Held held = expectWindowWorksWithoutKeychain(store);
    // The limit is 20 * 500 ms = 10 s for each span, well under the 25 s that a single uncut call
    // would take.
    EXPECT_LT(held.prompt, 20 * budget) << held.prompt.count() << " ms";
    EXPECT_LT(held.print, 20 * budget) << held.print.count() << " ms";
    using Outcome = SecretServicePasswordStore::Outcome;
    // Which of the three the last call reports depends on timing, so each is accepted; `Refused`
    // and `Failed` are not.
    EXPECT_TRUE(store.lastOutcome() == Outcome::TimedOut ||
                store.lastOutcome() == Outcome::OutOfTime || store.lastOutcome() == Outcome::Busy);
}

} // namespace
} // namespace vorda::agent
