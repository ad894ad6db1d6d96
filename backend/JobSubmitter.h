#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace vorda::backend {

/// What cupsd tells a backend about the job's submitter. cupsd (2.4, run as root) sets
/// AUTH_USERNAME (and, for a local user known by peer credentials, AUTH_UID) only when it
/// authenticated whoever created the job; otherwise the job's user is whatever name the
/// client sent (requesting-user-name).
struct SubmitterEnvironment
{
    std::optional<std::string> authUsername;     ///< AUTH_USERNAME
    std::optional<std::string> authUid;          ///< AUTH_UID
    std::optional<std::string> authInfoRequired; ///< AUTH_INFO_REQUIRED
    std::optional<std::string> queue;            ///< PRINTER

    /// From the process's environment.
    static SubmitterEnvironment current();
};

/// Whether the job may be acted on in `jobUser`'s name: nullopt when CUPS authenticated
/// exactly that user; otherwise why not and what the administrator sets, for the hold.
/// `jobUserUid`: the uid of `jobUser` in the user database, when there is one.
std::optional<std::string> unauthenticatedSubmitter(std::string_view jobUser,
                                                    const SubmitterEnvironment& environment,
                                                    std::optional<uid_t> jobUserUid);

} // namespace vorda::backend
