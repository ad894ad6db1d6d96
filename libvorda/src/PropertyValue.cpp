/*
 * Turns a property-list value into a short text by visiting the variant inside it. Text and
 * numbers show their content, while data, arrays and dictionaries show only their size, so nested
 * values are not walked.
 */
#include "vorda/PropertyValue.h"

#include <fmt/format.h>

namespace vorda {

std::string PropertyValue::describe() const
{
    struct Describer
    {
        std::string operator()(const std::string& text) const { return text; }
        std::string operator()(std::int64_t number) const { return std::to_string(number); }
        // fmt writes the shortest digits that read back as the same double: 0.1 gives "0.1", where
        // std::to_string would give "0.100000".
        std::string operator()(double number) const { return fmt::format("{}", number); }
        std::string operator()(bool flag) const { return flag ? "1" : "0"; }
        std::string operator()(const PropertyData& data) const
        {
            return fmt::format("(data of {} bytes)", data.bytes.size());
        }
        std::string operator()(const PropertyDate&) const { return "(date)"; }
        std::string operator()(const PropertyUid&) const { return "(uid)"; }
        std::string operator()(const PropertyArray& array) const
        {
            return fmt::format("(array of {})", array.size());
        }
        std::string operator()(const PropertyDictionary& dictionary) const
        {
            return fmt::format("(dictionary of {})", dictionary.size());
        }
    };
    return std::visit(Describer{}, m_value);
}

} // namespace vorda
