// Any bytes through the settings reader (XML and binary property lists): nothing may crash,
// hang or run out of memory. Whatever the reader hands to libplist must nest within the
// depth limit and hold no more values than the value limit, as libplist itself reads it
// (checked here without recursion); a value read must come out of the writer as a file the
// reader reads again. Where the direct reader of plain XML takes the bytes, it must read
// what libplist reads.
#include "vorda/PropertyList.h"

#include "PropertyListPlainXml.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

using vorda::PropertyList;
using vorda::PropertyValue;

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct Shape
{
    std::size_t depth = 0;
    std::size_t values = 0;
};

/// Depth and value count of libplist's tree, walked with a stack of our own.
Shape shapeOf(plist_t root)
{
    Shape shape;
    std::vector<std::pair<plist_t, std::size_t>> pending{{root, 0}};
    while (!pending.empty()) {
        auto [node, above] = pending.back();
        pending.pop_back();
        ++shape.values;
        const plist_type type = plist_get_node_type(node);
        if (type != PLIST_ARRAY && type != PLIST_DICT) {
            continue;
        }
        shape.depth = std::max(shape.depth, above + 1);
        if (type == PLIST_ARRAY) {
            for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
                pending.emplace_back(plist_array_get_item(node, i), above + 1);
            }
            continue;
        }
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (;;) {
            plist_t item = nullptr;
            plist_dict_next_item(node, iter, nullptr, &item);
            if (item == nullptr) {
                break;
            }
            pending.emplace_back(item, above + 1);
        }
        std::free(iter);
    }
    return shape;
}

std::size_t depthOf(const PropertyValue& value)
{
    std::size_t below = 0;
    if (const auto* array = value.get<vorda::PropertyArray>()) {
        for (const PropertyValue& item : *array) {
            below = std::max(below, depthOf(item));
        }
        return below + 1;
    }
    if (const auto* dictionary = value.get<vorda::PropertyDictionary>()) {
        for (const auto& [key, item] : *dictionary) {
            below = std::max(below, depthOf(item));
        }
        return below + 1;
    }
    return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const PropertyList::Reading reading = PropertyList::read(bytes);
    check(!(reading.refused && reading.value), "a refused list gives no value");
    if (!reading.value) {
        return 0;
    }

    // Read: libplist's own tree of it must keep within the limits.
    plist_t raw = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(size), &raw);
    check(raw != nullptr, "libplist reads what gave a value");
    const Shape shape = shapeOf(raw);
    plist_free(raw);
    check(shape.depth <= PropertyList::kMaxDepth, "depth within the limit");
    check(shape.values <= PropertyList::kMaxValues, "values within the limit");
    // Less deep where a dictionary repeats a key: the last entry of a key stands.
    check(depthOf(*reading.value) <= shape.depth, "the value nests no deeper than the tree");

    if (const auto direct = vorda::readPlainXmlPropertyList(bytes, PropertyList::kMaxDepth)) {
        const auto reference = vorda::readPropertyListWithLibplist(bytes);
        check(reference.has_value() && *reference == *direct,
              "the direct reader reads what libplist reads");
    }

    const PropertyList::Reading again = PropertyList::read(PropertyList::toXml(*reading.value));
    check(!again.refused && again.value.has_value(), "the writer's file reads back");
    return 0;
}
