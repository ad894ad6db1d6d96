#pragma once

#include "PasswordStore.h"

#include <chrono>
#include <memory>

namespace vorda::agent {

/// The keychain as Secret Service items (libsecret) with the attributes `service` and
/// `account`, in the default collection; the same items `secret-tool` stores and finds.
///
/// Keychain calls run on the caller's thread, one thread at a time. A keychain that is missing,
/// locked or does not answer must not freeze the window, so the calls share a time budget (2 s by
/// default): each call may take what is left of it and is cancelled from a timer thread when it
/// runs out; the budget refills at the pace of real time while no call runs. A call that finds the
/// budget spent fails at once.
class SecretServicePasswordStore : public PasswordStore
{
public:
    /// How the last call ended, for diagnostics and tests.
    enum class Outcome
    {
        Done,        ///< the keychain answered
        NotFound,    ///< no item matched
        Refused,     ///< the matching items are locked
        Failed,      ///< the keychain reported an error or could not be reached
        TimedOut,    ///< the call was cancelled when the budget ran out
        OutOfTime,   ///< the budget was spent; the keychain was not asked
        BadArgument, ///< service, account or password absent; nothing touched
    };

    explicit SecretServicePasswordStore(
        std::chrono::milliseconds budget = std::chrono::milliseconds(2000));
    ~SecretServicePasswordStore() override;
    SecretServicePasswordStore(const SecretServicePasswordStore&) = delete;
    SecretServicePasswordStore& operator=(const SecretServicePasswordStore&) = delete;

    PasswordStoreEntries listAccounts(const std::optional<std::string>& service) override;
    std::optional<std::string> readPassword(const std::optional<std::string>& service,
                                            const std::optional<std::string>& account) override;
    bool storePassword(const std::optional<std::string>& password,
                       const std::optional<std::string>& service,
                       const std::optional<std::string>& account) override;
    bool deletePassword(const std::optional<std::string>& service,
                        const std::optional<std::string>& account) override;

    Outcome lastOutcome() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace vorda::agent
