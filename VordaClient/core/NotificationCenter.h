#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace vorda::agent {

inline constexpr const char* kPrintNotification = "Print";
inline constexpr const char* kCancelPrintNotification = "CancelPrint";

struct Notification
{
    std::string name;
    std::any object;
    /// The credential request a decision answers, as the prompt was told it; 0: the one
    /// waiting now.
    std::uint64_t request = 0;
};

/// An in-process notification centre: observers register for a name (any sender) and
/// run synchronously on the posting thread, in registration order, before post returns.
class NotificationCenter
{
public:
    using Observer = std::function<void(const Notification&)>;
    using Token = unsigned long;

    Token addObserver(const std::string& name, Observer observer)
    {
        std::lock_guard lock(m_mutex);
        const Token token = ++m_lastToken;
        m_observers.push_back({token, name, std::move(observer)});
        return token;
    }

    void removeObserver(Token token)
    {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_observers, [token](const Entry& e) { return e.token == token; });
    }

    void post(const std::string& name, std::any object = {}, std::uint64_t request = 0)
    {
        const Notification notification{name, std::move(object), request};
        std::vector<Observer> matching;
        {
            // Observers run outside the lock so that they may post or register in turn.
            std::lock_guard lock(m_mutex);
            for (const auto& e : m_observers) {
                if (e.name == name) {
                    matching.push_back(e.observer);
                }
            }
        }
        for (const auto& observer : matching) {
            observer(notification);
        }
    }

private:
    struct Entry
    {
        Token token;
        std::string name;
        Observer observer;
    };
    std::mutex m_mutex;
    Token m_lastToken = 0;
    std::vector<Entry> m_observers;
};

} // namespace vorda::agent
