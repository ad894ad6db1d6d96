#include "PropertyListPlainXml.h"

#include <string>
#include <utility>

namespace vorda {

namespace {

// Each rule below accepts only what libplist reads to the same value; anything it does not
// know makes the whole reading fail, and libplist reads the bytes instead.
class PlainXmlReader
{
public:
    PlainXmlReader(std::string_view bytes, std::size_t maxDepth)
        : m_bytes(bytes), m_maxDepth(maxDepth)
    {}

    std::optional<PropertyValue> read()
    {
        skipWhitespace();
        // The prolog only in the plain form the writer writes: a declaration of quoted
        // attributes, a DOCTYPE of words and quoted names, the plist's quoted attributes.
        // libplist reads odder forms its own way (quotes, '?' and '>' inside them).
        if (take("<?xml")) {
            if (!attributes(true) || !take("?>")) {
                return std::nullopt;
            }
            skipWhitespace();
        }
        if (take("<!DOCTYPE")) {
            if (!doctype()) {
                return std::nullopt;
            }
            skipWhitespace();
        }
        // Its attributes; an empty <plist/> is not read here.
        if (!take("<plist") || !attributes(false) || !take(">")) {
            return std::nullopt;
        }
        PropertyValue root;
        skipWhitespace();
        if (!value(root, 0)) {
            return std::nullopt;
        }
        skipWhitespace();
        if (!take("</plist>")) {
            return std::nullopt;
        }
        skipWhitespace();
        if (!atEnd()) {
            return std::nullopt;
        }
        return root;
    }

private:
    static bool isWhitespace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    bool atEnd() const { return m_pos >= m_bytes.size(); }
    char peek() const { return m_bytes[m_pos]; }

    void skipWhitespace()
    {
        while (!atEnd() && isWhitespace(peek())) {
            ++m_pos;
        }
    }

    bool take(std::string_view token)
    {
        if (m_bytes.substr(m_pos).starts_with(token)) {
            m_pos += token.size();
            return true;
        }
        return false;
    }

    static bool isPlainPrologByte(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == '/' || c == ':' || c == '_' || c == ' ';
    }

    /// A double-quoted value of plain bytes, quotes included.
    bool quoted()
    {
        if (!take("\"")) {
            return false;
        }
        while (!atEnd() && isPlainPrologByte(peek())) {
            ++m_pos;
        }
        return take("\"");
    }

    /// Zero or more ` name="value"`, then white space; with `declaration`, at least one
    /// (a bare "<?xml?>" is left to libplist).
    bool attributes(bool declaration)
    {
        std::size_t count = 0;
        for (;;) {
            const std::size_t before = m_pos;
            skipWhitespace();
            if (m_pos == before || atEnd() || !isPlainPrologByte(peek()) || peek() == ' ') {
                break;
            }
            while (!atEnd() && isPlainPrologByte(peek()) && peek() != ' ') {
                ++m_pos;
            }
            if (!take("=") || !quoted()) {
                return false;
            }
            ++count;
        }
        return !declaration || count > 0;
    }

    /// " plist", then words or quoted names, up to ">".
    bool doctype()
    {
        const std::size_t before = m_pos;
        skipWhitespace();
        if (m_pos == before || !take("plist")) {
            return false;
        }
        for (;;) {
            skipWhitespace();
            if (take(">")) {
                return true;
            }
            if (atEnd()) {
                return false;
            }
            if (peek() == '"') {
                if (!quoted()) {
                    return false;
                }
                continue;
            }
            const std::size_t word = m_pos;
            while (!atEnd() && isPlainPrologByte(peek()) && peek() != ' ') {
                ++m_pos;
            }
            if (m_pos == word) {
                return false;
            }
        }
    }

    /// The text up to the closing tag, which must follow it as written. Of the entities only
    /// the five named ones, as the writer writes them.
    bool text(std::string_view closing, std::string& out)
    {
        out.clear();
        for (;;) {
            const std::size_t stop = m_bytes.find_first_of(std::string_view("<&\0", 3), m_pos);
            if (stop == std::string_view::npos || m_bytes[stop] == '\0') {
                return false;
            }
            out.append(m_bytes.substr(m_pos, stop - m_pos));
            m_pos = stop;
            if (m_bytes[stop] == '<') {
                return take(closing);
            }
            if (take("&amp;")) {
                out.push_back('&');
            } else if (take("&lt;")) {
                out.push_back('<');
            } else if (take("&gt;")) {
                out.push_back('>');
            } else if (take("&quot;")) {
                out.push_back('"');
            } else if (take("&apos;")) {
                out.push_back('\'');
            } else {
                return false;
            }
        }
    }

    bool integer(PropertyValue& out)
    {
        const bool negative = take("-");
        const std::size_t first = m_pos;
        std::int64_t number = 0;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            // 18 digits always fit; a longer integer is left to libplist before it overflows.
            if (m_pos - first == 18) {
                return false;
            }
            number = number * 10 + (peek() - '0');
            ++m_pos;
        }
        const std::size_t digits = m_pos - first;
        // libplist reads a leading zero as octal.
        if (digits == 0 || (digits > 1 && m_bytes[first] == '0') || !take("</integer>")) {
            return false;
        }
        out = PropertyValue(negative ? -number : number);
        return true;
    }

    bool value(PropertyValue& out, std::size_t depth)
    {
        if (atEnd() || peek() != '<') {
            return false;
        }
        if (take("<string>")) {
            std::string content;
            if (!text("</string>", content)) {
                return false;
            }
            out = PropertyValue(std::move(content));
            return true;
        }
        if (take("<dict>")) {
            return depth < m_maxDepth && dictionary(out, depth + 1);
        }
        if (take("<array>")) {
            return depth < m_maxDepth && array(out, depth + 1);
        }
        if (take("<true/>")) {
            out = PropertyValue(true);
            return true;
        }
        if (take("<false/>")) {
            out = PropertyValue(false);
            return true;
        }
        if (take("<integer>")) {
            return integer(out);
        }
        if (take("<string/>")) {
            out = PropertyValue(std::string());
            return true;
        }
        if (take("<dict/>")) {
            out = PropertyValue(PropertyDictionary());
            return depth < m_maxDepth;
        }
        if (take("<array/>")) {
            out = PropertyValue(PropertyArray());
            return depth < m_maxDepth;
        }
        return false;
    }

    bool dictionary(PropertyValue& out, std::size_t depth)
    {
        PropertyDictionary entries;
        std::string key;
        for (;;) {
            skipWhitespace();
            if (take("</dict>")) {
                break;
            }
            if (!take("<key>") || !text("</key>", key)) {
                return false;
            }
            skipWhitespace();
            PropertyValue item;
            if (!value(item, depth)) {
                return false;
            }
            // A repeated key: the last entry stands, as in libplist.
            entries.insert_or_assign(std::move(key), std::move(item));
        }
        out = PropertyValue(std::move(entries));
        return true;
    }

    bool array(PropertyValue& out, std::size_t depth)
    {
        PropertyArray items;
        for (;;) {
            skipWhitespace();
            if (take("</array>")) {
                break;
            }
            if (!value(items.emplace_back(), depth)) {
                return false;
            }
        }
        out = PropertyValue(std::move(items));
        return true;
    }

    std::string_view m_bytes;
    std::size_t m_maxDepth;
    std::size_t m_pos = 0;
};

} // namespace

std::optional<PropertyValue> readPlainXmlPropertyList(std::string_view bytes, std::size_t maxDepth)
{
    return PlainXmlReader(bytes, maxDepth).read();
}

} // namespace vorda
