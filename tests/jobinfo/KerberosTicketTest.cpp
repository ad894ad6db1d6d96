#include "vorda/KerberosTicket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace vorda::kerberos_ticket;

// Negotiate needs the server's fully qualified name; addresses and local names must be
// refused before anybody asks a KDC.
TEST(KerberosTicketTest, ServerHostRule)
{
    struct Row
    {
        std::string host;
        bool accepted;
    };
    const std::vector<Row> rows = {
        {"print.example.org", true},
        {"PRINT.Example.ORG.", true},
        {"a-1.b2", true},
        {"print", false},
        {"", false},
        {".", false},
        {"127.0.0.2", false},
        {"10.1.2.3", false},
        {"::1", false},
        {"[::ffff:127.0.0.2]", false},
        {"localhost", false},
        {"LocalHost.", false},
        {"x.localhost", false},
        {"print..example", false},
        {"-print.example", false},
        {"print-.example", false},
        {"print.example/other", false},
        {"print.example@REALM", false},
        {"print example.org", false},
        {"print_srv.example", false},
        {std::string(64, 'a') + ".example", false},
        {std::string(63, 'a') + ".example", true},
        {std::string(250, 'a') + ".org", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(isServerHostName(row.host), row.accepted) << row.host;
    }
    EXPECT_TRUE(sameHost("Print.Example.org", "print.example.org."));
    EXPECT_FALSE(sameHost("print.example.org", "print.example.org.evil"));
    EXPECT_FALSE(sameHost("print.example.org", "rint.example.org"));
}

TEST(KerberosTicketTest, RequestRoundTripAndRefusals)
{
    const Request request{"42", "alice", "print.example.org", "HTTP"};
    const std::string text = serialize(request);
    EXPECT_TRUE(isTicketMessage(text));
    const auto back = parseRequest(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->jobId, "42");
    EXPECT_EQ(back->login, "alice");
    EXPECT_EQ(back->host, "print.example.org");
    EXPECT_EQ(back->service, "HTTP");

    // The longest request of valid fields fits the agent's request limit.
    const Request longest{std::string(10, '9'), std::string(256, 'u'),
                          std::string(63, 'a') + "." + std::string(63, 'b') + "." +
                              std::string(63, 'c') + "." + std::string(61, 'd'),
                          std::string(64, 's')};
    ASSERT_TRUE(isValid(longest));
    EXPECT_LE(serialize(longest).size(), vorda::agent_protocol::kMaxRequestBytes);

    const std::vector<std::string> refused = {
        "",
        "[]",
        "{}",
        R"({"messageType":"Login","jobId":"42","login":"alice","host":"print.example.org","service":"HTTP"})",
        R"({"messageType":"KerberosTicket","jobId":"42","login":"alice","host":"print.example.org"})",
        R"({"messageType":"KerberosTicket","jobId":"x","login":"alice","host":"print.example.org","service":"HTTP"})",
        R"({"messageType":"KerberosTicket","jobId":"42","login":"","host":"print.example.org","service":"HTTP"})",
        R"({"messageType":"KerberosTicket","jobId":"42","login":"alice","host":"127.0.0.1","service":"HTTP"})",
        R"({"messageType":"KerberosTicket","jobId":"42","login":"alice","host":"print.example.org","service":"krbtgt/EXAMPLE.ORG"})",
        R"({"messageType":"KerberosTicket","jobId":42,"login":"alice","host":"print.example.org","service":"HTTP"})",
        R"({"messageType":"KerberosTicket","jobId":"42","login":"alice","host":"print.example.org","service":"HTTP"} x)",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(parseRequest(text)) << text;
    }
    EXPECT_FALSE(parseRequest(serialize(Request{"42", "alice", "print.example.org", "HTTP"}) +
                              std::string(vorda::agent_protocol::kMaxRequestBytes, ' ')))
        << "longer than the agent reads";
}

TEST(KerberosTicketTest, ReplyRoundTripKeepsEveryByteOfTheTicket)
{
    std::string ticket;
    for (int i = 0; i < 256; ++i) {
        ticket.push_back(static_cast<char>(i));
    }
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, ticket.size(), kMaxTicketBytes}) {
        Reply reply;
        reply.status = Reply::Status::Ticket;
        reply.jobId = "7";
        while (reply.ticket.size() < size) {
            reply.ticket += ticket;
        }
        reply.ticket.resize(size);
        reply.client = "alice@EXAMPLE.ORG";
        reply.endTime = 1'900'000'000;
        const std::string text = serialize(reply);
        EXPECT_LT(text.size(), static_cast<std::size_t>(vorda::agent_protocol::kMaxReplyBytes));
        const auto back = parseReply(text);
        ASSERT_TRUE(back) << size;
        EXPECT_EQ(back->status, Reply::Status::Ticket);
        EXPECT_EQ(back->ticket, reply.ticket);
        EXPECT_EQ(back->client, reply.client);
        EXPECT_EQ(back->endTime, reply.endTime);
        EXPECT_EQ(back->jobId, "7");
    }
    for (const auto status : {Reply::Status::NoTicket, Reply::Status::Refused}) {
        Reply reply;
        reply.status = status;
        reply.jobId = "7";
        reply.ticket = "never sent";
        reply.reason = "no ticket: run kinit";
        const std::string text = serialize(reply);
        EXPECT_EQ(text.find("never sent"), std::string::npos);
        const auto back = parseReply(text);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->status, status);
        EXPECT_EQ(back->reason, reply.reason);
        EXPECT_TRUE(back->ticket.empty());
    }
}

TEST(KerberosTicketTest, MalformedRepliesAreRefused)
{
    const std::string head = R"({"messageType":"KerberosTicket","jobId":"7",)";
    const std::string tooLong = toBase64(std::string(kMaxTicketBytes + 1, 'x'));
    const std::vector<std::string> refused = {
        "",
        "not json",
        head + R"("status":"maybe"})",
        head + R"("status":"ticket","client":"a@B","endTime":1})",
        head + R"("status":"ticket","ticket":"","client":"a@B","endTime":1})",
        head + R"("status":"ticket","ticket":"QUJD","endTime":1})",
        head + R"("status":"ticket","ticket":"QUJD","client":"a@B"})",
        head + R"("status":"ticket","ticket":"QUJD","client":"a@B","endTime":"1"})",
        head + R"("status":"ticket","ticket":"QUJ","client":"a@B","endTime":1})",
        head + R"("status":"ticket","ticket":"Q=JD","client":"a@B","endTime":1})",
        head + R"("status":"ticket","ticket":"QU*D","client":"a@B","endTime":1})",
        head + R"("status":"ticket","ticket":")" + tooLong + R"(","client":"a@B","endTime":1})",
        R"({"messageType":"Print","jobId":"7","status":"none"})",
    };
    for (const std::string& text : refused) {
        EXPECT_FALSE(parseReply(text)) << text.substr(0, 120);
    }
}

TEST(KerberosTicketTest, Base64)
{
    struct Row
    {
        std::string bytes;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xff\x00\xfe", 3), "/wD+"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(toBase64(row.bytes), row.text);
        EXPECT_EQ(fromBase64(row.text), row.bytes);
    }
    for (const char* bad : {"Zg=", "Zg===", "=Zg=", "Zm9v=Zg=", "Zm9vZ===", "Zm 9"}) {
        EXPECT_FALSE(fromBase64(bad)) << bad;
    }
}

} // namespace
