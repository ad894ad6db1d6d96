#pragma once

#include "vorda/PropertyValue.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace vorda {

/// Reads an XML property list written in the plain form the settings are written in, to
/// the same value libplist's reading gives, without building libplist's tree first: an
/// optional "<?xml ...?>" and "<!DOCTYPE ...>" (without an internal subset), then
/// "<plist ...>", one value and "</plist>", with white space between the tags. Values:
/// <dict>, <array> (also as empty elements), <key> and <string> whose text holds no NUL byte
/// and of the entities only &amp; &lt; &gt; &quot; &apos;, <string/>, <true/>, <false/>, and
/// <integer> of decimal digits without a leading zero, at most 18 of them, after an optional '-'.
/// Containers nest at most `maxDepth` deep.
///
/// Nothing when the bytes use anything else (comments, entities, CDATA, other kinds,
/// attributes on values, a dictionary entry without its key or value, ...): libplist reads
/// them then.
std::optional<PropertyValue> readPlainXmlPropertyList(std::string_view bytes, std::size_t maxDepth);

/// libplist's reading of the bytes, converted; nothing when libplist reads nothing. Only
/// for bytes scanPropertyList found within its limits: libplist recurses once per level.
std::optional<PropertyValue> readPropertyListWithLibplist(std::string_view bytes);

} // namespace vorda
