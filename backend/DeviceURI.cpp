#include "DeviceURI.h"

#include <vector>

namespace vorda::backend {

namespace {

constexpr std::string_view kScheme = "vorda://";
constexpr std::int32_t kIppPort = 631;

bool plainText(std::string_view text)
{
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '@' || c == '?' || c == '#') {
            return false;
        }
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return pieces;
        }
        start = end + 1;
    }
}

/// Whether a host part names a port: "h:1", "[::1]:1", but not "h" or "[::1]".
bool hasPort(std::string_view hostPart)
{
    if (hostPart.starts_with('[')) {
        const std::size_t close = hostPart.find(']');
        return close != std::string_view::npos && hostPart.substr(close + 1).starts_with(':');
    }
    return hostPart.find(':') != std::string_view::npos;
}

} // namespace

std::optional<DeviceTarget> addPrintServersFromDeviceURI(JobInfo& job, std::string_view uri,
                                                         std::string& error)
{
    if (!uri.starts_with(kScheme)) {
        error = "the device URI does not begin with vorda://";
        return std::nullopt;
    }
    const std::string_view rest = uri.substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    const std::string_view resource =
        slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (resource.size() < 2 || !plainText(resource)) {
        error = "the device URI names no queue (vorda://HOST[:PORT]/QUEUE)";
        return std::nullopt;
    }
    if (!plainText(authority)) {
        error = "the device URI's server part holds a character it may not hold";
        return std::nullopt;
    }
    if (!job.printServers()) {
        error = "the job record has no server list";
        return std::nullopt;
    }
    for (const std::string_view hostPart : split(authority, ',')) {
        if (hostPart.empty() || hostPart.starts_with(':')) {
            error = "the device URI names an empty server";
            return std::nullopt;
        }
    }
    for (const std::string_view hostPart : split(authority, ',')) {
        job.addPrintServerByURI(std::string(kScheme) + std::string(hostPart) +
                                std::string(resource));
        if (!hasPort(hostPart) && !job.printServers()->empty()) {
            job.printServers()->back()->setPort(kIppPort);
        }
    }
    // The record keeps the URI as the printing system gave it.
    job.setPrintServerURI(std::string(uri));
    for (const PrintServerRef& server : *job.printServers()) {
        if (server->port() <= 0 || server->port() > 65535) {
            error = "the device URI names a port outside 1..65535";
            return std::nullopt;
        }
    }
    return DeviceTarget{std::string(resource)};
}

} // namespace vorda::backend
