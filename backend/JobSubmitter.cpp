/*
 * Decides whether CUPS vouches for the user a job claims to come from.
 * SubmitterEnvironment::current reads what CUPS tells the backend through environment variables,
 * and unauthenticatedSubmitter compares that with the job's user. It returns nullopt when the
 * checks pass, else a message with the reason and the lpadmin command that helps.
 */
#include "JobSubmitter.h"

#include <charconv>
#include <cstdlib>

namespace vorda::backend {

namespace {

std::optional<std::string> variable(const char* name)
{
    // Unset and empty stay apart, which matters for AUTH_UID: unset skips the uid check, empty
    // fails it.
    const char* value = std::getenv(name);
    if (!value) {
        return std::nullopt;
    }
    return std::string(value);
}

std::string policyHint(const SubmitterEnvironment& environment)
{
    // QUEUE is a placeholder for the reader to fill in when the queue's name is not known.
    const std::string queue = environment.queue.value_or("QUEUE");
    return "make CUPS authenticate who prints on this queue: lpadmin -p " + queue +
           " -o printer-op-policy=authenticated (see man 8 vorda), then print the job again";
}

} // namespace

SubmitterEnvironment SubmitterEnvironment::current()
{
    // The values go in by position and have the same type, so a swapped pair would still compile.
    return {variable("AUTH_USERNAME"), variable("AUTH_UID"), variable("AUTH_INFO_REQUIRED"),
            variable("PRINTER")};
}

std::optional<std::string> unauthenticatedSubmitter(std::string_view jobUser,
                                                    const SubmitterEnvironment& environment,
                                                    std::optional<uid_t> jobUserUid)
{
    const std::string user(jobUser);
    // With auth-info asked of clients, AUTH_USERNAME is what the client sent, not whom CUPS
    // authenticated.
    if (environment.authInfoRequired && !environment.authInfoRequired->empty() &&
        *environment.authInfoRequired != "none") {
        return "the queue takes credentials from the client (auth-info-required=" +
               *environment.authInfoRequired + "), so CUPS does not say who printed the job of " +
               user + "; set lpadmin -p " + environment.queue.value_or("QUEUE") +
               " -o auth-info-required=none and " + policyHint(environment);
    }
    if (!environment.authUsername || environment.authUsername->empty()) {
        return "CUPS did not authenticate " + user +
               ", the job's user, so anyone may have printed it in that name; " +
               policyHint(environment);
    }
    if (*environment.authUsername != user) {
        return "CUPS authenticated " + *environment.authUsername + ", not the job's user " + user +
               "; " + policyHint(environment);
    }
    // The uid is an extra check on top of the matching name. Once one is given, it must be a whole
    // decimal number, and a job user without a known uid is refused.
    if (environment.authUid) {
        unsigned long uid = 0;
        const std::string& text = *environment.authUid;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
        if (error != std::errc() || end != text.data() + text.size() || text.empty() ||
            !jobUserUid || uid != static_cast<unsigned long>(*jobUserUid)) {
            return "CUPS authenticated uid " + text + ", which is not the job's user " + user +
                   "; " + policyHint(environment);
        }
    }
    return std::nullopt;
}

} // namespace vorda::backend
