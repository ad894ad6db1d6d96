// Whether CUPS authenticated the job's user, from what cupsd puts in the backend's
// environment (as seen with cupsd 2.4.2: AUTH_USERNAME and AUTH_UID after peer-credential
// authentication, neither when the client only named a user).
#include "JobSubmitter.h"

#include <gtest/gtest.h>

using namespace vorda::backend;

namespace {

TEST(JobSubmitterTest, OnlyTheUserCupsAuthenticatedIsActedFor)
{
    // The job's user is alice in all rows; what varies is what CUPS reports about the login and
    // what the user database says of her.
    struct Row
    {
        const char* name;
        // In order: the authenticated name, its uid as text, the authentication info the queue
        // requires, and the queue's name, which the advice in the message has to repeat.
        SubmitterEnvironment environment;
        // The uid the user database has for the job's user, or nullopt without an entry. It is
        // compared with the reported uid, so 1002 against 1001 is refused.
        std::optional<uid_t> uid;
        bool accepted;
        const char* says; ///< part of the reason; "" when accepted
    };
    // Stands for a variable that is not set, which differs from the empty string and from the word
    // "none" used in the third place.
    const std::optional<std::string> none;
    const Row rows[] = {
        {"a local user known by peer credentials",
         {"alice", "1001", "none", "office"},
         1001,
         true,
         ""},
        {"a user who authenticated with a password (no uid)",
         {"alice", none, "none", "office"},
         1001,
         true,
         ""},
        {"a queue without AUTH_INFO_REQUIRED", {"alice", "1001", none, "office"}, 1001, true, ""},
        {"a name the client sent (no authentication)",
         {none, none, "none", "office"},
         1001,
         false,
         "CUPS did not authenticate alice, the job's user"},
        {"an empty authenticated name",
         {"", none, "none", "office"},
         1001,
         false,
         "did not authenticate"},
        {"another user authenticated",
         {"mallory", "1002", "none", "office"},
         1001,
         false,
         "CUPS authenticated mallory, not the job's user alice"},
        {"the uid of another user", {"alice", "1002", "none", "office"}, 1001, false, "uid 1002"},
        {"a uid that is no number", {"alice", "10x", "none", "office"}, 1001, false, "uid 10x"},
        {"a job user without an entry in the user database",
         {"alice", "1001", "none", "office"},
         std::nullopt,
         false,
         "uid 1001"},
        {"credentials the client sends (auth-info)",
         {"alice", none, "username,password", "office"},
         1001,
         false,
         "auth-info-required=username,password"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The result is empty when the submitter is accepted and otherwise holds the reason for
        // refusing.
        const auto problem = unauthenticatedSubmitter("alice", row.environment, row.uid);
        EXPECT_EQ(!problem.has_value(), row.accepted) << problem.value_or("");
        // Keeps a row that was accepted by mistake from dereferencing an empty optional; the check
        // above has already failed it.
        if (problem) {
            EXPECT_NE(problem->find(row.says), std::string::npos) << *problem;
            // The administrator is told what to set, on which queue.
            EXPECT_NE(problem->find("lpadmin -p office"), std::string::npos) << *problem;
            EXPECT_NE(problem->find("printer-op-policy=authenticated"), std::string::npos)
                << *problem;
        }
    }
}

} // namespace
