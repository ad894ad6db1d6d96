/*
 * Loads the keychain module on a detached thread and forwards each password call to the store it
 * creates. Every forwarding call first goes through store(), which starts the load once, waits for
 * it within the budget and then caches the raw pointer. Without a store, the call returns its
 * failure value. The loading thread and the waiting caller meet only in the shared Loading state,
 * under its mutex.
 */
#include "ModulePasswordStore.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <dlfcn.h>

namespace vorda::agent {

ModulePasswordStore::ModulePasswordStore(std::string modulePath, LogSink log,
                                         std::chrono::milliseconds budget)
    : m_modulePath(std::move(modulePath)), m_log(std::move(log)), m_budget(budget)
{}

/// The loading thread and the store share this: whoever lets go last deletes the store.
struct ModulePasswordStore::Loading
{
    // Guards the fields below until `finished` is set; the loading thread does not touch them
    // after that.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::unique_ptr<PasswordStore> store;
    std::string error;
};

ModulePasswordStore::~ModulePasswordStore() = default;

PasswordStore* ModulePasswordStore::store()
{
    if (m_store) {
        return m_store;
    }
    if (!m_loading) {
        // Set once and never reset, so a failed load is not tried again: later calls find it
        // finished and return null at once.
        m_loading = std::make_shared<Loading>();
        // Reading the module and its libraries from disk is not bounded by anything of ours.
        std::thread([loading = m_loading, path = m_modulePath, budget = m_budget] {
            // Filled without the lock, since a caller whose wait runs out must retake the mutex
            // before it can return.
            std::unique_ptr<PasswordStore> store;
            std::string error;
            // Local: the module's libraries resolve nothing of the agent's, nor the agent theirs.
            if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
                const auto create =
                    reinterpret_cast<KeychainModuleEntry>(dlsym(module, kKeychainModuleEntry));
                // A missing entry point and an entry point that returns null end in the same
                // error.
                store.reset(create ? create(budget.count()) : nullptr);
                if (!store) {
                    error = path + " has no keychain";
                }
            } else {
                const char* why = dlerror();
                error = why ? why : path;
            }
            std::lock_guard lock(loading->mutex);
            loading->store = std::move(store);
            loading->error = std::move(error);
            loading->finished = true;
            loading->done.notify_all();
        }).detach();
    }
    std::unique_lock lock(m_loading->mutex);
    // Running out of time is neither logged nor final. With a budget of 2000 ms and a load of 5 s,
    // back-to-back calls give up at 2 s and 4 s, and the third gets the store at 5 s.
    if (!m_loading->done.wait_for(lock, m_budget, [&] { return m_loading->finished; })) {
        return nullptr;
    }
    // Borrowed: m_loading keeps ownership, so the pointer is valid as long as this object holds
    // it.
    m_store = m_loading->store.get();
    if (!m_store && !m_failureLogged) {
        m_failureLogged = true;
        m_log("The keychain cannot be used: " + m_loading->error);
    }
    return m_store;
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
    // Recorded per read, because a module that finishes loading later says nothing about a read
    // that never reached it.
    m_lastReadReachedModule = s != nullptr;
    return s ? s->readPassword(service, account) : std::nullopt;
}

bool ModulePasswordStore::lastReadFailed() const
{
    // True before any read. Otherwise m_store is non-null here, since it is not cleared once set.
    return !m_lastReadReachedModule || m_store->lastReadFailed();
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
