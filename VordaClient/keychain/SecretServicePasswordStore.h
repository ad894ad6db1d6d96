#pragma once

#include "PasswordStore.h"

#include <chrono>
#include <memory>

namespace vorda::agent {

/// The keychain as Secret Service items (libsecret) with the attributes `service` and
/// `account`, in the default collection; the same items `secret-tool` stores and finds.
///
/// A keychain that is missing, locked or does not answer must not freeze the window or hold
/// the reply. Every call therefore runs on one worker thread of its own (with its own GLib
/// main context), and the caller waits for it at most what is left of a time budget (2 s by
/// default) shared by the calls that follow each other: each call may take what is left, the
/// budget refills at the pace of real time while no call runs, and a call that finds it spent
/// fails at once. A call that runs out of time is cancelled and reported as failed; while it
/// has not returned, later calls fail at once without asking the keychain.
///
/// No call unlocks anything: a locked item is neither listed nor read nor deleted, and storing
/// into a locked default collection is refused rather than asking the user to unlock it.
class SecretServicePasswordStore : public PasswordStore
{
public:
    /// How the last call ended, for diagnostics and tests.
    enum class Outcome
    {
        Done,        ///< the keychain answered
        NotFound,    ///< no item matched
        Refused,     ///< the matching items, or the collection to store in, are locked
        Failed,      ///< the keychain reported an error or could not be reached
        TimedOut,    ///< the call was cancelled when the budget ran out
        OutOfTime,   ///< the budget was spent; the keychain was not asked
        Busy,        ///< a call that ran out of time has not returned; the keychain was not asked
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
    /// Anything but an answer (no item, or an empty password, is an answer).
    bool lastReadFailed() const override;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace vorda::agent
