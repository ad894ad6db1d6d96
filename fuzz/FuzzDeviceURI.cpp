// Any bytes as the queue's device URI: nothing may crash; a refused URI adds no server and
// says why; an accepted one gives servers with a host of the allowed characters and a port in
// 1..65535, a resource of plain text, and written out again in the query form it reads back
// to the same servers and resource.
#include "DeviceURI.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using vorda::JobInfo;
using vorda::PrintServerRef;

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

JobInfo newJob()
{
    return JobInfo::initWithArguments(std::vector<std::string>{"vorda", "1", "u"});
}

std::vector<std::string> servers(const JobInfo& job)
{
    std::vector<std::string> all;
    for (const PrintServerRef& server : *job.printServers()) {
        const std::string host = server->host().value_or("");
        const bool v6 = host.find(':') != std::string::npos;
        all.push_back((v6 ? "[" + host + "]" : host) + ":" + std::to_string(server->port()));
    }
    return all;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string uri(reinterpret_cast<const char*>(data), size);
    JobInfo job = newJob();
    std::string error;
    const auto target = vorda::backend::addPrintServersFromDeviceURI(job, uri, error);
    if (!target) {
        check(job.printServers()->empty(), "a refused URI adds no server");
        check(!error.empty(), "a refused URI says why");
        return 0;
    }
    check(!job.printServers()->empty(), "an accepted URI names a server");
    check(target->resource.size() >= 2 && target->resource.front() == '/', "resource");
    for (const char c : target->resource) {
        const auto byte = static_cast<unsigned char>(c);
        check(byte > 0x20 && byte < 0x7f && c != '?' && c != '#' && c != '@', "plain resource");
    }
    for (const PrintServerRef& server : *job.printServers()) {
        check(server->port() >= 1 && server->port() <= 65535, "port range");
        const std::string host = server->host().value_or("");
        check(!host.empty(), "host");
        for (const char c : host) {
            const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.' ||
                                 c == ':';
            check(allowed, "host characters");
        }
    }
    const std::vector<std::string> read = servers(job);
    std::string again = "vorda://" + read.front() + target->resource;
    for (std::size_t i = 1; i < read.size(); ++i) {
        again += (i == 1 ? "?failover=" : ",") + read[i];
    }
    JobInfo second = newJob();
    const auto reread = vorda::backend::addPrintServersFromDeviceURI(second, again, error);
    check(reread && reread->resource == target->resource, "the query form reads back");
    check(servers(second) == read, "the same servers in the same order");
    return 0;
}
