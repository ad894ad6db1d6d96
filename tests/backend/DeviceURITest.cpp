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
        {"failover servers follow the first, in the order written",
         "vorda://a.example:631/printers/secure?failover=b.example:8631,c.example",
         {"a.example:631", "b.example:8631", "c.example:631"},
         "/printers/secure"},
        {"one failover server", "vorda://a/q?failover=[::1]:9", {"a:631", "::1:9"}, "/q"},
        {"a queue made with the older comma list still works",
         "vorda://a.example,b.example:8631/printers/q",
         {"a.example:631", "b.example:8631"},
         "/printers/q"},
        {"a comma list with ports before the comma is read too",
         "vorda://a.example:8631,b.example/printers/q",
         {"a.example:8631", "b.example:631"},
         "/printers/q"},
        {"bracketed IPv6 literal", "vorda://[::1]:8631/ipp/print", {"::1:8631"}, "/ipp/print"},
        {"bracketed IPv6 literal without a port", "vorda://[fe80::1]/q", {"fe80::1:631"}, "/q"},
        {"highest port", "vorda://h_1-x.example:65535/q", {"h_1-x.example:65535"}, "/q"},
        {"other scheme", "ipp://printhost/q", {}, ""},
        {"no queue", "vorda://printhost", {}, ""},
        {"slash without a queue", "vorda://printhost/", {}, ""},
        {"no queue before the query", "vorda://printhost?failover=b", {}, ""},
        {"no host", "vorda:///q", {}, ""},
        {"empty server in the list", "vorda://a,,b/q", {}, ""},
        {"port without host", "vorda://:631/q", {}, ""},
        {"port 0", "vorda://printhost:0/q", {}, ""},
        {"port past 65535", "vorda://printhost:70000/q", {}, ""},
        {"port of many digits", "vorda://printhost:0000631/q", {}, ""},
        {"port not a number", "vorda://printhost:abc/q", {}, ""},
        {"port with letters after the digits", "vorda://h:1x/q", {}, ""},
        {"port with a sign", "vorda://h:+5/q", {}, ""},
        {"two ports", "vorda://h:631:5/q", {}, ""},
        {"empty port", "vorda://h:/q", {}, ""},
        {"unclosed IPv6 bracket", "vorda://[::1/q", {}, ""},
        {"IPv6 bracket with text after it", "vorda://[::1]x/q", {}, ""},
        {"IPv6 bracket with a zone", "vorda://[fe80::1%25eth0]/q", {}, ""},
        {"empty brackets", "vorda://[]/q", {}, ""},
        {"host beginning with a dash", "vorda://-h/q", {}, ""},
        {"credentials in the URI", "vorda://bob:secret@printhost/q", {}, ""},
        {"blank in the queue", "vorda://printhost/q x", {}, ""},
        {"line break in the host", "vorda://print\nhost/q", {}, ""},
        {"non-ASCII host", "vorda://pr\xc3\xafnter/q", {}, ""},
        {"bad failover port", "vorda://a/q?failover=b:1x", {}, ""},
        {"empty failover list", "vorda://a/q?failover=", {}, ""},
        {"empty server in the failover list", "vorda://a/q?failover=b,", {}, ""},
        {"unknown option", "vorda://a/q?waitjob=false", {}, ""},
        {"empty query", "vorda://a/q?", {}, ""},
        {"fragment", "vorda://a/q#x", {}, ""},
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
