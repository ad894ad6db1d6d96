#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vorda::agent {

/// The keychain service under which the agent remembers credentials.
inline constexpr const char* kPasswordService = "VordaClient";

/// One listed keychain item of a service.
struct PasswordStoreEntry
{
    /// The item's account name; std::nullopt when the item has none.
    std::optional<std::string> account;

    bool operator==(const PasswordStoreEntry&) const = default;
};

/// The items of a service, in the order the keychain gives them; std::nullopt when none
/// matched or the keychain could not be asked, which is distinct from an empty list.
using PasswordStoreEntries = std::optional<std::vector<PasswordStoreEntry>>;

/// The keychain's generic passwords, by service and account. No call throws; every call
/// returns within a bounded time. Read, store and delete with an absent service or account
/// touch nothing and fail.
class PasswordStore
{
public:
    virtual ~PasswordStore() = default;

    /// The items of `service`; std::nullopt when none matches or the query fails.
    virtual PasswordStoreEntries listAccounts(const std::optional<std::string>& service) = 0;

    /// The password as UTF-8 text; std::nullopt when there is no such item, the query fails,
    /// the stored data is empty or is not valid UTF-8.
    virtual std::optional<std::string> readPassword(const std::optional<std::string>& service,
                                                    const std::optional<std::string>& account) = 0;

    /// After a readPassword that gave nothing: whether it failed (the keychain could not be
    /// asked, is locked or did not answer in time) rather than finding no item or an empty
    /// password. A store that cannot tell says it failed.
    virtual bool lastReadFailed() const { return true; }

    /// Replaces any earlier password of the account with `password` (its UTF-8 bytes; zero
    /// bytes for ""). Returns whether it was stored.
    virtual bool storePassword(const std::optional<std::string>& password,
                               const std::optional<std::string>& service,
                               const std::optional<std::string>& account) = 0;

    /// Deletes the password of the account. Returns false when nothing was deleted.
    virtual bool deletePassword(const std::optional<std::string>& service,
                                const std::optional<std::string>& account) = 0;
};

} // namespace vorda::agent
