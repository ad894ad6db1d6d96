#include "SecretServicePasswordStore.h"

#include "BoundedWorker.h"
#include "vorda/Wipe.h"

#include <libsecret/secret.h>

#include <functional>
#include <utility>

namespace vorda::agent {

namespace {

using Clock = BoundedWorker::Clock;
using Outcome = SecretServicePasswordStore::Outcome;

// Shortest slice worth starting a call with; below it a call fails without asking.
constexpr auto kMinimumSlice = std::chrono::milliseconds(50);

const SecretSchema* passwordSchema()
{
    // Matching without the schema name finds items that other tools (secret-tool) stored
    // with the same two attributes.
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "com.norvik.VordaClient.Password";
        s.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return &schema;
}

/// A string-to-string table that borrows its texts; valid while they are.
class Attributes
{
public:
    explicit Attributes(const std::string& service)
        : m_table(g_hash_table_new(g_str_hash, g_str_equal))
    {
        insert("service", service);
    }
    Attributes(const std::string& service, const std::string& account) : Attributes(service)
    {
        insert("account", account);
    }
    ~Attributes() { g_hash_table_unref(m_table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* get() const { return m_table; }

private:
    void insert(const char* key, const std::string& value)
    {
        g_hash_table_insert(m_table, const_cast<char*>(key), const_cast<char*>(value.c_str()));
    }
    GHashTable* m_table;
};

/// A secret the caller and the worker share; wiped when the last of them lets go.
struct SharedSecret
{
    std::string text;
    bool present = false;
    SharedSecret() = default;
    explicit SharedSecret(const std::string& t) : text(t), present(true) {}
    ~SharedSecret() { vorda::wipe(text); }
    SharedSecret(const SharedSecret&) = delete;
    SharedSecret& operator=(const SharedSecret&) = delete;
};

/// The outcome of a failed libsecret call; frees the error.
Outcome failure(GError* error)
{
    const Outcome outcome =
        g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ? Outcome::Refused
        : g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)   ? Outcome::TimedOut
                                                                     : Outcome::Failed;
    g_error_free(error);
    return outcome;
}

/// The service's items that match, as found without unlocking anything; `flags` may add
/// SECRET_SEARCH_LOAD_SECRETS. Unlocked items only; `anyLocked` tells whether others matched.
Outcome searchUnlocked(GHashTable* attributes, SecretSearchFlags flags, GCancellable* cancellable,
                       std::vector<SecretItem*>& unlocked, bool& anyLocked)
{
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        nullptr, passwordSchema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | flags), cancellable, &error);
    if (error) {
        return failure(error);
    }
    anyLocked = false;
    for (GList* node = items; node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item)) {
            anyLocked = true;
            g_object_unref(item);
        } else {
            unlocked.push_back(item);
        }
    }
    g_list_free(items);
    return Outcome::Done;
}

void unrefAll(std::vector<SecretItem*>& items)
{
    for (SecretItem* item : items) {
        g_object_unref(item);
    }
    items.clear();
}

// The shared session-bus connection libsecret uses, taken by the worker's first call and held
// until the worker ends. GDBus ends a process whose shared connection closes (SIGTERM from its
// own thread); switched off here, the agent ends through its own watch on the bus instead.
thread_local GDBusConnection* t_sessionBus = nullptr;

void holdSessionBus(GCancellable* cancellable)
{
    if (t_sessionBus) {
        return;
    }
    t_sessionBus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, nullptr);
    if (t_sessionBus) {
        g_dbus_connection_set_exit_on_close(t_sessionBus, FALSE);
    }
}

// The worker thread's own main context: whatever libsecret attaches to the thread-default
// context lands there instead of on the GUI thread's loop, and is dispatched after each call.
BoundedWorker::ThreadHooks workerContextHooks()
{
    return {
        [] {
            GMainContext* context = g_main_context_new();
            g_main_context_push_thread_default(context);
            g_main_context_unref(context);
        },
        [] {
            if (t_sessionBus) {
                g_object_unref(t_sessionBus);
                t_sessionBus = nullptr;
            }
            g_main_context_pop_thread_default(g_main_context_get_thread_default());
        },
    };
}

void dispatchPending()
{
    GMainContext* context = g_main_context_get_thread_default();
    while (context && g_main_context_iteration(context, FALSE)) {
    }
}

} // namespace

class SecretServicePasswordStore::Impl
{
public:
    explicit Impl(std::chrono::milliseconds budget)
        : m_capacity(budget), m_left(budget), m_lastEnd(Clock::now())
    {}

    /// Runs `body` on the worker within what is left of the budget, and records how the call
    /// ended. `body` gets the call's cancellable and must own everything it touches: when the
    /// budget runs out it is cancelled and left to end on its own.
    Outcome bounded(std::function<Outcome(GCancellable*)> body)
    {
        const auto start = Clock::now();
        m_left = std::min<Clock::duration>(m_capacity, m_left + (start - m_lastEnd));
        if (m_left < kMinimumSlice) {
            m_lastEnd = start;
            return m_outcome = Outcome::OutOfTime;
        }
        struct Call
        {
            GCancellable* cancellable = g_cancellable_new();
            Outcome outcome = Outcome::Failed;
            ~Call() { g_object_unref(cancellable); }
        };
        auto call = std::make_shared<Call>();
        // The thread starts with the first call: an agent whose user never meets the keychain
        // never pays for it.
        if (!m_worker) {
            m_worker = std::make_unique<BoundedWorker>("vorda-keychain", workerContextHooks());
        }
        const auto result = m_worker->run(
            [call, body = std::move(body)] {
                holdSessionBus(call->cancellable);
                call->outcome = body(call->cancellable);
                dispatchPending();
            },
            start + m_left);
        const auto end = Clock::now();
        m_left = std::max<Clock::duration>(Clock::duration::zero(), m_left - (end - start));
        m_lastEnd = end;
        switch (result) {
        case BoundedWorker::Result::Done:
            return m_outcome = call->outcome;
        case BoundedWorker::Result::Busy:
            return m_outcome = Outcome::Busy;
        case BoundedWorker::Result::TimedOut:
            break;
        }
        // The keychain does not answer: cancel the call and spend the rest of the budget, so
        // that the next calls of this burst fail at once.
        g_cancellable_cancel(call->cancellable);
        m_left = Clock::duration::zero();
        return m_outcome = Outcome::TimedOut;
    }

    Outcome m_outcome = Outcome::Done;

private:
    const Clock::duration m_capacity;
    Clock::duration m_left;
    Clock::time_point m_lastEnd;
    std::unique_ptr<BoundedWorker> m_worker;
};

SecretServicePasswordStore::SecretServicePasswordStore(std::chrono::milliseconds budget)
    : m_impl(std::make_unique<Impl>(budget))
{}

SecretServicePasswordStore::~SecretServicePasswordStore() = default;

SecretServicePasswordStore::Outcome SecretServicePasswordStore::lastOutcome() const
{
    return m_impl->m_outcome;
}

bool SecretServicePasswordStore::lastReadFailed() const
{
    return m_impl->m_outcome != Outcome::Done && m_impl->m_outcome != Outcome::NotFound;
}

PasswordStoreEntries
SecretServicePasswordStore::listAccounts(const std::optional<std::string>& service)
{
    if (!service) {
        m_impl->m_outcome = Outcome::BadArgument;
        return std::nullopt;
    }
    auto entries = std::make_shared<std::vector<PasswordStoreEntry>>();
    const Outcome outcome = m_impl->bounded([service = *service, entries](GCancellable* c) {
        const Attributes attributes(service);
        std::vector<SecretItem*> items;
        bool anyLocked = false;
        const Outcome searched =
            searchUnlocked(attributes.get(), SECRET_SEARCH_NONE, c, items, anyLocked);
        if (searched != Outcome::Done) {
            return searched;
        }
        for (SecretItem* item : items) {
            GHashTable* itemAttributes = secret_item_get_attributes(item);
            const auto* account =
                static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account"));
            entries->push_back({account ? std::optional<std::string>(account) : std::nullopt});
            g_hash_table_unref(itemAttributes);
        }
        unrefAll(items);
        if (entries->empty()) {
            return anyLocked ? Outcome::Refused : Outcome::NotFound;
        }
        return Outcome::Done;
    });
    if (outcome != Outcome::Done) {
        return std::nullopt;
    }
    return std::move(*entries);
}

std::optional<std::string>
SecretServicePasswordStore::readPassword(const std::optional<std::string>& service,
                                         const std::optional<std::string>& account)
{
    if (!service || !account) {
        m_impl->m_outcome = Outcome::BadArgument;
        return std::nullopt;
    }
    auto secret = std::make_shared<SharedSecret>();
    const Outcome outcome =
        m_impl->bounded([service = *service, account = *account, secret](GCancellable* c) {
            const Attributes attributes(service, account);
            std::vector<SecretItem*> items;
            bool anyLocked = false;
            // Searching rather than a lookup: a lookup unlocks a locked item, which prompts.
            const Outcome searched =
                searchUnlocked(attributes.get(), SECRET_SEARCH_LOAD_SECRETS, c, items, anyLocked);
            if (searched != Outcome::Done) {
                return searched;
            }
            Outcome outcome = anyLocked ? Outcome::Refused : Outcome::NotFound;
            for (SecretItem* item : items) {
                SecretValue* value = secret_item_get_secret(item);
                if (!value) {
                    continue;
                }
                gsize length = 0;
                const gchar* bytes = secret_value_get(value, &length);
                if (length > 0 && g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
                    secret->text.assign(bytes, length);
                    secret->present = true;
                }
                secret_value_unref(value);
                outcome = Outcome::Done;
                break;
            }
            unrefAll(items);
            return outcome;
        });
    if (outcome != Outcome::Done || !secret->present) {
        return std::nullopt;
    }
    return std::optional<std::string>(secret->text);
}

bool SecretServicePasswordStore::storePassword(const std::optional<std::string>& password,
                                               const std::optional<std::string>& service,
                                               const std::optional<std::string>& account)
{
    if (!password || !service || !account) {
        m_impl->m_outcome = Outcome::BadArgument;
        return false;
    }
    // Items stored by other tools may carry other attributes beside ours, so replacing is an
    // explicit delete first rather than the service's own replace-on-equal-attributes.
    deletePassword(service, account);
    auto secret = std::make_shared<SharedSecret>(*password);
    const Outcome outcome =
        m_impl->bounded([service = *service, account = *account, secret](GCancellable* c) {
            GError* error = nullptr;
            SecretService* keyring = secret_service_get_sync(SECRET_SERVICE_NONE, c, &error);
            if (error) {
                return failure(error);
            }
            SecretCollection* collection = secret_collection_for_alias_sync(
                keyring, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, &error);
            g_object_unref(keyring);
            if (error) {
                return failure(error);
            }
            if (!collection) {
                // Making a default collection would ask the user for a new keyring password.
                return Outcome::Failed;
            }
            // Never unlock to remember: that asks the user for the keyring password in a
            // prompt that nothing here is waiting for, and holds this thread until answered.
            if (secret_collection_get_locked(collection)) {
                g_object_unref(collection);
                return Outcome::Refused;
            }
            const Attributes attributes(service, account);
            const std::string label = service + " password for " + account;
            SecretValue* value = secret_value_new(
                secret->text.data(), static_cast<gssize>(secret->text.size()), "text/plain");
            SecretItem* item = secret_item_create_sync(collection, passwordSchema(),
                                                       attributes.get(), label.c_str(), value,
                                                       SECRET_ITEM_CREATE_REPLACE, c, &error);
            secret_value_unref(value);
            g_object_unref(collection);
            if (error) {
                return failure(error);
            }
            if (item) {
                g_object_unref(item);
            }
            return Outcome::Done;
        });
    return outcome == Outcome::Done;
}

bool SecretServicePasswordStore::deletePassword(const std::optional<std::string>& service,
                                                const std::optional<std::string>& account)
{
    if (!service || !account) {
        m_impl->m_outcome = Outcome::BadArgument;
        return false;
    }
    const Outcome outcome =
        m_impl->bounded([service = *service, account = *account](GCancellable* c) {
            const Attributes attributes(service, account);
            std::vector<SecretItem*> items;
            bool anyLocked = false;
            Outcome outcome =
                searchUnlocked(attributes.get(), SECRET_SEARCH_NONE, c, items, anyLocked);
            if (outcome != Outcome::Done) {
                return outcome;
            }
            outcome =
                items.empty() ? (anyLocked ? Outcome::Refused : Outcome::NotFound) : Outcome::Done;
            for (SecretItem* item : items) {
                GError* error = nullptr;
                if (!secret_item_delete_sync(item, c, &error) && error) {
                    outcome = failure(error);
                    break;
                }
            }
            unrefAll(items);
            return outcome;
        });
    return outcome == Outcome::Done;
}

} // namespace vorda::agent
