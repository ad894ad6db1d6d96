#include "ConfigTestSupport.h"

#include "vorda/PropertyList.h"

#include "PropertyListPlainXml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

using namespace vorda;
using namespace vorda::test;

namespace {

std::string repeat(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) {
        out += text;
    }
    return out;
}

std::string xmlDocument(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + body + "</plist>";
}

/// Arrays and dictionaries on the longest path down.
std::size_t depthOf(const PropertyValue& value)
{
    // A text or number counts 0, an empty list 1 and a list holding an empty list 2. The deepest
    // child decides; the number of children has no influence.
    std::size_t below = 0;
    if (const PropertyArray* array = value.get<PropertyArray>()) {
        for (const PropertyValue& item : *array) {
            below = std::max(below, depthOf(item));
        }
        return below + 1;
    }
    if (const PropertyDictionary* dictionary = value.get<PropertyDictionary>()) {
        for (const auto& [key, item] : *dictionary) {
            below = std::max(below, depthOf(item));
        }
        return below + 1;
    }
    return 0;
}

/// Lists nested `depth` deep as a binary list's root.
std::string binaryChain(int depth)
{
    // Built from the inside out, so the outermost list is added last and its index is the root. A
    // depth of 3 gives objects 0, 1 and 2, where 2 holds 1 and 1 holds 0.
    BinaryPlistBuilder list;
    std::uint32_t inner = list.array({});
    for (int i = 1; i < depth; ++i) {
        inner = list.array({inner});
    }
    return list.bytes(inner);
}

/// Each list holds the next one twice: 2^levels values once expanded.
std::string binaryShared(int levels)
{
    // The file stays small while the value explodes: 3 levels need 4 objects and expand to 8
    // texts, 40 levels need just 41 objects. The nesting is only as deep as the number of levels,
    // so a depth limit alone does not catch this.
    BinaryPlistBuilder list;
    std::uint32_t inner = list.ascii("x");
    for (int i = 0; i < levels; ++i) {
        inner = list.array({inner, inner});
    }
    return list.bytes(inner);
}

// One input with its expected outcome. Three outcomes are possible: a value with its depth, a
// refusal without a value, and neither, when the bytes are within the limits but are no readable
// list.
struct ReadCase
{
    const char* name;
    std::string bytes;
    // True only when the input goes over a limit; damaged input has false here and no depth.
    bool refused;
    std::optional<std::size_t> depth; // of the value read; nullopt: no value
};

std::vector<ReadCase> readCases()
{
    // 300 is more than the 256 levels allowed, so these rows show that lists side by side are not
    // mistaken for nested ones. The expected depth is 2: the outer list and its empty children.
    const std::string siblings = repeat("<array/>", 300);
    // 256 levels pass and 257 are refused, in XML as in binary. The rows with hidden closing tags
    // open 300 real lists, each followed by a false </array> inside a comment, attribute value,
    // CDATA section or processing instruction. Taking those for real would bring the depth back to
    // 0 each time and let the 300 levels through. After a DOCTYPE with an internal subset, the 300
    // flat lists are refused while two lists are still read.
    std::vector<ReadCase> rows = {
        {"XML lists 256 deep", xmlDocument(repeat("<array>", 256) + repeat("</array>", 256)), false,
         256},
        {"XML lists 257 deep", xmlDocument(repeat("<array>", 257) + repeat("</array>", 257)), true,
         std::nullopt},
        {"300 empty XML lists side by side", xmlDocument("<array>" + siblings + "</array>"), false,
         2},
        {"300 XML lists side by side with a DOCTYPE, comments, CDATA and attributes",
         "<?xml version='1.0'?><!DOCTYPE plist PUBLIC \"-//N//DTD PLIST 1.0//EN\" "
         "\"http://n.example/PropertyList-1.0.dtd\"><plist version=\"1.0\"><array>" +
             repeat("<array a=\"x>y\"><!-- <array> --><string>a<![CDATA[<array>]]>b</string>"
                    "<true/><key>k</key ></array>\n",
                    300) +
             "</array></plist>",
         false, 2},
        {"closing tags hidden in comments",
         xmlDocument(repeat("<array><!--</array>-->", 300) + repeat("</array>", 300)), true,
         std::nullopt},
        {"closing tags hidden in attribute values",
         xmlDocument(repeat("<array a=\"</array>\">", 300) + repeat("</array>", 300)), true,
         std::nullopt},
        {"closing tags hidden in CDATA",
         xmlDocument(repeat("<array><string><![CDATA[</array>]]></string>", 300) +
                     repeat("</array>", 300)),
         true, std::nullopt},
        {"closing tags hidden in processing instructions",
         xmlDocument(repeat("<array><?pi \"?></array>\"?>", 300) + repeat("</array>", 300)), true,
         std::nullopt},
        {"many XML lists after a DOCTYPE with an internal subset",
         "<!DOCTYPE plist [<!ENTITY e \"x\">]>" + xmlDocument("<array>" + siblings + "</array>"),
         true, std::nullopt},
        {"a few XML lists after a DOCTYPE with an internal subset",
         "<!DOCTYPE plist [<!ENTITY e \"x\">]>" + xmlDocument("<array><array/></array>"), false, 2},
        {"binary lists 256 deep", binaryChain(256), false, 256},
        {"binary lists 257 deep", binaryChain(257), true, std::nullopt},
        {"binary list sharing one object a few times", binaryShared(3), false, 3},
        {"binary list sharing objects into 2^40 values", binaryShared(40), true, std::nullopt},
        {"truncated binary list",
         [] {
             std::string bytes = binaryChain(3);
             // Without its last byte the 32-byte trailer is no longer where a reader looks for it,
             // so the counts and offsets taken from there are wrong.
             bytes.pop_back();
             return bytes;
         }(),
         false, std::nullopt},
    };

    // The length 5 is passed along because the bytes contain NULs; built from the literal alone,
    // the string would end after the marker. 0xA1 is a list of one item and the four bytes after
    // it refer to object 0, the list itself. Following that reference without a check would never
    // end.
    BinaryPlistBuilder selfContaining;
    selfContaining.add(std::string("\xA1\x00\x00\x00\x00", 5)); // a list holding itself
    rows.push_back(
        {"binary list that contains itself", selfContaining.bytes(0), false, std::nullopt});

    BinaryPlistBuilder pastTheEnd;
    // The one item refers to object 7, while the file has only object 0.
    pastTheEnd.add(std::string("\xA1\x00\x00\x00\x07", 5));
    rows.push_back(
        {"binary reference past the last object", pastTheEnd.bytes(0), false, std::nullopt});

    // libplist reads a key before it checks that it is a text: a key that is no text is
    // turned away before libplist walks down it.
    BinaryPlistBuilder deepKey;
    // The chain is 300 lists deep, over the limit of 256, and yet the row expects no refusal: a
    // key that is not a text makes the input unreadable before its depth matters.
    std::uint32_t chain = deepKey.array({});
    for (int i = 1; i < 300; ++i) {
        chain = deepKey.array({chain});
    }
    const std::uint32_t value = deepKey.ascii("v");
    rows.push_back({"binary dictionary whose key is a list 300 deep",
                    deepKey.bytes(deepKey.dictionary({{chain, value}})), false, std::nullopt});

    // libplist asserts when asked for such a key: the program would abort.
    for (const auto& [name, key] :
         {std::pair<const char*, std::string>{"binary dictionary key holding a NUL",
                                              std::string("\x53"
                                                          "a\0b",
                                                          4)},
          {"binary dictionary key in UTF-16 holding a NUL", std::string("\x61\0\0", 3)},
          {"binary dictionary key that is a number", std::string("\x10\x05", 2)}}) {
        // The keys are added as raw bytes, marker first. 0x53 announces three ASCII characters,
        // here a, NUL and b; 0x61 announces one UTF-16 unit, here NUL; 0x10 announces a one-byte
        // integer, here 5. The first literal is split after \x53 because the letter a would
        // otherwise be read as a further hex digit.
        BinaryPlistBuilder list;
        const std::uint32_t keyIndex = list.add(key);
        const std::uint32_t valueIndex = list.ascii("v");
        rows.push_back(
            {name, list.bytes(list.dictionary({{keyIndex, valueIndex}})), false, std::nullopt});
    }

    // 20 items do not fit in the marker's low four bits, so the list begins AF 12 00 00 00 14 and
    // its references start at the seventh byte. A reader that took them to start right after the
    // marker would go astray here.
    BinaryPlistBuilder wide;
    std::vector<std::uint32_t> items;
    for (int i = 0; i < 20; ++i) {
        items.push_back(wide.ascii("item"));
    }
    rows.push_back(
        {"binary list whose count follows its marker", wide.bytes(wide.array(items)), false, 1});
    return rows;
}

TEST(PropertyListTest, RefusesWhatNestsTooDeepOrExpandsTooFarBeforeLibplistSeesIt)
{
    for (const ReadCase& row : readCases()) {
        SCOPED_TRACE(row.name);
        const PropertyList::Reading reading = PropertyList::read(row.bytes);
        EXPECT_EQ(reading.refused, row.refused);
        // Stops the whole test at the first mismatch, because the comparison below reads
        // row.depth, which is empty when no value was expected.
        ASSERT_EQ(reading.value.has_value(), row.depth.has_value());
        if (reading.value) {
            EXPECT_EQ(depthOf(*reading.value), *row.depth);
        }
    }
}

// ---- the direct reader of plain XML against libplist's reading ----

struct PlainCase
{
    const char* name;
    std::string bytes;
    // True is a promise that the direct reader handles the input; false means that it must return
    // nothing, even where libplist can read the input.
    bool plain; // read directly; otherwise left to libplist
};

std::vector<PlainCase> plainCases()
{
    const PropertyDictionary settings{
        {"global",
         PropertyDictionary{{"authMethod", "text"},
                            {"authText", "Halte deinen Ausweis an den Leser & warte <3 \"x\" 'y'. "
                                         "\xE2\x80\xA8 Zweite"},
                            {"isWebAppEnabled", "1"},
                            {"controlCommands", PropertyArray{"@PJL INFO", " %-12345X@PJL ", ""}},
                            {"agentWaitSeconds", 120},
                            {"flags", PropertyArray{true, false, -7, PropertyDictionary{}}},
                            {"", PropertyArray{}}}}};
    return {
        // What the writer writes, as long as no text needs an entity.
        {"settings as the writer writes them", PropertyList::toXml(settings), true},
        {"no declaration, no DOCTYPE", "<plist><dict><key>a</key><string>b</string></dict></plist>",
         true},
        {"a declaration, DOCTYPE and attributes with white space around",
         " <?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n <!DOCTYPE plist PUBLIC \"-//x//EN\" "
         "\"http://x.example/P-1.0.dtd\" >\n<plist version=\"1.0\" ><true/></plist>",
         true},
        {"a text as the root", xmlDocument("<string>x</string>"), true},
        {"empty forms", xmlDocument("<array><dict/><array/><string/><string></string></array>"),
         true},
        {"a repeated key: the last entry stands",
         xmlDocument("<dict><key>k</key><string>1</string><key>k</key><array/></dict>"), true},
        {"texts keep white space, line breaks, '>' and bytes that are not UTF-8",
         xmlDocument("<dict><key> k\r\n</key><string>\t a > b \xFF\xC3\n</string></dict>"), true},
        {"white space between tags",
         "\n\t <plist>\r\n<dict>\n\t<key>k</key>\n\t<true/>\n</dict>\n</plist>\n ", true},
        {"integers",
         xmlDocument("<array><integer>0</integer><integer>-0</integer>"
                     "<integer>-42</integer><integer>123456789012345678</integer>"
                     "<integer>-123456789012345678</integer></array>"),
         true},
        // Left to libplist.
        {"the named entities",
         xmlDocument("<dict><key>&lt;&amp;&gt;</key><string>&quot;a &amp;amp; b&apos;&gt;"
                     "</string></dict>"),
         true},
        {"another entity", xmlDocument("<string>&nbsp;</string>"), false},
        {"a named entity with more letters", xmlDocument("<string>&ltx;</string>"), false},
        {"an '&' alone", xmlDocument("<string>a & b</string>"), false},
        {"an '&' last", xmlDocument("<string>a&</string>"), false},
        {"a character reference", xmlDocument("<string>&#x41;</string>"), false},
        {"a comment", xmlDocument("<array><!-- x --></array>"), false},
        {"CDATA", xmlDocument("<string><![CDATA[x]]></string>"), false},
        {"a NUL byte in a text", xmlDocument(std::string("<string>a\0b</string>", 20)), false},
        {"an integer with a leading zero (octal to libplist)",
         xmlDocument("<integer>010</integer>"), false},
        {"an integer with a sign", xmlDocument("<integer>+5</integer>"), false},
        {"an integer in hex", xmlDocument("<integer>0x10</integer>"), false},
        {"an integer of 19 digits", xmlDocument("<integer>1234567890123456789</integer>"), false},
        {"an integer of 19 digits beyond the 64-bit range",
         xmlDocument("<integer>9999999999999999999</integer>"), false},
        {"an over-long integer without its closing tag",
         "<plist><integer>9439506311111111111111111111111111111111111113>h", false},
        {"an integer with white space", xmlDocument("<integer> 5</integer>"), false},
        {"a real", xmlDocument("<real>1.5</real>"), false},
        {"a date", xmlDocument("<date>2020-01-01T00:00:00Z</date>"), false},
        {"data", xmlDocument("<data>AAEC</data>"), false},
        {"an element with an attribute", xmlDocument("<string a=\"b\">x</string>"), false},
        {"a closing tag with white space", xmlDocument("<string>x</string >"), false},
        {"a key without its value", xmlDocument("<dict><key>k</key></dict>"), false},
        {"a value without its key", xmlDocument("<dict><string>v</string></dict>"), false},
        {"two keys in a row", xmlDocument("<dict><key>a</key><key>b</key></dict>"), false},
        {"a key in a list", xmlDocument("<array><key>k</key></array>"), false},
        {"something after </plist>", xmlDocument("<true/>") + "x", false},
        {"no </plist>", "<plist><array></array>", false},
        {"an empty <plist/>", "<plist/>", false},
        {"no <plist>", "<dict/>", false},
        {"a DOCTYPE with an internal subset",
         "<!DOCTYPE plist [<!ENTITY e \"x\">]><plist><true/></plist>", false},
        {"an unknown element", xmlDocument("<set/>"), false},
        // Prologs in other forms, which libplist reads its own way.
        {"DOCTYPE with quoted '>' and '['",
         "<!DOCTYPE plist PUBLIC \"-//x>[//EN\" \"x\"><plist><array/></plist>", false},
        {"declaration with a quoted '?>'", "<?xml version=\"1?>\"?><plist><true/></plist>", false},
        {"plist attributes with a quoted '>'", "<plist version=\"1>\"><false/></plist>", false},
        {"a processing instruction \"<?>\" before the declaration",
         "<?>al\n<?xml version=\"1.0\"?><plist><true/></plist>", false},
        {"a declaration without attributes", "<?xml?><plist><true/></plist>", false},
        {"single quotes", "<?xml version='1.0'?><plist><true/></plist>", false},
        {"a DOCTYPE of another name", "<!DOCTYPE >x><plist><true/></plist>", false},
        {"<plist followed by more letters", "<plistx><true/></plistx>", false},
        {"an unclosed list", xmlDocument("<array><true/>"), false},
    };
}

TEST(PropertyListTest, ReadsPlainXmlDirectlyToWhatLibplistReads)
{
    for (const PlainCase& row : plainCases()) {
        SCOPED_TRACE(row.name);
        // Called directly and not through PropertyList::read, whose result alone would not tell
        // which of the two readers produced it.
        const std::optional<PropertyValue> direct =
            readPlainXmlPropertyList(row.bytes, PropertyList::kMaxDepth);
        const std::optional<PropertyValue> reference = readPropertyListWithLibplist(row.bytes);
        // Checked in both directions: a reader that became stricter would fail the plain rows, one
        // that became more lenient the others.
        EXPECT_EQ(direct.has_value(), row.plain);
        if (direct) {
            // A value from the direct reader where libplist finds none is a failure too, and the
            // comparison below could not be made.
            ASSERT_TRUE(reference.has_value());
            EXPECT_EQ(*direct, *reference);
        }
        // Either way the reading is libplist's.
        EXPECT_EQ(PropertyList::read(row.bytes).value, reference);
    }
}

} // namespace
