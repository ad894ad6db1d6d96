/*
 * Judges what lies at the endpoint's socket path, once before binding and once after. The first
 * check sorts the path into absent, live, stale or foreign, and the second returns a message
 * unless the path is our own socket with the expected mode.
 */
#include "EndpointGuard.h"

#include "vorda/AgentProtocol.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vorda::agent {

namespace {

const char* kindOf(mode_t mode)
{
    if (S_ISREG(mode)) {
        return "a regular file";
    }
    if (S_ISLNK(mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISFIFO(mode)) {
        return "a named pipe";
    }
    return "a device or other special file";
}

} // namespace

SocketPathCheck inspectSocketPath(const std::string& path, uid_t ownUid)
{
    struct stat info
    {};
    // lstat does not follow a symbolic link, so a link is judged as itself and not by its target.
    if (::lstat(path.c_str(), &info) != 0) {
        // Only a missing path counts as absent; any other failure, such as EACCES, tells nothing
        // about what is there and gives Foreign.
        if (errno == ENOENT) {
            return {SocketPathState::Absent, {}};
        }
        return {SocketPathState::Foreign,
                path + " cannot be examined (" + std::strerror(errno) + ")"};
    }
    if (info.st_uid != ownUid) {
        return {SocketPathState::Foreign, path + " is " + kindOf(info.st_mode) + " owned by uid " +
                                              std::to_string(info.st_uid)};
    }
    if (!S_ISSOCK(info.st_mode)) {
        return {SocketPathState::Foreign, path + " is " + kindOf(info.st_mode)};
    }
    const int error = agent_protocol::probeSocket(path);
    if (error == 0) {
        return {SocketPathState::LiveSocket,
                "another agent already serves " + path + " (its socket answers)"};
    }
    // A refused connection means the socket file is there but nobody listens on it. Other errors
    // leave that open, so they are not taken as stale.
    if (error == ECONNREFUSED) {
        return {SocketPathState::StaleSocket, {}};
    }
    return {SocketPathState::Foreign,
            "the socket " + path + " cannot be probed (" + std::strerror(error) + ")"};
}

std::optional<std::string> checkBoundSocket(const std::string& path, uid_t ownUid)
{
    struct stat info
    {};
    if (::lstat(path.c_str(), &info) != 0) {
        return path + " is missing after binding (" + std::strerror(errno) + ")";
    }
    if (!S_ISSOCK(info.st_mode) || info.st_uid != ownUid) {
        return path + " is not our socket after binding";
    }
    // The mask keeps the set-id and sticky bits too, so 01777 fails as well as 0755, which is
    // reported as "0755".
    if ((info.st_mode & 07777) != 0777) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
        return path + " has mode " + mode + " instead of 0777 after binding";
    }
    return std::nullopt;
}

} // namespace vorda::agent
