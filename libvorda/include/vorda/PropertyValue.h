#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vorda {

class PropertyValue;

/// Raw bytes of a property-list data value.
struct PropertyData
{
    std::vector<std::uint8_t> bytes;
    bool operator==(const PropertyData&) const = default;
};

/// A property-list date: seconds and microseconds since 2001-01-01 00:00:00 UTC. XML files
/// keep whole seconds only.
struct PropertyDate
{
    std::int32_t seconds = 0;
    std::int32_t microseconds = 0;
    bool operator==(const PropertyDate&) const = default;
};

/// A keyed-archive reference; kept so that such values survive a rewrite of the file.
struct PropertyUid
{
    std::uint64_t value = 0;
    bool operator==(const PropertyUid&) const = default;
};

using PropertyArray = std::vector<PropertyValue>;
using PropertyDictionary = std::map<std::string, PropertyValue, std::less<>>;

/// One property-list value of any kind, without any tie to libplist. Integers are signed
/// 64-bit (stored files keep them as unsigned 64-bit; the bits are carried over unchanged).
class PropertyValue
{
public:
    using Variant = std::variant<std::string, std::int64_t, double, bool, PropertyData,
                                 PropertyDate, PropertyUid, PropertyArray, PropertyDictionary>;

    PropertyValue() = default; // the empty text
    PropertyValue(std::string text) : m_value(std::move(text)) {}
    PropertyValue(const char* text) : m_value(std::string(text)) {}
    PropertyValue(std::int64_t number) : m_value(number) {}
    PropertyValue(int number) : m_value(static_cast<std::int64_t>(number)) {}
    PropertyValue(double number) : m_value(number) {}
    PropertyValue(bool flag) : m_value(flag) {}
    PropertyValue(PropertyData data) : m_value(std::move(data)) {}
    PropertyValue(PropertyDate date) : m_value(date) {}
    PropertyValue(PropertyUid uid) : m_value(uid) {}
    PropertyValue(PropertyArray array) : m_value(std::move(array)) {}
    PropertyValue(PropertyDictionary dictionary) : m_value(std::move(dictionary)) {}

    const Variant& variant() const { return m_value; }
    Variant& variant() { return m_value; }

    /// The value as kind T, or nullptr when it holds another kind.
    template <typename T> const T* get() const { return std::get_if<T>(&m_value); }
    template <typename T> T* get() { return std::get_if<T>(&m_value); }

    bool operator==(const PropertyValue& other) const { return m_value == other.m_value; }

    /// A short one-line description for log lines: texts as they are, numbers in decimal,
    /// booleans as "1"/"0", other kinds as "(data)", "(date)", "(uid)", "(array)",
    /// "(dictionary)" with their element count where they have one.
    std::string describe() const;

private:
    Variant m_value;
};

} // namespace vorda
