#include "vorda/KerberosTicket.h"

#include "vorda/AgentProtocol.h"
#include "vorda/Utf8.h"
#include "vorda/Wipe.h"

#include <nlohmann/json.hpp>

#include <array>

namespace vorda::kerberos_ticket {

namespace {

using json = nlohmann::json;

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLoginBytes = 256;
constexpr std::size_t kMaxJobIdBytes = 10;

void appendMember(std::string& out, std::string_view key, std::string_view value)
{
    out += out.size() > 1 ? "," : "";
    out += json(std::string(key)).dump();
    out += ':';
    out += json(std::string(value)).dump(-1, ' ', false, json::error_handler_t::replace);
}

/// The object of a message text, or a discarded value when it is not one.
json objectOf(std::string_view text)
{
    if (text.size() > static_cast<std::size_t>(agent_protocol::kMaxReplyBytes)) {
        return json(json::value_t::discarded);
    }
    json value = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) {
        return json(json::value_t::discarded);
    }
    const auto type = value.find("messageType");
    if (type == value.end() || !type->is_string() ||
        type->get_ref<const std::string&>() != kMessageType) {
        return json(json::value_t::discarded);
    }
    return value;
}

std::optional<std::string> textMember(const json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

/// Wipes the texts the parsed object holds (the JSON library keeps its own copies).
void wipeObject(json& object)
{
    for (auto& [key, value] : object.items()) {
        if (value.is_string()) {
            wipe(value.get_ref<std::string&>());
        }
    }
}

bool isDigits(std::string_view text, std::size_t max)
{
    if (text.empty() || text.size() > max) {
        return false;
    }
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

bool isAsciiAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string_view withoutFinalDot(std::string_view host)
{
    return !host.empty() && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
}

constexpr std::array<std::string_view, 3> kStatusNames = {"ticket", "none", "refused"};

} // namespace

bool isServiceName(std::string_view service)
{
    if (service.empty() || service.size() > kMaxServiceNameBytes) {
        return false;
    }
    for (const char c : service) {
        if (!isAsciiAlnum(c) && c != '-' && c != '_') {
            return false;
        }
    }
    return true;
}

bool isServerHostName(std::string_view host)
{
    host = withoutFinalDot(host);
    if (host.empty() || host.size() > kMaxHostBytes) {
        return false;
    }
    std::size_t labels = 0;
    std::string_view last;
    for (std::size_t start = 0; start <= host.size();) {
        std::size_t end = host.find('.', start);
        if (end == std::string_view::npos) {
            end = host.size();
        }
        const std::string_view label = host.substr(start, end - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!isAsciiAlnum(c) && c != '-') {
                return false;
            }
        }
        ++labels;
        last = label;
        start = end + 1;
    }
    // A last label of digits only is an IPv4 address (or not a DNS name at all).
    if (labels < 2 || isDigits(last, 63)) {
        return false;
    }
    std::string lowered;
    for (const char c : host) {
        lowered.push_back(lower(c));
    }
    return lowered != "localhost" && !lowered.ends_with(".localhost");
}

bool sameHost(std::string_view a, std::string_view b)
{
    a = withoutFinalDot(a);
    b = withoutFinalDot(b);
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

bool isValid(const Request& request)
{
    return isDigits(request.jobId, kMaxJobIdBytes) && !request.login.empty() &&
           request.login.size() <= kMaxLoginBytes && isValidUtf8(request.login) &&
           isServerHostName(request.host) && isServiceName(request.service);
}

std::string serialize(const Request& request)
{
    std::string out = "{";
    appendMember(out, "messageType", kMessageType);
    appendMember(out, "jobId", request.jobId);
    appendMember(out, "login", request.login);
    appendMember(out, "host", request.host);
    appendMember(out, "service", request.service);
    out += '}';
    return out;
}

std::optional<Request> parseRequest(std::string_view text)
{
    if (text.size() > agent_protocol::kMaxRequestBytes) {
        return std::nullopt;
    }
    const json object = objectOf(text);
    if (object.is_discarded()) {
        return std::nullopt;
    }
    Request request;
    const auto jobId = textMember(object, "jobId");
    const auto login = textMember(object, "login");
    const auto host = textMember(object, "host");
    const auto service = textMember(object, "service");
    if (!jobId || !login || !host || !service) {
        return std::nullopt;
    }
    request = {*jobId, *login, *host, *service};
    if (!isValid(request)) {
        return std::nullopt;
    }
    return request;
}

std::string serialize(const Reply& reply)
{
    std::string out = "{";
    appendMember(out, "messageType", kMessageType);
    appendMember(out, "jobId", reply.jobId);
    appendMember(out, "status", kStatusNames[static_cast<std::size_t>(reply.status)]);
    if (reply.status == Reply::Status::Ticket) {
        std::string encoded = toBase64(reply.ticket);
        appendMember(out, "ticket", encoded);
        wipe(encoded);
        appendMember(out, "client", reply.client);
        out += ",\"endTime\":" + std::to_string(reply.endTime);
    } else {
        appendMember(out, "reason", reply.reason);
    }
    out += '}';
    return out;
}

std::optional<Reply> parseReply(std::string_view text)
{
    json object = objectOf(text);
    if (object.is_discarded()) {
        return std::nullopt;
    }
    struct WipeOnExit
    {
        json& object;
        ~WipeOnExit() { wipeObject(object); }
    } wipeOnExit{object};
    Reply reply;
    const auto status = textMember(object, "status");
    const auto jobId = textMember(object, "jobId");
    if (!status || !jobId) {
        return std::nullopt;
    }
    reply.jobId = *jobId;
    std::size_t index = 0;
    while (index < kStatusNames.size() && kStatusNames[index] != *status) {
        ++index;
    }
    if (index == kStatusNames.size()) {
        return std::nullopt;
    }
    reply.status = static_cast<Reply::Status>(index);
    if (reply.status != Reply::Status::Ticket) {
        reply.reason = textMember(object, "reason").value_or("");
        return reply;
    }
    const auto ticket = object.find("ticket");
    const auto client = textMember(object, "client");
    const auto endTime = object.find("endTime");
    if (ticket == object.end() || !ticket->is_string() || !client || client->empty() ||
        endTime == object.end() || !endTime->is_number_integer()) {
        return std::nullopt;
    }
    auto decoded = fromBase64(ticket->get_ref<const std::string&>());
    if (!decoded || decoded->empty() || decoded->size() > kMaxTicketBytes) {
        if (decoded) {
            wipe(*decoded);
        }
        return std::nullopt;
    }
    reply.ticket = std::move(*decoded);
    reply.client = *client;
    reply.endTime = endTime->get<std::int64_t>();
    return reply;
}

bool isTicketMessage(std::string_view text)
{
    // Other messages are not parsed here: the JSON library would leave copies of what they
    // hold (a password) in memory it frees unwiped.
    return text.find(kMessageType) != std::string_view::npos && !objectOf(text).is_discarded();
}

std::string toBase64(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const auto at = [&](std::size_t k) {
            return k < bytes.size() ? static_cast<unsigned>(static_cast<unsigned char>(bytes[k]))
                                    : 0U;
        };
        const unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out.push_back(kAlphabet[v >> 18 & 63]);
        out.push_back(kAlphabet[v >> 12 & 63]);
        out.push_back(i + 1 < bytes.size() ? kAlphabet[v >> 6 & 63] : '=');
        out.push_back(i + 2 < bytes.size() ? kAlphabet[v & 63] : '=');
    }
    return out;
}

std::optional<std::string> fromBase64(std::string_view text)
{
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool lastGroup = i + 4 == text.size();
        unsigned v = 0;
        int padding = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const char c = text[i + k];
            if (c == '=' && lastGroup && k >= 2) {
                ++padding;
                v <<= 6;
                continue;
            }
            const std::size_t digit = kAlphabet.find(c);
            if (digit == std::string_view::npos || padding > 0) {
                wipe(out);
                return std::nullopt;
            }
            v = v << 6 | static_cast<unsigned>(digit);
        }
        out.push_back(static_cast<char>(v >> 16 & 0xff));
        if (padding < 2) {
            out.push_back(static_cast<char>(v >> 8 & 0xff));
        }
        if (padding < 1) {
            out.push_back(static_cast<char>(v & 0xff));
        }
    }
    return out;
}

} // namespace vorda::kerberos_ticket
