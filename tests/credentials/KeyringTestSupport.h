#pragma once

#include <optional>
#include <string>
#include <vector>

// Helpers that look at and prepare the private test keyring by other paths than the code
// under test: libsecret's generic calls and the secret-tool program.
namespace vorda::test {

struct KeyringItem
{
    std::optional<std::string> account;
    std::string secret;
    bool locked = false;
    std::string path; // the item's D-Bus object path; a new one for every stored item
};

/// Every item with service "VordaClient", in the keyring's order.
std::vector<KeyringItem> keyringItems();
/// The accounts of keyringItems(), sorted, "<none>" for an item without one.
std::vector<std::string> keyringAccounts();
/// Deletes every unlocked item with service "VordaClient".
void clearKeyring();
/// Stores raw bytes (not necessarily UTF-8) for service "VordaClient" and the account.
void storeRawSecret(const std::optional<std::string>& account, const std::string& bytes);
/// Locks the default collection. Nothing in the test session can unlock it again.
void lockDefaultCollection();

struct ToolResult
{
    int status = -1;
    std::string out; // standard output and error, each read whole
    std::string err;
};
/// Runs a program found on PATH with the arguments, writing `input` to its standard input.
ToolResult runTool(const std::vector<std::string>& argv, const std::string& input = {});
/// secret-tool store --label=... service VordaClient [account ACCOUNT], the secret on stdin.
void secretToolStore(const std::optional<std::string>& account, const std::string& secret);

/// A provider that owns org.freedesktop.secrets on the session bus and never answers, as a
/// hung keyring daemon would. Lives on a private connection of its own.
class HangingSecretService
{
public:
    HangingSecretService();
    ~HangingSecretService();
    HangingSecretService(const HangingSecretService&) = delete;
    HangingSecretService& operator=(const HangingSecretService&) = delete;

    /// Whether it became the owner of org.freedesktop.secrets.
    bool ownsName() const { return m_owned; }

private:
    void* m_connection = nullptr;
    unsigned m_filter = 0;
    bool m_owned = false;
};

} // namespace vorda::test
