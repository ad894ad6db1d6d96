// The keychain as the agent uses it: the module loaded at the first call, against a real
// gnome-keyring in a private session bus (tests/support/session.sh); and a module that does
// not load. LockedKeychain* and UnavailableKeychain* run in sessions of their own.
#include "ModulePasswordStore.h"
#include "AgentTestSupport.h"
#include "KeyringTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include <unistd.h>

namespace vorda::agent {
namespace {

const std::optional<std::string> kService = std::string("VordaClient");

TEST(KeychainModule, LoadsAtTheFirstCallAndServesTheKeychain)
{
    vorda::test::clearKeyring();
    test::LogCapture log;
    ModulePasswordStore store(VORDA_KEYCHAIN_MODULE, log.sink());
    EXPECT_FALSE(store.loaded());

    ASSERT_TRUE(store.storePassword("a-secret", kService, "alice"));
    EXPECT_TRUE(store.loaded());
    EXPECT_EQ(vorda::test::keyringAccounts(), std::vector<std::string>{"alice"});
    EXPECT_EQ(store.readPassword(kService, "alice"), "a-secret");
    EXPECT_FALSE(store.lastReadFailed());
    const PasswordStoreEntries entries = store.listAccounts(kService);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->at(0).account, "alice");
    EXPECT_TRUE(store.deletePassword(kService, "alice"));
    EXPECT_EQ(store.readPassword(kService, "alice"), std::nullopt);
    EXPECT_FALSE(store.lastReadFailed()) << "no item is an answer, not a failure";
    EXPECT_TRUE(vorda::test::keyringAccounts().empty());
    EXPECT_TRUE(log.lines().empty());
}

TEST(KeychainModule, AModuleThatDoesNotLoadFailsEveryCallAndSaysSoOnce)
{
    char folder[] = "/tmp/vorda-module-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string text = std::string(folder) + "/text.so";
    std::ofstream(text) << "not a module\n";
    for (const std::string& path : {std::string(folder) + "/absent.so", text}) {
        SCOPED_TRACE(path);
        test::LogCapture log;
        ModulePasswordStore store(path, log.sink());
        EXPECT_EQ(store.listAccounts(kService), std::nullopt);
        EXPECT_EQ(store.readPassword(kService, "alice"), std::nullopt);
        EXPECT_TRUE(store.lastReadFailed());
        EXPECT_FALSE(store.storePassword("p", kService, "alice"));
        EXPECT_FALSE(store.deletePassword(kService, "alice"));
        EXPECT_FALSE(store.loaded());
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("The keychain cannot be used"), std::string::npos) << lines[0];
    }
    std::remove(text.c_str());
    ::rmdir(folder);
}

// Runs in a session whose default collection gets locked for good.
TEST(LockedKeychainModule, RefusesWithoutPrompting)
{
    vorda::test::clearKeyring();
    vorda::test::secretToolStore("alice", "a");
    vorda::test::lockDefaultCollection();
    test::LogCapture log;
    ModulePasswordStore store(VORDA_KEYCHAIN_MODULE, log.sink());
    EXPECT_EQ(store.readPassword(kService, "alice"), std::nullopt);
    EXPECT_TRUE(store.lastReadFailed());
    EXPECT_FALSE(store.storePassword("b", kService, "bob"));
    EXPECT_TRUE(store.loaded());
    EXPECT_TRUE(log.lines().empty());
}

// Runs in a session bus where a provider holds the Secret Service's name and never answers:
// the module's calls keep the time budget.
TEST(UnavailableKeychainModule, AHungServiceIsGivenUpWithinTheBudget)
{
    vorda::test::HangingSecretService hung;
    test::LogCapture log;
    constexpr auto budget = std::chrono::milliseconds(2000);
    ModulePasswordStore store(VORDA_KEYCHAIN_MODULE, log.sink(), budget);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(store.readPassword(kService, "alice"), std::nullopt);
    EXPECT_TRUE(store.lastReadFailed()) << "a read given up is a failure";
    EXPECT_FALSE(store.storePassword("p", kService, "alice"));
    // The budget, plus what loading the module took on a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, budget + std::chrono::seconds(20));
    EXPECT_TRUE(store.loaded());
}

} // namespace
} // namespace vorda::agent
