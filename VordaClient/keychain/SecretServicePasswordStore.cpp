#include "SecretServicePasswordStore.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vorda::agent {

namespace {

using Clock = std::chrono::steady_clock;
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

/// Cancels the armed call's GCancellable when its deadline passes. Runs on its own thread
/// because the call it bounds blocks the caller's thread.
class CancelTimer
{
public:
    CancelTimer() : m_thread([this] { loop(); }) {}
    ~CancelTimer()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
        if (m_armed) {
            g_object_unref(m_armed);
        }
    }
    CancelTimer(const CancelTimer&) = delete;
    CancelTimer& operator=(const CancelTimer&) = delete;

    void arm(GCancellable* cancellable, Clock::time_point deadline)
    {
        GCancellable* previous = nullptr;
        {
            std::lock_guard lock(m_mutex);
            previous = std::exchange(m_armed, G_CANCELLABLE(g_object_ref(cancellable)));
            m_deadline = deadline;
        }
        m_changed.notify_all();
        if (previous) {
            g_object_unref(previous);
        }
    }

    void disarm()
    {
        GCancellable* armed = nullptr;
        {
            std::lock_guard lock(m_mutex);
            armed = std::exchange(m_armed, nullptr);
        }
        m_changed.notify_all();
        if (armed) {
            g_object_unref(armed);
        }
    }

private:
    void loop()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            if (!m_armed) {
                m_changed.wait(lock);
                continue;
            }
            m_changed.wait_until(lock, m_deadline);
            if (m_armed && !m_stop && Clock::now() >= m_deadline) {
                GCancellable* due = std::exchange(m_armed, nullptr);
                lock.unlock();
                g_cancellable_cancel(due);
                g_object_unref(due);
                lock.lock();
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    GCancellable* m_armed = nullptr;
    Clock::time_point m_deadline;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace

class SecretServicePasswordStore::Impl
{
public:
    explicit Impl(std::chrono::milliseconds budget)
        : m_capacity(budget), m_left(budget), m_lastEnd(Clock::now())
    {}

    /// Runs one keychain call within the budget. `call` gets the cancellable and the error
    /// slot and returns whether the keychain answered; the outcome is left in m_outcome.
    template <typename Call> bool bounded(Call&& call)
    {
        const auto start = Clock::now();
        m_left = std::min<Clock::duration>(m_capacity, m_left + (start - m_lastEnd));
        if (m_left < kMinimumSlice) {
            m_lastEnd = start;
            m_outcome = Outcome::OutOfTime;
            return false;
        }
        GCancellable* cancellable = g_cancellable_new();
        m_timer.arm(cancellable, start + m_left);
        GError* error = nullptr;
        const bool answered = call(cancellable, &error);
        m_timer.disarm();
        const auto end = Clock::now();
        m_left = std::max<Clock::duration>(Clock::duration::zero(), m_left - (end - start));
        m_lastEnd = end;
        if (error) {
            const bool timedOut = g_cancellable_is_cancelled(cancellable);
            m_outcome = timedOut ? Outcome::TimedOut
                        : g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)
                            ? Outcome::Refused
                            : Outcome::Failed;
            if (timedOut) {
                // The keychain does not answer: spend the rest so the next calls of this
                // burst fail at once.
                m_left = Clock::duration::zero();
            }
            g_error_free(error);
            g_object_unref(cancellable);
            return false;
        }
        g_object_unref(cancellable);
        m_outcome = Outcome::Done;
        return answered;
    }

    Outcome m_outcome = Outcome::Done;

private:
    const Clock::duration m_capacity;
    Clock::duration m_left;
    Clock::time_point m_lastEnd;
    CancelTimer m_timer;
};

SecretServicePasswordStore::SecretServicePasswordStore(std::chrono::milliseconds budget)
    : m_impl(std::make_unique<Impl>(budget))
{}

SecretServicePasswordStore::~SecretServicePasswordStore() = default;

SecretServicePasswordStore::Outcome SecretServicePasswordStore::lastOutcome() const
{
    return m_impl->m_outcome;
}

PasswordStoreEntries
SecretServicePasswordStore::listAccounts(const std::optional<std::string>& service)
{
    if (!service) {
        m_impl->m_outcome = Outcome::BadArgument;
        return std::nullopt;
    }
    const Attributes attributes(*service);
    GList* items = nullptr;
    const bool answered = m_impl->bounded([&](GCancellable* cancellable, GError** error) {
        // No unlocking: an unlock prompt would hold the window; locked items count as refused.
        items = secret_service_search_sync(nullptr, passwordSchema(), attributes.get(),
                                           SECRET_SEARCH_ALL, cancellable, error);
        return true;
    });
    if (!answered) {
        return std::nullopt;
    }
    std::vector<PasswordStoreEntry> entries;
    bool anyLocked = false;
    for (GList* node = items; node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item)) {
            anyLocked = true;
            continue;
        }
        GHashTable* itemAttributes = secret_item_get_attributes(item);
        const auto* account =
            static_cast<const char*>(g_hash_table_lookup(itemAttributes, "account"));
        entries.push_back({account ? std::optional<std::string>(account) : std::nullopt});
        g_hash_table_unref(itemAttributes);
    }
    g_list_free_full(items, g_object_unref);
    if (entries.empty()) {
        m_impl->m_outcome = anyLocked ? Outcome::Refused : Outcome::NotFound;
        return std::nullopt;
    }
    return entries;
}

std::optional<std::string>
SecretServicePasswordStore::readPassword(const std::optional<std::string>& service,
                                         const std::optional<std::string>& account)
{
    if (!service || !account) {
        m_impl->m_outcome = Outcome::BadArgument;
        return std::nullopt;
    }
    const Attributes attributes(*service, *account);
    SecretValue* value = nullptr;
    m_impl->bounded([&](GCancellable* cancellable, GError** error) {
        value = secret_password_lookupv_binary_sync(passwordSchema(), attributes.get(), cancellable,
                                                    error);
        return true;
    });
    if (!value) {
        if (m_impl->m_outcome == Outcome::Done) {
            m_impl->m_outcome = Outcome::NotFound;
        }
        return std::nullopt;
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::optional<std::string> password;
    if (length > 0 && g_utf8_validate(bytes, static_cast<gssize>(length), nullptr)) {
        password.emplace(bytes, length);
    }
    secret_value_unref(value);
    return password;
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
    const Attributes attributes(*service, *account);
    const std::string label = *service + " password for " + *account;
    SecretValue* value =
        secret_value_new(password->data(), static_cast<gssize>(password->size()), "text/plain");
    const bool stored = m_impl->bounded([&](GCancellable* cancellable, GError** error) {
        return secret_password_storev_binary_sync(passwordSchema(), attributes.get(),
                                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                  cancellable, error) != FALSE;
    });
    secret_value_unref(value);
    return stored;
}

bool SecretServicePasswordStore::deletePassword(const std::optional<std::string>& service,
                                                const std::optional<std::string>& account)
{
    if (!service || !account) {
        m_impl->m_outcome = Outcome::BadArgument;
        return false;
    }
    const Attributes attributes(*service, *account);
    const bool deleted = m_impl->bounded([&](GCancellable* cancellable, GError** error) {
        return secret_password_clearv_sync(passwordSchema(), attributes.get(), cancellable,
                                           error) != FALSE;
    });
    if (!deleted && m_impl->m_outcome == Outcome::Done) {
        m_impl->m_outcome = Outcome::NotFound;
    }
    return deleted;
}

} // namespace vorda::agent
