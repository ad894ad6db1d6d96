#include "DeviceURI.h"

#include <vector>

namespace vorda::backend {

namespace {

constexpr std::string_view kScheme = "vorda://";
constexpr std::string_view kFailover = "failover=";
constexpr std::int32_t kIppPort = 631;

struct Server
{
    std::string host;
    std::int32_t port = kIppPort;
};

bool plainText(std::string_view text)
{
    for (const char c : text) {
        // Where char is signed, the cast brings UTF-8 bytes from 0x80 up to 128..255, so the test
        // against 0x7f catches them together with DEL.
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '@' || c == '?' || c == '#' || c == '\\') {
            return false;
        }
    }
    return true;
}

// Digits pass without standing in `allowed`, which is why the callers' lists leave them out.
bool isIn(char c, std::string_view allowed)
{
    return (c >= '0' && c <= '9') || allowed.find(c) != std::string_view::npos;
}

bool hostName(std::string_view host)
{
    if (host.empty() || host.front() == '-' || host.front() == '.') {
        return false;
    }
    for (const char c : host) {
        if (!isIn(c, "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ-_.")) {
            return false;
        }
    }
    return true;
}

bool ipv6Literal(std::string_view inside)
{
    if (inside.size() < 2 || inside.find(':') == std::string_view::npos) {
        return false;
    }
    for (const char c : inside) {
        if (!isIn(c, "abcdefABCDEF:.")) {
            return false;
        }
    }
    return true;
}

std::optional<std::int32_t> portNumber(std::string_view digits)
{
    // Five digits give at most 99999, so the sum below cannot overflow and the range test can wait
    // until the end. Leading zeros count as digits: 00631 is 631, and 000631 is refused.
    if (digits.empty() || digits.size() > 5) {
        return std::nullopt;
    }
    std::int32_t port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        // Without a further separator `end` is npos, and substr cuts the huge length down to what
        // is left. Empty pieces are kept: "a,,b" gives three and an empty text gives one, so
        // parseServer gets to refuse a stray comma.
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

/// "HOST[:PORT]" or "[V6]:PORT"; a reason in `error` when it is neither.
std::optional<Server> parseServer(std::string_view text, std::string& error)
{
    // Built by appending: GCC 12's optimiser warns (-Wrestrict) on "..." + std::string&&.
    std::string quoted = "\"";
    quoted.append(text).append("\"");
    if (text.empty()) {
        error = "the device URI names an empty server";
        return std::nullopt;
    }
    Server server;
    std::string_view rest;
    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        // For "[]" `close` is 1, so the literal is empty and ipv6Literal refuses it.
        if (close == std::string_view::npos || !ipv6Literal(text.substr(1, close - 1))) {
            error = "the server " + quoted + " is not an IPv6 address in brackets";
            return std::nullopt;
        }
        server.host = std::string(text.substr(1, close - 1));
        rest = text.substr(close + 1);
    } else {
        // The first colon ends the host. With "a:1:2" the port text is "1:2", which portNumber
        // refuses at its colon.
        const std::size_t colon = text.find(':');
        if (!hostName(text.substr(0, colon))) {
            error = "the server " + quoted + " has no valid host name";
            return std::nullopt;
        }
        server.host = std::string(text.substr(0, colon));
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (!rest.empty()) {
        // After a closing bracket something other than a colon may follow, as in "[::1]x"; that
        // counts as a bad port too. A lone colon leaves no digits and fails as well.
        const auto port = rest.front() == ':' ? portNumber(rest.substr(1)) : std::nullopt;
        if (!port) {
            error = "the server " + quoted + " has a port that is not a number from 1 to 65535";
            return std::nullopt;
        }
        server.port = *port;
    }
    return server;
}

bool parseServers(std::string_view list, std::vector<Server>& servers, std::string& error)
{
    for (const std::string_view piece : split(list, ',')) {
        auto server = parseServer(piece, error);
        if (!server) {
            return false;
        }
        // Appends, so a call for failover servers keeps those of the authority in front.
        servers.push_back(std::move(*server));
    }
    return true;
}

} // namespace

std::optional<DeviceTarget> addPrintServersFromDeviceURI(JobInfo& job, std::string_view uri,
                                                         std::string& error)
{
    if (!uri.starts_with(kScheme)) {
        error = "the device URI does not begin with vorda://";
        return std::nullopt;
    }
    std::string_view rest = uri.substr(kScheme.size());
    std::string_view query;
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view resource =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (resource.size() < 2 || !plainText(resource)) {
        error = "the device URI names no queue, or one with a blank or one of @ # \\ "
                "(vorda://HOST[:PORT]/QUEUE)";
        return std::nullopt;
    }
    std::vector<Server> servers;
    if (!parseServers(authority, servers, error)) {
        return std::nullopt;
    }
    // The second test catches a URI ending in a bare "?", whose query is empty: split then yields
    // one empty option, which is refused for lacking "failover=".
    if (!query.empty() || uri.back() == '?') {
        for (const std::string_view option : split(query, '&')) {
            if (!option.starts_with(kFailover)) {
                error = "the device URI has the option \"" + std::string(option) +
                        "\"; the only option is failover=HOST[:PORT],...";
                return std::nullopt;
            }
            if (!parseServers(option.substr(kFailover.size()), servers, error)) {
                return std::nullopt;
            }
        }
    }
    // Checked before the first server is added, so this failure too leaves the record unchanged.
    if (!job.printServers()) {
        error = "the job record has no server list";
        return std::nullopt;
    }
    for (const Server& server : servers) {
        job.addPrintServer(server.host, server.port);
    }
    // The record keeps the URI as the printing system gave it.
    job.setPrintServerURI(std::string(uri));
    return DeviceTarget{std::string(resource)};
}

} // namespace vorda::backend
