#pragma once

#include "vorda/PropertyValue.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorda {

/// Conversion between property-list files (through libplist) and PropertyValue.
class PropertyList
{
public:
    /// Arrays and dictionaries nest at most this deep. Settings nest three levels.
    static constexpr std::size_t kMaxDepth = 256;
    /// A binary list may name one object from many places; expanded, it may give at most
    /// this many values (a list without shared objects has fewer values than bytes).
    static constexpr std::size_t kMaxValues = std::size_t{1} << 20;

    struct Reading
    {
        std::optional<PropertyValue> value; // std::nullopt: not read
        /// True when the bytes nest deeper, or expand to more values, than the limits above
        /// (or are XML with more containers than kMaxDepth in a form whose depth cannot be
        /// told cheaply). Such bytes are never handed to libplist, which recurses once per
        /// level and copies shared objects at each place.
        bool refused = false;
    };

    /// Reads an XML or binary property list. No value when the bytes are not a property list
    /// (empty, truncated, foreign format), are too large for libplist, or are refused.
    static Reading read(std::string_view bytes);

    /// read(bytes).value
    static std::optional<PropertyValue> parse(std::string_view bytes);

    /// The value as an XML property list document.
    static std::string toXml(const PropertyValue& value);
};

} // namespace vorda
