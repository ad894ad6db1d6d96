// The Secret Service keychain against a real gnome-keyring in a private session bus
// (tests/support/session.sh). Suites named LockedKeychain* and UnavailableKeychain* run in sessions
// of their own (see CMakeLists.txt).
#include "SecretServicePasswordStore.h"
#include "KeyringTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace vorda::agent {
namespace {

using test::keyringAccounts;
using test::keyringItems;
using Outcome = SecretServicePasswordStore::Outcome;
using Accounts = std::vector<std::optional<std::string>>;

// Calls the store directly and checks the keyring through secret-tool and the test support as
// well, so an error shared by the store's own writing and reading would still show. KeychainStore
// clears the keyring before each test, LockedKeychain seeds and locks it once, and the
// UnavailableKeychain tests have no provider or one that never answers. A false or absent result
// says only that a call gave nothing; lastOutcome() gives the reason and belongs to the latest
// call, so it is read before the next one.
const std::optional<std::string> kService = std::string("VordaClient");

// Dereferences the list, so the caller must have asserted that it is present. Sorting removes the
// keychain's order; an absent account compares less than any string and comes first.
Accounts accountsOf(const PasswordStoreEntries& entries)
{
    Accounts accounts;
    for (const auto& e : *entries) {
        accounts.push_back(e.account);
    }
    std::sort(accounts.begin(), accounts.end());
    return accounts;
}

// Each test gets a new store, so time that one test spends on the keychain does not reduce the
// budget of the next.
class KeychainStore : public ::testing::Test
{
protected:
    void SetUp() override { test::clearKeyring(); }
    SecretServicePasswordStore store;
};

TEST_F(KeychainStore, ListingNothingIsAbsentNotEmpty)
{
    // No match and a failed call both give an absent list; NotFound is what tells them apart.
    EXPECT_EQ(store.listAccounts(kService), std::nullopt);
    EXPECT_EQ(store.lastOutcome(), Outcome::NotFound);
}

TEST_F(KeychainStore, ListsItemsStoredBySecretToolIncludingOneWithoutAccount)
{
    // gnome-keyring replaces any item whose attributes include the new ones, so the item
    // without an account goes in first.
    test::secretToolStore(std::nullopt, "orphan");
    test::secretToolStore("alice", "a-secret");
    test::secretToolStore("bob", "b-secret");
    // Has an account too, but under another service, so it must not appear in the list for
    // kService.
    test::runTool({"secret-tool", "store", "--label=other", "service", "Other", "account", "eve"},
                  "x");

    const PasswordStoreEntries entries = store.listAccounts(kService);
    ASSERT_TRUE(entries);
    EXPECT_EQ(accountsOf(entries), (Accounts{std::nullopt, "alice", "bob"}));
    EXPECT_EQ(store.readPassword(kService, "alice"), "a-secret");
    EXPECT_EQ(store.readPassword(kService, "bob"), "b-secret");
    // Finding eve under her own service proves that she was stored, and that her absence above
    // comes from matching the service.
    EXPECT_EQ(store.listAccounts(std::string("Other"))->size(), 1u);
}

TEST_F(KeychainStore, StoreReplacesAndIsVisibleToSecretTool)
{
    test::secretToolStore("alice", "old");
    // Replaces an item that secret-tool created; the next call replaces one written by the store
    // itself. A single alice afterwards shows that neither call added a second item.
    ASSERT_TRUE(store.storePassword("new", kService, "alice"));
    ASSERT_TRUE(store.storePassword("newer", kService, "alice"));

    EXPECT_EQ(keyringAccounts(), std::vector<std::string>{"alice"});
    EXPECT_EQ(store.readPassword(kService, "alice"), "newer");
    const auto search = test::runTool({"secret-tool", "search", "--all", "service", "VordaClient"});
    EXPECT_EQ(search.status, 0);
    // secret-tool search prints the attributes to stderr and the secret to stdout, hence the two
    // streams.
    EXPECT_NE(search.err.find("attribute.account = alice"), std::string::npos) << search.err;
    EXPECT_NE(search.out.find("secret = newer"), std::string::npos) << search.out;
    const auto lookup =
        test::runTool({"secret-tool", "lookup", "service", "VordaClient", "account", "alice"});
    EXPECT_EQ(lookup.out, "newer");
}

TEST_F(KeychainStore, EmptyPasswordIsStoredAsZeroBytesAndReadsAsAbsent)
{
    ASSERT_TRUE(store.storePassword("", kService, "alice"));
    const auto items = keyringItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].account, "alice");
    EXPECT_EQ(items[0].secret.size(), 0u);
    // The item exists, yet the result is the same as for an unknown account: the return value
    // alone cannot tell an empty password from a missing one.
    EXPECT_EQ(store.readPassword(kService, "alice"), std::nullopt);
}

TEST_F(KeychainStore, ReadGivesAbsentForWhatIsNotText)
{
    // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here nothing follows it, so the
    // secret is not valid text. storeRawSecret() puts it in without going through the store.
    test::storeRawSecret("latin1", "caf\xe9");
    EXPECT_EQ(store.readPassword(kService, "latin1"), std::nullopt);
    EXPECT_EQ(store.readPassword(kService, "nobody"), std::nullopt);
    EXPECT_EQ(store.lastOutcome(), Outcome::NotFound);
    // A two-byte letter and the three-byte euro sign must come back byte for byte.
    ASSERT_TRUE(store.storePassword("p\xc3\xa4ss \xe2\x82\xac", kService, "utf8"));
    EXPECT_EQ(store.readPassword(kService, "utf8"), "p\xc3\xa4ss \xe2\x82\xac");
}

TEST_F(KeychainStore, AccountsDifferingInCaseAreDistinct)
{
    ASSERT_TRUE(store.storePassword("lower", kService, "alice"));
    // If accounts were matched without regard to case, this would replace the first item, and the
    // delete below would remove the only one left.
    ASSERT_TRUE(store.storePassword("upper", kService, "Alice"));
    EXPECT_EQ(keyringAccounts(), (std::vector<std::string>{"Alice", "alice"}));
    EXPECT_EQ(store.readPassword(kService, "alice"), "lower");
    EXPECT_EQ(store.readPassword(kService, "Alice"), "upper");
    EXPECT_TRUE(store.deletePassword(kService, "Alice"));
    EXPECT_EQ(keyringAccounts(), std::vector<std::string>{"alice"});
}

TEST_F(KeychainStore, DeleteReportsWhetherSomethingWasDeleted)
{
    test::secretToolStore("alice", "a");
    test::secretToolStore("bob", "b");
    EXPECT_TRUE(store.deletePassword(kService, "alice"));
    // The same call again finds nothing and says so with false and NotFound; bob is untouched by
    // either call.
    EXPECT_FALSE(store.deletePassword(kService, "alice"));
    EXPECT_EQ(store.lastOutcome(), Outcome::NotFound);
    EXPECT_EQ(keyringAccounts(), std::vector<std::string>{"bob"});
}

TEST_F(KeychainStore, AbsentArgumentsTouchNothing)
{
    test::secretToolStore("alice", "a");
    const std::optional<std::string> none;
    struct Case
    {
        const char* name;
        // Reduces each call to one bool, with has_value() for listing and reading, so that calls
        // with different return types can share the loop.
        std::function<bool()> call;
    };
    const Case cases[] = {
        {"list, no service", [&] { return store.listAccounts(none).has_value(); }},
        {"read, no account", [&] { return store.readPassword(kService, none).has_value(); }},
        {"read, no service", [&] { return store.readPassword(none, "alice").has_value(); }},
        {"store, no password", [&] { return store.storePassword(none, kService, "alice"); }},
        {"store, no account", [&] { return store.storePassword("p", kService, none); }},
        {"delete, no account", [&] { return store.deletePassword(kService, none); }},
        {"delete, no service", [&] { return store.deletePassword(none, "alice"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(c.call());
        EXPECT_EQ(store.lastOutcome(), Outcome::BadArgument);
    }
    // Alice's item is intact, so a delete without an account did not fall back to matching the
    // whole service.
    const auto items = keyringItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].secret, "a");
}

// Runs in a session whose default collection gets locked for good.
class LockedKeychain : public ::testing::Test
{
protected:
    // Runs once for the suite, because after the lock the keyring can no longer be cleared or
    // seeded for each test. Tests added here share this one locked item.
    static void SetUpTestSuite()
    {
        test::clearKeyring();
        test::secretToolStore("alice", "a");
        test::lockDefaultCollection();
    }
    SecretServicePasswordStore store;
};

TEST_F(LockedKeychain, RefusesEveryCallWithoutPrompting)
{
    // Alice's item exists, and the listing is still absent. Refused instead of NotFound lets a
    // caller tell a locked keychain from an empty one.
    EXPECT_EQ(store.listAccounts(kService), std::nullopt);
    EXPECT_EQ(store.lastOutcome(), Outcome::Refused);
    EXPECT_EQ(store.readPassword(kService, "alice"), std::nullopt);
    EXPECT_EQ(store.lastOutcome(), Outcome::Refused);
    EXPECT_FALSE(store.storePassword("b", kService, "bob"));
    EXPECT_EQ(store.lastOutcome(), Outcome::Refused);
    EXPECT_FALSE(store.deletePassword(kService, "alice"));
    EXPECT_EQ(store.lastOutcome(), Outcome::Refused);
    // One item, still locked: bob was not added, alice was not deleted, and no call unlocked the
    // collection.
    const auto items = keyringItems();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].locked);
}

// Runs in a session bus where nothing provides the Secret Service.
TEST(UnavailableKeychain, NoSecretServiceOnTheBusFails)
{
    SecretServicePasswordStore store;
    EXPECT_EQ(store.listAccounts(kService), std::nullopt);
    // A missing service is reported as Failed, not as NotFound, so it is not mistaken for a
    // keychain without logins.
    EXPECT_EQ(store.lastOutcome(), Outcome::Failed);
    EXPECT_EQ(store.readPassword(kService, "alice"), std::nullopt);
    EXPECT_FALSE(store.storePassword("p", kService, "alice"));
    EXPECT_FALSE(store.deletePassword(kService, "alice"));
    EXPECT_EQ(store.lastOutcome(), Outcome::Failed);
}

TEST(UnavailableKeychain, HungServiceIsCancelledAndTheBudgetSharedAcrossCalls)
{
    // Declared before the store so that it outlives it; the calls meet a provider that holds the
    // name and stays silent.
    test::HangingSecretService hung;
    constexpr auto budget = std::chrono::milliseconds(2000);
    SecretServicePasswordStore store(budget);

    // Nothing answers, so this call waits until the store cancels it and uses up the 2000 ms.
    EXPECT_EQ(store.listAccounts(kService), std::nullopt);
    EXPECT_EQ(store.lastOutcome(), Outcome::TimedOut);
    // The rest of the same burst does not wait again. Between two calls the budget refills
    // by the time that passed, so a busy machine that pauses this thread may let a call ask
    // (and be cancelled) for that long; the burst as a whole stays far below a budget each.
    const auto spentAlready = [&] {
        return store.lastOutcome() == Outcome::OutOfTime ||
               store.lastOutcome() == Outcome::TimedOut;
    };
    const auto burst = std::chrono::steady_clock::now();
    EXPECT_FALSE(store.storePassword("p", kService, "alice"));
    EXPECT_TRUE(spentAlready());
    EXPECT_EQ(store.readPassword(kService, "alice"), std::nullopt);
    EXPECT_TRUE(spentAlready());
    // Both calls together must take less than 2 s; with a full budget for each they would take
    // about 4 s.
    EXPECT_LT(std::chrono::steady_clock::now() - burst, budget);

    // Idle time refills the budget: the keychain is asked again, and cancelled again. The
    // wait is the idle time itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_FALSE(store.deletePassword(kService, "alice"));
    // TimedOut, not OutOfTime, shows that the call really asked the keychain again, although the
    // pause refilled only part of the 2000 ms.
    EXPECT_EQ(store.lastOutcome(), Outcome::TimedOut);
}

} // namespace
} // namespace vorda::agent
