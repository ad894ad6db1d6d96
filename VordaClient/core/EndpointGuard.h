#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace vorda::agent {

/// What lies at the socket path before binding.
enum class SocketPathState
{
    Absent,      ///< nothing: bind
    StaleSocket, ///< our own socket that refuses connections (a crashed agent): remove, bind
    LiveSocket,  ///< our own socket that answers: another agent serves it
    Foreign,     ///< anything else: a file, link, folder or another user's entry; touch nothing
};

struct SocketPathCheck
{
    SocketPathState state;
    /// Why the path cannot be used (LiveSocket, Foreign).
    std::string reason;
};

/// Looks at the path without following a symlink, and probes a socket of our own.
SocketPathCheck inspectSocketPath(const std::string& path, uid_t ownUid);

/// After binding: nothing when the path is our socket with mode 0777, else why not.
std::optional<std::string> checkBoundSocket(const std::string& path, uid_t ownUid);

} // namespace vorda::agent
