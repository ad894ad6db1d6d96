// Any bytes as a print-server URI: nothing may crash, the URI is kept whole, at most one
// entry is added, the queue follows piece 3, the port matches C's conversion clamped to 32
// bits, and the entry's host and port follow the host part in each of its three forms.
#include "vorda/JobInfo.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using vorda::JobInfo;

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::int32_t referencePort(const std::string& text)
{
    // strtoll stops at a NUL byte just like the parser stops at any non-digit.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (value > std::numeric_limits<std::int32_t>::max())
        return std::numeric_limits<std::int32_t>::max();
    if (value < std::numeric_limits<std::int32_t>::min())
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);
}

std::string textBefore(const std::string& text, char separator)
{
    return text.substr(0, text.find(separator));
}

/// The host and port that the host part gives, written out from the rules once more: a
/// bracketed address up to the first "]" with the port after "]:"; a host alone with 9100;
/// otherwise the text before the first ":" and the port between the first and second ":".
std::pair<std::string, std::int32_t> expectedHostAndPort(const std::string& hostPart)
{
    const std::size_t closing = hostPart.find(']');
    if (hostPart.starts_with('[') && closing != std::string::npos) {
        const std::string rest = hostPart.substr(closing + 1);
        const std::int32_t port =
            rest.starts_with(':') ? referencePort(textBefore(rest.substr(1), ':')) : 9100;
        return {hostPart.substr(1, closing - 1), port};
    }
    const std::size_t colon = hostPart.find(':');
    if (colon == std::string::npos)
        return {hostPart, 9100};
    return {hostPart.substr(0, colon), referencePort(textBefore(hostPart.substr(colon + 1), ':'))};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string uri(reinterpret_cast<const char*>(data), size);
    check(JobInfo::parsePort(uri) == referencePort(uri), "port like C's conversion");

    std::vector<std::string> pieces{""};
    for (char c : uri) {
        if (c == '/')
            pieces.emplace_back();
        else
            pieces.back() += c;
    }

    JobInfo info = JobInfo::initWithArguments(std::vector<std::string>{"backend", "1"});
    info.addPrintServerByURI(uri);
    check(info.printServerURI() == uri, "the URI is kept whole");
    check(info.printServers()->size() == (pieces.size() >= 3 ? 1u : 0u), "one entry per host");
    check(info.queue() == (pieces.size() >= 4 ? pieces[3] : std::string("secure")), "queue");
    check(info.selectValidPrintServer() == (pieces.size() >= 3), "the entry is chosen");
    if (pieces.size() >= 3) {
        const auto [host, port] = expectedHostAndPort(pieces[2]);
        check(info.getPrintServerHost() == host, "host");
        check(info.getPrintServerPort() == port, "port");
    }
    return 0;
}
