#pragma once

#include "vorda/PropertyValue.h"

#include <optional>
#include <string>
#include <string_view>

namespace vorda {

/// Conversion between property-list files (through libplist) and PropertyValue.
class PropertyList
{
public:
    /// Parses an XML or binary property list. std::nullopt when the bytes are not a
    /// property list (empty, truncated, foreign format), are too large for libplist, or nest
    /// arrays and dictionaries more than 256 deep.
    static std::optional<PropertyValue> parse(std::string_view bytes);

    /// The value as an XML property list document.
    static std::string toXml(const PropertyValue& value);
};

} // namespace vorda
