#include "DeviceURI.h"

#include <gtest/gtest.h>

using namespace vorda;
using namespace vorda::backend;

namespace {

struct Case
{
    const char* name;
    const char* uri;
    /// host:port of each server, in order; empty when the URI is refused
    std::vector<std::string> servers;
    const char* resource;
};

TEST(DeviceURITest, ServersAndResourceOfEachForm)
{
    const std::vector<Case> cases = {
        {"host, port and queue",
         "vorda://127.0.0.1:8631/ipp/print",
         {"127.0.0.1:8631"},
         "/ipp/print"},
        {"host without a port reaches IPP's port",
         "vorda://printhost/q1",
         {"printhost:631"},
         "/q1"},
        {"several servers in the order written",
         "vorda://a.example:8631,b.example/printers/q",
         {"a.example:8631", "b.example:631"},
         "/printers/q"},
        {"bracketed IPv6 literal", "vorda://[::1]:8631/ipp/print", {"::1:8631"}, "/ipp/print"},
        {"bracketed IPv6 literal without a port", "vorda://[fe80::1]/q", {"fe80::1:631"}, "/q"},
        {"other scheme", "ipp://printhost/q", {}, ""},
        {"no queue", "vorda://printhost", {}, ""},
        {"slash without a queue", "vorda://printhost/", {}, ""},
        {"no host", "vorda:///q", {}, ""},
        {"empty server in the list", "vorda://a,,b/q", {}, ""},
        {"port without host", "vorda://:631/q", {}, ""},
        {"port 0", "vorda://printhost:0/q", {}, ""},
        {"port past 65535", "vorda://printhost:70000/q", {}, ""},
        {"port not a number", "vorda://printhost:abc/q", {}, ""},
        {"credentials in the URI", "vorda://bob:secret@printhost/q", {}, ""},
        {"blank in the queue", "vorda://printhost/q x", {}, ""},
        {"line break in the host", "vorda://print\nhost/q", {}, ""},
        {"empty text", "", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        JobInfo job = JobInfo::initWithArguments(std::vector<std::string>{"vorda", "1", "u"});
        std::string error;
        const auto target = addPrintServersFromDeviceURI(job, c.uri, error);
        if (c.servers.empty()) {
            EXPECT_FALSE(target);
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(target) << error;
        EXPECT_EQ(target->resource, c.resource);
        std::vector<std::string> servers;
        for (const PrintServerRef& server : *job.printServers()) {
            servers.push_back(server->host().value_or("(absent)") + ":" +
                              std::to_string(server->port()));
            EXPECT_TRUE(server->isEnabled());
        }
        EXPECT_EQ(servers, c.servers);
        EXPECT_EQ(job.printServerURI(), c.uri);
    }
}

} // namespace
