#include "ModulePasswordStore.h"

#include <dlfcn.h>

namespace vorda::agent {

ModulePasswordStore::ModulePasswordStore(std::string modulePath, LogSink log,
                                         std::chrono::milliseconds budget)
    : m_modulePath(std::move(modulePath)), m_log(std::move(log)), m_budget(budget)
{}

ModulePasswordStore::~ModulePasswordStore() = default;

PasswordStore* ModulePasswordStore::store()
{
    std::call_once(m_once, [this] {
        // Local: the module's libraries resolve nothing of the agent's, nor the agent theirs.
        void* module = dlopen(m_modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) {
            const char* why = dlerror();
            m_log("The keychain cannot be used: " + std::string(why ? why : m_modulePath));
            return;
        }
        const auto create =
            reinterpret_cast<KeychainModuleEntry>(dlsym(module, kKeychainModuleEntry));
        m_store.reset(create ? create(m_budget.count()) : nullptr);
        if (!m_store) {
            m_log("The keychain cannot be used: " + m_modulePath + " has no keychain");
        }
    });
    return m_store.get();
}

bool ModulePasswordStore::loaded() const
{
    return m_store != nullptr;
}

PasswordStoreEntries ModulePasswordStore::listAccounts(const std::optional<std::string>& service)
{
    PasswordStore* s = store();
    return s ? s->listAccounts(service) : std::nullopt;
}

std::optional<std::string>
ModulePasswordStore::readPassword(const std::optional<std::string>& service,
                                  const std::optional<std::string>& account)
{
    PasswordStore* s = store();
    return s ? s->readPassword(service, account) : std::nullopt;
}

bool ModulePasswordStore::storePassword(const std::optional<std::string>& password,
                                        const std::optional<std::string>& service,
                                        const std::optional<std::string>& account)
{
    PasswordStore* s = store();
    return s && s->storePassword(password, service, account);
}

bool ModulePasswordStore::deletePassword(const std::optional<std::string>& service,
                                         const std::optional<std::string>& account)
{
    PasswordStore* s = store();
    return s && s->deletePassword(service, account);
}

} // namespace vorda::agent
