#pragma once

#include "LogSink.h"
#include "PasswordStore.h"

#include <chrono>
#include <memory>
#include <string>

namespace vorda::agent {

/// The keychain module's entry point (KeychainModule.cpp): a new SecretServicePasswordStore
/// with the given time budget, or null.
inline constexpr const char* kKeychainModuleEntry = "vorda_keychain_create";
using KeychainModuleEntry = PasswordStore* (*)(long long budgetMilliseconds);

/// The keychain (SecretServicePasswordStore, with its time budget) in a module that is loaded
/// at the first call: libsecret and GLib's GIO, which it brings, stay out of an agent whose
/// user never meets the keychain. The module loads on a thread of its own, and a call waits
/// for it at most the budget (so the first call may take up to twice the budget); a call that
/// finds it still loading fails as with a keychain that does not answer. A module that does
/// not load is logged once, and every call then fails as with a keychain that cannot be
/// reached. The module stays loaded for the process's life (a call that ran out of time may
/// still be running in it). Called from one thread at a time.
class ModulePasswordStore : public PasswordStore
{
public:
    ModulePasswordStore(std::string modulePath, LogSink log,
                        std::chrono::milliseconds budget = std::chrono::milliseconds(2000));
    ~ModulePasswordStore() override;
    ModulePasswordStore(const ModulePasswordStore&) = delete;
    ModulePasswordStore& operator=(const ModulePasswordStore&) = delete;

    PasswordStoreEntries listAccounts(const std::optional<std::string>& service) override;
    std::optional<std::string> readPassword(const std::optional<std::string>& service,
                                            const std::optional<std::string>& account) override;
    bool storePassword(const std::optional<std::string>& password,
                       const std::optional<std::string>& service,
                       const std::optional<std::string>& account) override;
    bool deletePassword(const std::optional<std::string>& service,
                        const std::optional<std::string>& account) override;
    /// The module's answer; failed too when the module was not there to ask.
    bool lastReadFailed() const override;

    /// Whether the module has been loaded (by a first call).
    bool loaded() const;

private:
    struct Loading;

    /// The module's store, loading it at the first call; null while it loads or when it did
    /// not load.
    PasswordStore* store();

    const std::string m_modulePath;
    const LogSink m_log;
    const std::chrono::milliseconds m_budget;
    std::shared_ptr<Loading> m_loading;
    PasswordStore* m_store = nullptr; // owned by m_loading once it has loaded
    bool m_failureLogged = false;
    /// The last read found the module loaded.
    bool m_lastReadReachedModule = false;
};

} // namespace vorda::agent
