#include "PropertyListScan.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorda {

namespace {

using Result = PropertyListScanResult;

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

std::uint64_t bigEndian(const unsigned char* bytes, std::size_t size)
{
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

class BinaryScan
{
public:
    BinaryScan(std::string_view bytes, std::size_t maxDepth, std::size_t maxValues)
        : m_bytes(reinterpret_cast<const unsigned char*>(bytes.data())), m_size(bytes.size()),
          m_maxDepth(maxDepth), m_maxValues(maxValues)
    {}

    Result run()
    {
        if (m_size < kBinaryMagic.size() + kTrailerSize) {
            return Result::Malformed;
        }
        const unsigned char* trailer = m_bytes + m_size - kTrailerSize;
        m_offsetSize = trailer[6];
        m_refSize = trailer[7];
        m_objectCount = bigEndian(trailer + 8, 8);
        const std::uint64_t root = bigEndian(trailer + 16, 8);
        m_table = bigEndian(trailer + 24, 8);
        const std::uint64_t dataEnd = m_size - kTrailerSize;
        // Sizes over 8 bytes are not read as plain big-endian numbers by libplist: refused.
        if (m_objectCount == 0 || m_offsetSize < 1 || m_offsetSize > 8 || m_refSize < 1 ||
            m_refSize > 8 || root >= m_objectCount || m_table < kBinaryMagic.size() ||
            m_table >= dataEnd || m_objectCount > (dataEnd - m_table) / m_offsetSize) {
            return Result::Malformed;
        }
        return walk(root);
    }

private:
    struct Node
    {
        std::uint64_t object = 0;
        std::uint64_t refs = 0;      // references to follow
        std::uint64_t keys = 0;      // how many of them, first, are dictionary keys
        std::uint64_t next = 0;      // the next one to follow
        std::uint64_t refsStart = 0; // where they are
        std::uint64_t height = 0;    // deepest nesting below so far
        std::uint64_t values = 0;    // values below so far, shared ones counted at each place
    };

    enum class State : unsigned char
    {
        New,
        OnPath,
        Done,
    };

    /// Where the object starts; false when the offset table points past the objects.
    bool offsetOf(std::uint64_t object, std::uint64_t& offset) const
    {
        offset = bigEndian(m_bytes + m_table + object * m_offsetSize, m_offsetSize);
        return offset < m_table;
    }

    /// The count in the marker at `position`: in its low four bits, or, when they are all
    /// set, as an integer object of 1, 2, 4 or 8 bytes after it. Moves past both.
    bool readCount(std::uint64_t& position, std::uint64_t& count) const
    {
        count = m_bytes[position] & 0x0F;
        ++position;
        if (count != 0x0F) {
            return true;
        }
        if (position >= m_table || (m_bytes[position] & 0xF0) != 0x10 ||
            (m_bytes[position] & 0x0F) > 3) {
            return false;
        }
        const std::uint64_t width = std::uint64_t{1} << (m_bytes[position] & 0x0F);
        ++position;
        if (width > m_table - position) {
            return false;
        }
        count = bigEndian(m_bytes + position, width);
        position += width;
        return true;
    }

    /// Whether the object is a text libplist can take as a dictionary key: ASCII or UTF-16
    /// without a NUL (libplist asserts that a key's length is that of its C string).
    bool isKeyText(std::uint64_t object) const
    {
        std::uint64_t position = 0;
        std::uint64_t count = 0;
        if (!offsetOf(object, position)) {
            return false;
        }
        const unsigned kind = m_bytes[position] >> 4;
        if ((kind != 0x5 && kind != 0x6) || !readCount(position, count)) {
            return false;
        }
        const std::uint64_t unit = kind == 0x5 ? 1 : 2;
        if (count > (m_table - position) / unit) {
            return false;
        }
        for (std::uint64_t i = 0; i < count; ++i) {
            const unsigned char* at = m_bytes + position + i * unit;
            if (at[0] == 0 && (unit == 1 || at[1] == 0)) {
                return false;
            }
        }
        return true;
    }

    /// Reads the object's marker: whether it holds references, how many, and where.
    bool container(std::uint64_t object, Node& node, bool& malformed) const
    {
        malformed = true;
        std::uint64_t position = 0;
        if (!offsetOf(object, position)) {
            return false;
        }
        const unsigned kind = m_bytes[position] >> 4;
        const bool dictionary = kind == 0xD;
        if (kind != 0xA && kind != 0xC && !dictionary) {
            malformed = false;
            return false;
        }
        std::uint64_t count = 0;
        if (!readCount(position, count)) {
            return false;
        }
        const std::uint64_t room = (m_table - position) / m_refSize;
        if (count > room || (dictionary && count > room / 2)) {
            return false;
        }
        malformed = false;
        node.object = object;
        node.refs = dictionary ? count * 2 : count;
        node.keys = dictionary ? count : 0;
        node.refsStart = position;
        return true;
    }

    Result walk(std::uint64_t root)
    {
        std::vector<State> state(m_objectCount, State::New);
        std::vector<std::uint64_t> heights(m_objectCount, 0);
        std::vector<std::uint64_t> values(m_objectCount, 1);
        std::vector<Node> path;
        std::uint64_t followed = 0;

        // Adds a finished object to the node above it.
        const auto account = [&](Node& parent, std::uint64_t object) {
            parent.height = std::max(parent.height, heights[object]);
            parent.values = std::min<std::uint64_t>(parent.values + values[object],
                                                    m_maxValues + std::uint64_t{1});
        };
        // Starts an object: a container goes on the path, anything else is done at once.
        const auto enter = [&](std::uint64_t object) -> Result {
            Node node;
            bool malformed = false;
            if (!container(object, node, malformed)) {
                state[object] = State::Done;
                return malformed ? Result::Malformed : Result::Within;
            }
            if (path.size() >= m_maxDepth) {
                return Result::TooDeep;
            }
            state[object] = State::OnPath;
            path.push_back(node);
            return Result::Within;
        };

        if (Result entered = enter(root); entered != Result::Within) {
            return entered;
        }
        while (!path.empty()) {
            Node& node = path.back();
            if (node.next < node.refs) {
                const std::uint64_t child =
                    bigEndian(m_bytes + node.refsStart + node.next * m_refSize, m_refSize);
                ++node.next;
                if (++followed > m_maxValues) {
                    return Result::TooManyValues;
                }
                if (child >= m_objectCount || state[child] == State::OnPath) {
                    return Result::Malformed; // no such object, or it contains itself
                }
                if (node.next <= node.keys && !isKeyText(child)) {
                    return Result::Malformed;
                }
                if (state[child] == State::Done) {
                    account(node, child);
                } else if (Result entered = enter(child); entered != Result::Within) {
                    return entered;
                } else if (state[child] == State::Done) {
                    account(path.back(), child);
                }
                continue;
            }
            const std::uint64_t object = node.object;
            heights[object] = node.height + 1;
            values[object] = node.values + 1;
            state[object] = State::Done;
            path.pop_back();
            if (values[object] > m_maxValues) {
                return Result::TooManyValues;
            }
            if (!path.empty()) {
                account(path.back(), object);
            }
        }
        return heights[root] > m_maxDepth ? Result::TooDeep : Result::Within;
    }

    const unsigned char* m_bytes;
    std::uint64_t m_size;
    std::size_t m_maxDepth;
    std::size_t m_maxValues;
    std::uint64_t m_offsetSize = 0;
    std::uint64_t m_refSize = 0;
    std::uint64_t m_objectCount = 0;
    std::uint64_t m_table = 0;
};

/// Follows XML the way libplist's reader steps through it; every place where libplist would
/// stop with an error, or where this scan is unsure, ends the scan as Unchecked.
class XmlScan
{
public:
    XmlScan(std::string_view text, std::size_t maxDepth) : m_text(text), m_maxDepth(maxDepth) {}

    Result run()
    {
        std::vector<char> open; // 'p' plist, 'a' array, 'd' dictionary
        std::size_t depth = 0;
        for (;;) {
            skipSpace();
            if (m_pos >= m_text.size()) {
                return Result::Within;
            }
            if (m_text[m_pos] != '<' || ++m_pos >= m_text.size()) {
                return Result::Unchecked;
            }
            if (m_text[m_pos] == '?') {
                if (!skipPast("?>", true)) {
                    return Result::Unchecked;
                }
                continue;
            }
            if (m_text[m_pos] == '!') {
                if (!skipSpecial()) {
                    return Result::Unchecked;
                }
                continue;
            }
            std::string_view name;
            bool empty = false;
            if (!readTag(name, empty)) {
                return Result::Unchecked;
            }
            if (name == "plist") {
                if (empty) {
                    return Result::Unchecked;
                }
                open.push_back('p');
            } else if (name == "/plist") {
                if (open.empty() || open.back() != 'p') {
                    return Result::Unchecked;
                }
                open.pop_back();
            } else if (name == "array" || name == "dict") {
                if (!empty) {
                    if (++depth > m_maxDepth) {
                        return Result::TooDeep;
                    }
                    open.push_back(name == "array" ? 'a' : 'd');
                }
            } else if (name == "/array" || name == "/dict") {
                if (open.empty() || open.back() != (name == "/array" ? 'a' : 'd')) {
                    return Result::Unchecked;
                }
                open.pop_back();
                --depth;
            } else if (name == "key" || name == "string" || name == "integer" || name == "real" ||
                       name == "true" || name == "false" || name == "data" || name == "date") {
                if (!empty && !skipText(name)) {
                    return Result::Unchecked;
                }
            } else {
                return Result::Unchecked;
            }
        }
    }

private:
    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    void skipSpace()
    {
        while (m_pos < m_text.size() && isSpace(m_text[m_pos])) {
            ++m_pos;
        }
    }

    /// Steps over a double-quoted string starting at m_pos; false when it does not end.
    bool skipQuoted()
    {
        const std::size_t end = m_text.find('"', m_pos + 1);
        if (end == std::string_view::npos) {
            return false;
        }
        m_pos = end + 1;
        return true;
    }

    /// Moves past the next `marker`, stepping over double-quoted strings when asked.
    bool skipPast(std::string_view marker, bool quotes)
    {
        while (m_pos + marker.size() <= m_text.size()) {
            if (m_text.compare(m_pos, marker.size(), marker) == 0) {
                m_pos += marker.size();
                return true;
            }
            if (quotes && m_text[m_pos] == '"') {
                if (!skipQuoted()) {
                    return false;
                }
                continue;
            }
            ++m_pos;
        }
        return false;
    }

    /// Moves to the next of `stops` outside double-quoted strings; false at the end.
    bool findOutsideQuotes(std::string_view stops)
    {
        while (m_pos < m_text.size()) {
            if (m_text[m_pos] == '"') {
                if (!skipQuoted()) {
                    return false;
                }
                continue;
            }
            if (stops.find(m_text[m_pos]) != std::string_view::npos) {
                return true;
            }
            ++m_pos;
        }
        return false;
    }

    /// "<!" at the top level: a comment or a DOCTYPE without an internal subset.
    bool skipSpecial()
    {
        const std::string_view rest = m_text.substr(m_pos);
        if (rest.size() > 3 && rest.starts_with("!--")) {
            m_pos += 3;
            return skipPast("-->", false);
        }
        if (rest.size() > 8 && rest.starts_with("!DOCTYPE")) {
            m_pos += 8;
            if (!findOutsideQuotes("[>") || m_text[m_pos] == '[') {
                return false;
            }
            ++m_pos;
            return true;
        }
        return false;
    }

    /// The name after "<" up to blank or ">", then on to the ">" that ends the tag. A "/"
    /// before that ">" makes it empty, and is cut from the name where the name holds it.
    bool readTag(std::string_view& name, bool& empty)
    {
        const std::size_t start = m_pos;
        m_pos = m_text.find_first_of(" \r\n\t<>", m_pos);
        if (m_pos == std::string_view::npos) {
            return false;
        }
        name = m_text.substr(start, m_pos - start);
        if (m_text[m_pos] != '>' && (!findOutsideQuotes("<>") || m_text[m_pos] != '>')) {
            return false;
        }
        empty = m_text[m_pos - 1] == '/';
        if (empty && m_pos - start - 1 < name.size()) {
            name = name.substr(0, m_pos - start - 1);
        }
        ++m_pos;
        return true;
    }

    /// The text of a text element up to its closing tag: comments and CDATA sections may
    /// come in it, no other tag.
    bool skipText(std::string_view name)
    {
        for (;;) {
            m_pos = m_text.find('<', m_pos);
            if (m_pos == std::string_view::npos || ++m_pos >= m_text.size()) {
                return false;
            }
            const std::string_view rest = m_text.substr(m_pos);
            if (rest.starts_with("!--")) {
                m_pos += 3;
                if (!skipPast("-->", false)) {
                    return false;
                }
            } else if (rest.starts_with("![CDATA[")) {
                m_pos += 8;
                if (!skipPast("]]>", false)) {
                    return false;
                }
            } else if (rest.starts_with("/") && rest.substr(1).starts_with(name)) {
                m_pos += 1 + name.size();
                skipSpace();
                if (m_pos >= m_text.size() || m_text[m_pos] != '>') {
                    return false;
                }
                ++m_pos;
                return true;
            } else {
                return false;
            }
        }
    }

    std::string_view m_text;
    std::size_t m_maxDepth;
    std::size_t m_pos = 0;
};

/// How many tags could open an array or a dictionary, whatever surrounds them.
std::size_t containerTags(std::string_view text, std::size_t stopAfter)
{
    std::size_t count = 0;
    for (std::size_t pos = text.find('<'); pos != std::string_view::npos && count <= stopAfter;
         pos = text.find('<', pos + 1)) {
        const std::string_view rest = text.substr(pos + 1);
        if (rest.starts_with("array") || rest.starts_with("dict")) {
            ++count;
        }
    }
    return count;
}

} // namespace

PropertyListScanResult scanPropertyList(std::string_view bytes, std::size_t maxDepth,
                                        std::size_t maxValues)
{
    if (bytes.starts_with(kBinaryMagic)) {
        return BinaryScan(bytes, maxDepth, maxValues).run();
    }
    if (containerTags(bytes, maxDepth) <= maxDepth) {
        return Result::Within; // no tag sequence can nest deeper than there are tags
    }
    return XmlScan(bytes, maxDepth).run();
}

} // namespace vorda
