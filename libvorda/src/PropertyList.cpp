/*
 * Converts between property list bytes and PropertyValue trees, with libplist as the general
 * parser and the only writer. Reading passes the bytes through a limit scan first, then tries the
 * direct XML reader, and falls back to building a libplist tree that is copied node by node and
 * freed. Writing goes the other way: a libplist tree is built from the value, printed as XML and
 * freed. The scan has to stay ahead of both readers, because the recursive conversion relies on
 * its depth limit.
 */
#include "vorda/PropertyList.h"

#include "PropertyListPlainXml.h"
#include "PropertyListScan.h"

#include <plist/plist.h>

#include <cstdlib>
#include <limits>
#include <memory>

namespace vorda {

namespace {

struct PlistDeleter
{
    // Frees the node together with everything below it, so only a root may be held this way; a
    // child held too would be freed twice.
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

struct FreeDeleter
{
    // For text that libplist allocates and hands over, as plist_get_key_val and plist_to_xml do.
    void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// Recursion is bounded: read() hands over nothing nested deeper than kMaxDepth.
PropertyValue fromNode(plist_t node);

PropertyArray arrayFromNode(plist_t node)
{
    PropertyArray array;
    const uint32_t size = plist_array_get_size(node);
    array.reserve(size);
    for (uint32_t i = 0; i < size; ++i) {
        // The item still belongs to the array node; fromNode copies from it, and nothing here
        // frees it.
        array.push_back(fromNode(plist_array_get_item(node, i)));
    }
    return array;
}

PropertyDictionary dictionaryFromNode(plist_t node)
{
    PropertyDictionary dictionary;
    plist_dict_iter iter = nullptr;
    plist_dict_new_iter(node, &iter);
    if (iter == nullptr) {
        return dictionary;
    }
    for (;;) {
        // Reset on every round, since a value still null after the call is what marks the end of
        // the entries.
        plist_t value = nullptr;
        // Not asking for the key here: libplist asserts that it is a key node, and a crafted
        // binary list can put another kind there.
        plist_dict_next_item(node, iter, nullptr, &value);
        if (value == nullptr) {
            break;
        }
        plist_t keyNode = plist_dict_item_get_key(value);
        if (keyNode == nullptr || plist_get_node_type(keyNode) != PLIST_KEY) {
            continue; // an entry without a usable key is left out
        }
        char* rawKey = nullptr;
        plist_get_key_val(keyNode, &rawKey);
        CString key(rawKey);
        if (key) {
            // With a repeated key the later entry replaces the earlier one, the result the direct
            // XML reader gives too.
            dictionary.insert_or_assign(std::string(key.get()), fromNode(value));
        }
    }
    // The iterator is a separate allocation outside the tree, so freeing the root would not
    // release it.
    std::free(iter);
    return dictionary;
}

// Copies a node and all below it, calling itself through the array and dictionary helpers. The
// result keeps no pointer into the tree, which lets the caller free it afterwards.
PropertyValue fromNode(plist_t node)
{
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t flag = 0;
        plist_get_bool_val(node, &flag);
        return PropertyValue(flag != 0);
    }
    case PLIST_UINT: {
        uint64_t number = 0;
        plist_get_uint_val(node, &number);
        // libplist keeps every integer unsigned; negative numbers come back as their bits.
        return PropertyValue(static_cast<std::int64_t>(number));
    }
    case PLIST_REAL: {
        double number = 0;
        plist_get_real_val(node, &number);
        return PropertyValue(number);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // Built from pointer and length, so the text does not end early at a NUL byte.
        return PropertyValue(text ? std::string(text, length) : std::string());
    }
    case PLIST_KEY: {
        char* raw = nullptr;
        plist_get_key_val(node, &raw);
        CString text(raw);
        return PropertyValue(std::string(text ? text.get() : ""));
    }
    case PLIST_ARRAY:
        return PropertyValue(arrayFromNode(node));
    case PLIST_DICT:
        return PropertyValue(dictionaryFromNode(node));
    case PLIST_DATE: {
        PropertyDate date;
        plist_get_date_val(node, &date.seconds, &date.microseconds);
        return PropertyValue(date);
    }
    case PLIST_DATA: {
        uint64_t length = 0;
        const char* bytes = plist_get_data_ptr(node, &length);
        PropertyData data;
        if (bytes) {
            data.bytes.assign(reinterpret_cast<const std::uint8_t*>(bytes),
                              reinterpret_cast<const std::uint8_t*>(bytes) + length);
        }
        return PropertyValue(std::move(data));
    }
    case PLIST_UID: {
        uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        return PropertyValue(PropertyUid{uid});
    }
    case PLIST_NONE:
        break;
    }
    // Also reached for a node kind that no case lists.
    return PropertyValue();
}

// Builds a new tree that the caller owns. The overload is picked by the alternative the value
// holds, and containers call back here for their items.
plist_t toNode(const PropertyValue& value)
{
    struct Builder
    {
        plist_t operator()(const std::string& text) const { return plist_new_string(text.c_str()); }
        plist_t operator()(std::int64_t number) const
        {
            return plist_new_uint(static_cast<uint64_t>(number));
        }
        plist_t operator()(double number) const { return plist_new_real(number); }
        plist_t operator()(bool flag) const { return plist_new_bool(flag ? 1 : 0); }
        plist_t operator()(const PropertyData& data) const
        {
            return plist_new_data(reinterpret_cast<const char*>(data.bytes.data()),
                                  data.bytes.size());
        }
        plist_t operator()(const PropertyDate& date) const
        {
            return plist_new_date(date.seconds, date.microseconds);
        }
        plist_t operator()(const PropertyUid& uid) const { return plist_new_uid(uid.value); }
        plist_t operator()(const PropertyArray& array) const
        {
            plist_t node = plist_new_array();
            for (const PropertyValue& item : array) {
                // The parent takes over the new child, so freeing the root is enough.
                plist_array_append_item(node, toNode(item));
            }
            return node;
        }
        plist_t operator()(const PropertyDictionary& dictionary) const
        {
            plist_t node = plist_new_dict();
            for (const auto& [key, item] : dictionary) {
                plist_dict_set_item(node, key.c_str(), toNode(item));
            }
            return node;
        }
    };
    return std::visit(Builder{}, value.variant());
}

} // namespace

PropertyList::Reading PropertyList::read(std::string_view bytes)
{
    Reading reading;
    // libplist takes a 32-bit length: a size of 2^32 + 8 would be cut to 8 by the later cast.
    if (bytes.empty() || bytes.size() > std::numeric_limits<uint32_t>::max()) {
        return reading;
    }
    switch (scanPropertyList(bytes, kMaxDepth, kMaxValues)) {
    case PropertyListScanResult::Within:
        break;
    case PropertyListScanResult::Malformed:
        return reading; // libplist would refuse it as well
    case PropertyListScanResult::TooDeep:
    case PropertyListScanResult::TooManyValues:
    case PropertyListScanResult::Unchecked:
        // Tells a list turned away by the limits, or one the scan could not follow, from a
        // malformed one, which leaves without this flag.
        reading.refused = true;
        return reading;
    }
    // Settings as written are read directly; libplist's tree would be built only to be
    // converted and freed again, which costs as much as the rest of the reading.
    reading.value = readPlainXmlPropertyList(bytes, kMaxDepth);
    // No value here only means that the bytes are not in the plain form; a binary list, for one,
    // takes this way.
    if (!reading.value) {
        reading.value = readPropertyListWithLibplist(bytes);
    }
    return reading;
}

std::optional<PropertyValue> readPropertyListWithLibplist(std::string_view bytes)
{
    plist_t raw = nullptr;
    // The cast relies on the size check in read(). Failure is seen from the pointer staying null,
    // not from a return code.
    plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &raw);
    if (raw == nullptr) {
        return std::nullopt;
    }
    PlistPtr root(raw);
    return fromNode(raw);
}

std::optional<PropertyValue> PropertyList::parse(std::string_view bytes)
{
    // Drops the refused flag, so callers who need the reason for a missing value use read().
    return read(bytes).value;
}

std::string PropertyList::toXml(const PropertyValue& value)
{
    PlistPtr root(toNode(value));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(root.get()), &xml, &length);
    CString owned(xml);
    // The length gives the end of the text; without a buffer the result is an empty string.
    return owned ? std::string(owned.get(), length) : std::string();
}

} // namespace vorda
