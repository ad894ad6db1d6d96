#include "vorda/JobInfo.h"
#include "vorda/Wipe.h"

#include "JobInfoMessage.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace vorda {

void JobInfo::wipePassword() noexcept
{
    wipe(m_password);
}

namespace {

constexpr std::int32_t kDefaultPort = 9100;
constexpr const char* kDefaultHost = "localhost";

// The five members of the message, in the order serialize writes them.
enum class Member
{
    MessageType,
    JobId,
    Login,
    Password,
    BrowserLink,
    Count
};

// Picks the five members out of the top-level object while the parser runs, so no
// document is built. Returning false from any event stops the parse; the caller then
// keeps nothing of what was collected.
class MessageReader
{
public:
    using json = nlohmann::json;

    std::array<OptString, static_cast<std::size_t>(Member::Count)> values;

    bool null() { return scalar(std::nullopt); }
    bool boolean(bool) { return scalar(std::nullopt); }
    bool number_integer(json::number_integer_t v) { return scalar(std::to_string(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return scalar(std::to_string(v)); }
    bool number_float(json::number_float_t, const json::string_t& text) { return scalar(text); }
    bool string(json::string_t& v) { return scalar(std::move(v)); }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(); }
    bool end_object() { return close(); }
    // An array at the top level is not a message.
    bool start_array(std::size_t) { return m_depth > 0 && open(); }
    bool end_array() { return close(); }

    bool key(json::string_t& k)
    {
        if (m_depth == 1)
            m_pending = memberOf(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&)
    {
        return false;
    }

private:
    OptString* memberOf(const std::string& k)
    {
        static constexpr std::array<std::string_view, static_cast<std::size_t>(Member::Count)>
            names{"messageType", "jobId", "login", "password", "browserLink"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (k == names[i])
                return &values[i];
        }
        return nullptr;
    }

    // A scalar at the top level is not a message; inside, it goes to the pending member.
    bool scalar(OptString v)
    {
        if (m_depth == 0)
            return false;
        if (m_pending) {
            *m_pending = std::move(v);
            m_pending = nullptr;
        }
        return true;
    }

    bool open()
    {
        // An object or array under one of the five keys is not a text: the member is absent.
        if (m_pending) {
            m_pending->reset();
            m_pending = nullptr;
        }
        return ++m_depth <= JobInfo::kMaxJSONDepth;
    }

    bool close()
    {
        --m_depth;
        return true;
    }

    int m_depth = 0;
    OptString* m_pending = nullptr;
};

std::vector<std::string_view> splitAll(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

bool needsEscapeOrCheck(char c)
{
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u >= 0x80 || c == '"' || c == '\\';
}

// Appends `value` as a JSON string. Plain ASCII is copied as is; anything else goes through
// nlohmann, which escapes it and writes invalid UTF-8 as U+FFFD instead of throwing.
void appendJSONString(std::string& out, const std::string& value)
{
    if (std::none_of(value.begin(), value.end(), needsEscapeOrCheck)) {
        out += '"';
        out += value;
        out += '"';
        return;
    }
    out += nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isCSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

} // namespace

JobInfo JobInfo::initWithArguments(const ArgumentVector& arguments)
{
    JobInfo info;
    if (!arguments)
        return info;
    info.setJobId(argumentByIndex(arguments, 1));
    info.setLogin(argumentByIndex(arguments, 2));
    info.setTitle(argumentByIndex(arguments, 3));
    info.setCopies(argumentByIndex(arguments, 4));
    info.setOptions(argumentByIndex(arguments, 5));
    info.setJobFile(argumentByIndex(arguments, 6));
    info.setBrowserLink("");
    info.setQueue("secure");
    info.setPrintServers(std::make_shared<PrintServerList>());
    return info;
}

std::string JobInfo::argumentByIndex(const ArgumentVector& arguments, std::size_t index)
{
    if (!arguments || index >= arguments->size())
        return "";
    return (*arguments)[index];
}

std::optional<MessageMembers> readPlainMessage(std::string_view text)
{
    static constexpr std::array<std::string_view, static_cast<std::size_t>(Member::Count)> names{
        "messageType", "jobId", "login", "password", "browserLink"};
    std::size_t pos = 0;
    const auto skipWhitespace = [&] {
        while (pos < text.size() &&
               (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
            ++pos;
    };
    const auto take = [&](char c) {
        skipWhitespace();
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    };
    const auto takeWord = [&](std::string_view word) {
        if (text.substr(pos).starts_with(word)) {
            pos += word.size();
            return true;
        }
        return false;
    };
    // A text of printable ASCII, without escapes; the opening quote is taken.
    const auto plainText = [&]() -> std::optional<std::string_view> {
        const std::size_t start = pos;
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == '"')
                return text.substr(start, pos++ - start);
            if (c < 0x20 || c > 0x7E || c == '\\')
                return std::nullopt;
            ++pos;
        }
        return std::nullopt;
    };

    MessageMembers members;
    if (!take('{'))
        return std::nullopt;
    if (!take('}')) {
        do {
            if (!take('"'))
                return std::nullopt;
            const auto key = plainText();
            if (!key || !take(':'))
                return std::nullopt;
            skipWhitespace();
            OptString value;
            if (pos < text.size() && text[pos] == '"') {
                ++pos;
                const auto content = plainText();
                if (!content)
                    return std::nullopt;
                value.emplace(*content);
            } else if (!takeWord("null") && !takeWord("true") && !takeWord("false")) {
                return std::nullopt;
            }
            // A repeated key: the last value stands, as with the JSON library.
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (*key == names[i])
                    members[i] = std::move(value);
            }
        } while (take(','));
        if (!take('}'))
            return std::nullopt;
    }
    skipWhitespace();
    if (pos != text.size())
        return std::nullopt;
    return members;
}

std::optional<MessageMembers> readMessageWithJsonLibrary(const std::string& text)
{
    MessageReader reader;
    bool parsed = false;
    try {
        parsed = nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
    } catch (const std::exception&) {
        // The reader itself throws nothing; this keeps the promise should the parser do so.
        parsed = false;
    }
    if (!parsed)
        return std::nullopt;
    return std::move(reader.values);
}

JobInfo JobInfo::initWithJSON(const OptString& text)
{
    JobInfo info;
    if (!text)
        return info;
    // Messages as our own programs write them are read directly: the JSON library's parser
    // costs the agent more per request than the rest of its answer.
    std::optional<MessageMembers> members = readPlainMessage(*text);
    if (!members)
        members = readMessageWithJsonLibrary(*text);
    if (!members)
        return info;
    auto take = [&](Member m) { return std::move((*members)[static_cast<std::size_t>(m)]); };
    info.m_messageType = take(Member::MessageType);
    info.m_jobId = take(Member::JobId);
    info.m_login = take(Member::Login);
    info.m_password = take(Member::Password);
    info.m_browserLink = take(Member::BrowserLink);
    return info;
}

std::string JobInfo::serialize() const
{
    static const std::string empty;
    const std::array<std::pair<const char*, const std::string*>, 5> members{{
        {"messageType", m_messageType ? &*m_messageType : nullptr},
        {"jobId", m_jobId ? &*m_jobId : nullptr},
        {"login", m_login ? &*m_login : &empty},
        {"password", m_password ? &*m_password : &empty},
        {"browserLink", m_browserLink ? &*m_browserLink : &empty},
    }};
    // The same text as nlohmann's dump(4), written directly: building a document only to
    // print it would copy every text once more.
    std::string text = "{";
    std::size_t length = 96;
    for (const auto& member : members)
        length += member.second ? member.second->size() : 0;
    text.reserve(length);
    const char* separator = "\n    \"";
    for (const auto& [key, value] : members) {
        if (!value)
            break;
        text += separator;
        text += key;
        text += "\": ";
        appendJSONString(text, *value);
        separator = ",\n    \"";
    }
    text += text.size() == 1 ? "}" : "\n}";
    return text;
}

void JobInfo::addPrintServer(const OptString& host, std::int32_t port)
{
    if (!m_printServers)
        return;
    auto server = std::make_shared<PrintServer>();
    server->setHost(host);
    server->setPort(port);
    m_printServers->push_back(std::move(server));
}

void JobInfo::addPrintServers(const std::vector<std::string>& hosts)
{
    for (const auto& host : hosts)
        addPrintServer(host, kDefaultPort);
}

std::int32_t JobInfo::parsePort(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size() && isCSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate in 64 bits and stop growing past the 32-bit range, so any length of
    // digits clamps instead of overflowing.
    constexpr std::int64_t limit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= limit)
            value = value * 10 + (text[i] - '0');
    }
    if (negative)
        value = -value;
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

void JobInfo::addPrintServerByURI(const OptString& uri)
{
    if (!uri)
        return;
    const std::vector<std::string_view> pieces = splitAll(*uri, '/');
    m_printServerURI = *uri;
    // Without a piece 2 there is no host part: the URI is only remembered.
    if (pieces.size() < 3)
        return;

    const std::string_view hostPart = pieces[2];
    const std::size_t closing = hostPart.find(']');
    if (hostPart.starts_with('[') && closing != std::string_view::npos) {
        // An IPv6 literal has colons of its own; its port follows "]:".
        const std::string_view host = hostPart.substr(1, closing - 1);
        const std::string_view rest = hostPart.substr(closing + 1);
        std::int32_t port = kDefaultPort;
        if (rest.starts_with(':'))
            port = parsePort(splitAll(rest.substr(1), ':').front());
        addPrintServer(std::string(host), port);
    } else if (hostPart.find(':') == std::string_view::npos) {
        addPrintServer(std::string(hostPart), kDefaultPort);
    } else {
        const std::vector<std::string_view> hostAndPort = splitAll(hostPart, ':');
        addPrintServer(std::string(hostAndPort[0]), parsePort(hostAndPort[1]));
    }

    if (pieces.size() >= 4)
        m_queue = std::string(pieces[3]);
}

bool JobInfo::selectValidPrintServer()
{
    m_activePrintServer.reset();
    if (!m_printServers)
        return false;
    for (const auto& server : *m_printServers) {
        // A caller's list may hold empty references; they are never chosen.
        if (server && server->isEnabled()) {
            m_activePrintServer = server;
            break;
        }
    }
    return m_activePrintServer != nullptr;
}

std::int32_t JobInfo::getPrintServerPort() const
{
    return m_activePrintServer ? m_activePrintServer->port() : kDefaultPort;
}

OptString JobInfo::getPrintServerHost() const
{
    return m_activePrintServer ? m_activePrintServer->host() : OptString(kDefaultHost);
}

} // namespace vorda
