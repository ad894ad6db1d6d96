#pragma once

#include <cstddef>
#include <string_view>

namespace vorda {

/// What a look at property-list bytes finds before anything is built from them.
enum class PropertyListScanResult
{
    Within,        // nests and counts within the limits
    Malformed,     // a binary list libplist would not read whole, or not safely: tables
                   // pointing nowhere, an object containing itself, a dictionary key that
                   // is no text or holds a NUL
    TooDeep,       // arrays and dictionaries nest deeper than the limit
    TooManyValues, // a binary list whose shared objects expand to more values than the limit
    Unchecked,     // XML with more containers than the depth limit, in a form the scan
                   // does not follow: its depth cannot be vouched for
};

/// Scans the bytes the way libplist will read them, without recursion and in time linear in
/// their size, so that libplist is never handed a list it would recurse through too deeply
/// (its reader and plist_free recurse once per level) or expand without bound (a binary list
/// may refer to one object from many places, and libplist copies it at each).
///
/// Binary lists ("bplist00") are walked through their offset table from the root object,
/// each object once, with every reference of arrays, sets and dictionaries (keys included)
/// followed. XML is first counted: with no more "<array" and "<dict" in it than the limit it
/// cannot nest deeper. Otherwise its tags are followed as libplist tokenises them (comments,
/// CDATA, processing instructions, quoted attribute values, empty elements).
PropertyListScanResult scanPropertyList(std::string_view bytes, std::size_t maxDepth,
                                        std::size_t maxValues);

} // namespace vorda
