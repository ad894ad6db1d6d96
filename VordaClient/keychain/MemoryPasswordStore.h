/*
 * Keeps items in a plain vector and answers the PasswordStore calls by scanning it. Reading,
 * storing and deleting match the exact service and account; listing matches the service alone. One
 * availability flag gates these calls, so failure can be switched on and off without losing the
 * items. Nothing here locks, so use from several threads needs outside synchronisation.
 */
#pragma once

#include "PasswordStore.h"

#include <algorithm>

namespace vorda::agent {

/// A keychain in memory, for tests and benchmarks where the real one is not the point.
/// Items keep their insertion order; an item may lack an account. `setAvailable(false)`
/// makes every call fail as an unreachable keychain does.
class MemoryPasswordStore : public PasswordStore
{
public:
    struct Item
    {
        std::string service;
        // An item without an account is listed, but cannot be read, replaced or deleted through
        // the interface.
        std::optional<std::string> account;
        std::string password;
    };

    void setAvailable(bool available) { m_available = available; }
    // Works while unavailable, is not counted as a write and does not look for duplicates.
    void addItem(Item item) { m_items.push_back(std::move(item)); }
    const std::vector<Item>& items() const { return m_items; }
    bool lastReadFailed() const override { return m_readFailed; }
    /// Calls that changed or tried to change the items (store and delete).
    int writeCount() const { return m_writes; }

    PasswordStoreEntries listAccounts(const std::optional<std::string>& service) override
    {
        if (!m_available || !service) {
            return std::nullopt;
        }
        std::vector<PasswordStoreEntry> entries;
        for (const auto& item : m_items) {
            if (item.service == *service) {
                entries.push_back({item.account});
            }
        }
        if (entries.empty()) {
            return std::nullopt;
        }
        return entries;
    }

    std::optional<std::string> readPassword(const std::optional<std::string>& service,
                                            const std::optional<std::string>& account) override
    {
        // Set anew by each read, so a plain miss clears an earlier failure; the other calls leave
        // it as it was.
        m_readFailed = !m_available || !service || !account;
        if (m_readFailed) {
            return std::nullopt;
        }
        const auto it = find(*service, *account);
        // An empty password gives nothing, yet does not count as a failed read.
        if (it == m_items.end() || it->password.empty()) {
            return std::nullopt;
        }
        return it->password;
    }

    bool storePassword(const std::optional<std::string>& password,
                       const std::optional<std::string>& service,
                       const std::optional<std::string>& account) override
    {
        if (!m_available || !password || !service || !account) {
            return false;
        }
        ++m_writes;
        // Erasing and appending moves a replaced item to the end: with accounts a, b, storing a
        // again lists b, a.
        std::erase_if(m_items, [&](const Item& i) { return matches(i, *service, *account); });
        m_items.push_back({*service, *account, *password});
        return true;
    }

    bool deletePassword(const std::optional<std::string>& service,
                        const std::optional<std::string>& account) override
    {
        if (!m_available || !service || !account) {
            return false;
        }
        // Counted even when no item matches, unlike a call refused above.
        ++m_writes;
        return std::erase_if(m_items,
                             [&](const Item& i) { return matches(i, *service, *account); }) > 0;
    }

private:
    static bool matches(const Item& item, const std::string& service, const std::string& account)
    {
        // An empty optional never equals a string, so an item without an account does not match
        // even "".
        return item.service == service && item.account == account;
    }
    std::vector<Item>::iterator find(const std::string& service, const std::string& account)
    {
        return std::find_if(m_items.begin(), m_items.end(),
                            [&](const Item& i) { return matches(i, service, account); });
    }

    std::vector<Item> m_items;
    bool m_available = true;
    bool m_readFailed = false;
    int m_writes = 0;
};

} // namespace vorda::agent
