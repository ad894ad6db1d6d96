// Any bytes as a print-server URI: nothing may crash, the URI is kept whole, at most one
// entry is added, the queue follows piece 3, and the port matches C's conversion clamped to
// 32 bits.
#include "vorda/JobInfo.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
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
    if (pieces.size() >= 3 && pieces[2].find(':') == std::string::npos &&
        !pieces[2].starts_with('['))
        check(info.getPrintServerHost() == pieces[2] && info.getPrintServerPort() == 9100,
              "a host without port");
    return 0;
}
