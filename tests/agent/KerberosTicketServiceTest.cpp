/*
 * Checks who is given a Kerberos ticket and how the answer travels back, from the decision itself
 * to the real module. The decision is tested with a fake source, a fixed policy and a fixed job
 * lookup, with requests and replies passed as serialized text. The same kind of request then goes
 * through a real listener endpoint, once without a handler and once with one. Last, the
 * module-backed source is run with a missing module and with the real one but no credential cache.
 * None of this needs a KDC or a CUPS server.
 */
#include "KerberosTicketService.h"
#include "ListenerFixture.h"
#include "ModuleTicketSource.h"

#include "vorda/KerberosTicket.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace vorda::agent::test {
namespace {

using kerberos_ticket::Reply;
using kerberos_ticket::Request;

/// A ticket source that records what it was asked and answers with a fixed ticket.
class RecordingSource : public TicketSource
{
public:
    // The service under test is given its job lookup as a separate function, so an empty answer is
    // enough here.
    ActiveJob activeJob(const std::string&, const std::string&, int) override { return {}; }
    Reply ticket(const std::string& service, const std::string& host, int lifetime) override
    {
        // Recorded before the branch, so a request that ends without a ticket still counts as
        // asked.
        asked.push_back(service + "/" + host);
        lifetimes.push_back(lifetime);
        if (!answer) {
            return kerberos_ticket::Reply{Reply::Status::NoTicket,
                                          "",
                                          "",
                                          "",
                                          0,
                                          "the user's Kerberos ticket has expired: run kinit"};
        }
        // The ticket holds control bytes on purpose, as it has to pass through a text reply
        // unchanged. The job id is left empty, for the service to fill in.
        return kerberos_ticket::Reply{Reply::Status::Ticket, "", "ticket\x01\x02", "alice@EX.ORG",
                                      1'900'000'000,         ""};
    }
    bool answer = true;
    std::vector<std::string> asked;
    std::vector<int> lifetimes;
};

// Who may have a ticket, for which job and which server: every refusal leaves the KDC unasked.
TEST(KerberosTicketServiceTest, HandsATicketOnlyForTheOwnJobOnItsServer)
{
    struct Row
    {
        const char* name;
        Request request;
        TicketPolicy policy;
        ActiveJob job;
        bool sourceAnswers;
        Reply::Status status;
        std::string reasonPart; // in the reason (or the client for a ticket)
    };
    const TicketPolicy on{true, "HTTP"};
    // A job being printed lists its servers and has no reason; one that is not has no servers and
    // a reason instead, which must reach the reply.
    const ActiveJob printing{{"print.ex.org", "backup.ex.org"}, ""};
    // Hosts are compared whole and without regard to case: Backup.EX.org matches backup.ex.org,
    // but evilprint.ex.org must not match print.ex.org although it ends with the same letters.
    // Each refused row changes one thing from the first row, so its reason shows which check
    // stopped it.
    const std::vector<Row> rows = {
        {"the job's server",
         {"5", "alice", "print.ex.org", "HTTP"},
         on,
         printing,
         true,
         Reply::Status::Ticket,
         "alice@EX.ORG"},
        {"a failover server in another case",
         {"5", "alice", "Backup.EX.org", "HTTP"},
         on,
         printing,
         true,
         Reply::Status::Ticket,
         "alice@EX.ORG"},
        {"no valid ticket of the user",
         {"5", "alice", "print.ex.org", "HTTP"},
         on,
         printing,
         false,
         Reply::Status::NoTicket,
         "run kinit"},
        {"another user's job",
         {"5", "bob", "print.ex.org", "HTTP"},
         on,
         printing,
         true,
         Reply::Status::Refused,
         "only for jobs of alice"},
        {"queues without Kerberos",
         {"5", "alice", "print.ex.org", "HTTP"},
         {false, "HTTP"},
         printing,
         true,
         Reply::Status::Refused,
         "do not use Kerberos"},
        {"another service",
         {"5", "alice", "print.ex.org", "host"},
         on,
         printing,
         true,
         Reply::Status::Refused,
         "only for the service HTTP"},
        {"a job not being printed",
         {"5", "alice", "print.ex.org", "HTTP"},
         on,
         {{}, "job 5 is not being printed now"},
         true,
         Reply::Status::Refused,
         "not being printed now"},
        {"a host that is not the job's",
         {"5", "alice", "mail.ex.org", "HTTP"},
         on,
         printing,
         true,
         Reply::Status::Refused,
         "mail.ex.org is not a print server of job 5"},
        {"a host that only ends like the job's",
         {"5", "alice", "evilprint.ex.org", "HTTP"},
         on,
         printing,
         true,
         Reply::Status::Refused,
         "not a print server"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // New for each row, so the recorded questions belong to this request alone.
        RecordingSource source;
        source.answer = row.sourceAnswers;
        std::vector<std::string> checked;
        KerberosTicketService service(
            "alice", [&row] { return row.policy; },
            [&](const std::string& jobId, const std::string& login) {
                checked.push_back(jobId + " " + login);
                return row.job;
            },
            source);
        const auto answer = service.answer(kerberos_ticket::serialize(row.request));
        const auto reply = kerberos_ticket::parseReply(answer.reply);
        ASSERT_TRUE(reply) << answer.reply;
        EXPECT_EQ(reply->status, row.status);
        // The source left the id empty, so the 5 can only come from the request. Refusals carry it
        // too.
        EXPECT_EQ(reply->jobId, "5");
        // The log line must not leak the ticket. The search includes the control byte because the
        // plain word "ticket" may well occur in a log message.
        EXPECT_EQ(answer.logLine.find("ticket\x01"), std::string::npos);
        if (row.status == Reply::Status::Ticket) {
            EXPECT_EQ(reply->ticket, "ticket\x01\x02");
            EXPECT_EQ(reply->client, row.reasonPart);
            // The source is asked once, with the host as the request spelled it: for the failover
            // row this is HTTP/Backup.EX.org, not the lower-case name from the job.
            EXPECT_EQ(source.asked, std::vector<std::string>{"HTTP/" + row.request.host});
            EXPECT_EQ(source.lifetimes, std::vector<int>{kerberos_ticket::kLifetimeSeconds});
            EXPECT_NE(answer.logLine.find(row.reasonPart), std::string::npos) << answer.logLine;
        } else {
            EXPECT_TRUE(reply->ticket.empty());
            EXPECT_NE(reply->reason.find(row.reasonPart), std::string::npos) << reply->reason;
            EXPECT_NE(answer.logLine.find(row.reasonPart), std::string::npos) << answer.logLine;
            // NoTicket is left out because there the source was asked and had nothing to give;
            // only a refusal has to come before that question.
            if (row.status == Reply::Status::Refused) {
                EXPECT_TRUE(source.asked.empty()) << "the KDC is not asked";
            }
        }
        // The owner check must come before the job lookup, so bob's request ends without the
        // lookup being called.
        if (row.request.login != "alice") {
            EXPECT_TRUE(checked.empty()) << "CUPS is not asked for another user's job";
        }
    }

    // A request without login, host and service. Policy and job would allow a ticket, so the
    // refusal comes from the request itself, and it still has to be a reply that can be parsed.
    RecordingSource source;
    KerberosTicketService service(
        "alice",
        [] {
            return TicketPolicy{true, "HTTP"};
        },
        [](const std::string&, const std::string&) {
            return ActiveJob{{"print.ex.org"}, ""};
        },
        source);
    const auto reply = kerberos_ticket::parseReply(
        service.answer(R"({"messageType":"KerberosTicket","jobId":"5"})").reply);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, Reply::Status::Refused);
    EXPECT_TRUE(source.asked.empty());
}

// Through a real endpoint: a ticket request is answered at once by the handler, or refused
// when the agent has none, and the endpoint goes on serving.
TEST_F(ListenerFixture, TicketRequestsAreAnsweredByTheHandlerOrRefused)
{
    const std::string request =
        kerberos_ticket::serialize(Request{"9", "alice", "print.ex.org", "HTTP"});
    {
        // The default settings carry no ticket handler, so the listener itself has to refuse, with
        // the job id taken from the request.
        start();
        auto p = peer();
        p->send(request);
        const auto reply = kerberos_ticket::parseReply(p->receive().value_or(""));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, Reply::Status::Refused);
        EXPECT_EQ(reply->jobId, "9");
        expectServed();
        // Both listeners use the same socket and lock directories, so the first gives them up
        // before the second binds.
        m_listener->close();
    }
    ListenerSettings s = settings();
    // Written on the loop thread.
    std::mutex mutex;
    std::vector<std::string> handled;
    // Returns text that is no valid ticket reply, which shows that the endpoint passes the
    // handler's answer on without interpreting it.
    s.ticketRequests = [&](const std::string& text) {
        std::lock_guard lock(mutex);
        handled.push_back(text);
        return std::string("handled");
    };
    start(std::move(s));
    auto p = peer();
    p->send(request);
    EXPECT_EQ(p->receive(), "handled");
    {
        std::lock_guard lock(mutex);
        // One call with exactly the bytes sent: the request is neither rewritten nor handed over
        // twice.
        EXPECT_EQ(handled, std::vector<std::string>{request});
    }
    expectServed();
}

// The module: a missing one fails each call with a reason and a log line; the real one,
// with no cache of the user, says to run kinit.
TEST(ModuleTicketSourceTest, MissingModuleAndMissingCache)
{
    {
        std::vector<std::string> logged;
        // Creating the source with a bad path does not fail; the trouble shows in each call's
        // result and in the log.
        ModuleTicketSource missing("/nonexistent/vorda-kerberos.so",
                                   [&logged](const std::string& line) { logged.push_back(line); });
        const Reply none = missing.ticket("HTTP", "print.ex.org", 60);
        EXPECT_EQ(none.status, Reply::Status::NoTicket);
        EXPECT_NE(none.reason.find("cannot be used"), std::string::npos);
        EXPECT_FALSE(missing.loaded());
        EXPECT_TRUE(missing.activeJob("1", "alice", 1000).hosts.empty());
        ASSERT_FALSE(logged.empty());
        EXPECT_NE(logged.front().find("/nonexistent/vorda-kerberos.so"), std::string::npos);
    }

    // Set while no thread of this test runs.
    TempDir dir;
    // Neither this cache nor the configuration file named next is ever created, so the caller's
    // own tickets and the machine's realm settings cannot affect the result. Both variables are
    // set before the real module is used.
    const std::string cache = "FILE:" + (dir.path() / "no-such-cache").string();
    ::setenv("KRB5CCNAME", cache.c_str(), 1);
    ::setenv("KRB5_CONFIG", (dir.path() / "krb5.conf").c_str(), 1);
    ModuleTicketSource real(VORDA_KERBEROS_MODULE, [](const std::string&) {});
    const Reply reply = real.ticket("HTTP", "print.ex.org", 60);
    // Both halves of the test end in NoTicket; this tells them apart, as the advice to run kinit
    // must come from a module that did load.
    EXPECT_TRUE(real.loaded());
    EXPECT_EQ(reply.status, Reply::Status::NoTicket);
    EXPECT_NE(reply.reason.find("run kinit"), std::string::npos) << reply.reason;
    EXPECT_TRUE(reply.ticket.empty());
    ::unsetenv("KRB5CCNAME");
    ::unsetenv("KRB5_CONFIG");
}

} // namespace
} // namespace vorda::agent::test
