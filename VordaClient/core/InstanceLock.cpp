/*
 * Gives an agent an exclusive lock through flock on a file in the user's private runtime folder.
 * acquire checks the folder, opens or creates the file, checks what it opened and only then locks
 * it. The open descriptor is the lock: a value of 0 or more means held, and closing it lets go.
 */
#include "InstanceLock.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorda::agent {

namespace {

// Keeps the permission and special bits only: a folder's 040755 becomes "0755". Four digits and
// the NUL fit the buffer.
std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

/// Nothing when `folder` is a folder of `uid` that nobody else can enter; else why not.
std::optional<std::string> privateFolderProblem(const std::string& folder, uid_t uid)
{
    struct stat info
    {};
    if (folder.empty() || folder.front() != '/') {
        return "the runtime folder \"" + folder + "\" is not an absolute path";
    }
    if (::lstat(folder.c_str(), &info) != 0) {
        return "the runtime folder " + folder + " cannot be examined (" + std::strerror(errno) +
               ")";
    }
    // lstat describes the link itself, so a link to a suitable folder is still refused.
    if (S_ISLNK(info.st_mode)) {
        return "the runtime folder " + folder + " is a symbolic link";
    }
    if (!S_ISDIR(info.st_mode)) {
        return "the runtime folder " + folder + " is not a folder";
    }
    if (info.st_uid != uid) {
        return "the runtime folder " + folder + " belongs to uid " + std::to_string(info.st_uid);
    }
    if ((info.st_mode & 077) != 0) {
        return "the runtime folder " + folder + " has mode " + octal(info.st_mode) +
               "; it must be private (0700)";
    }
    return std::nullopt;
}

} // namespace

std::string runtimeDirFor(const char* xdgRuntimeDir, uid_t uid)
{
    if (xdgRuntimeDir && xdgRuntimeDir[0] == '/') {
        return xdgRuntimeDir;
    }
    return "/run/user/" + std::to_string(uid);
}

InstanceLock::Result InstanceLock::acquire(const std::string& folder, const std::string& name)
{
    // Another open of the same file would conflict with a lock this object already holds. A failed
    // acquire therefore leaves the object without its earlier lock.
    release();
    const uid_t uid = ::geteuid();
    if (auto problem = privateFolderProblem(folder, uid)) {
        return {Status::Unusable, *problem};
    }
    const std::string path = folder + "/" + name;
    m_path = path;
    // Close-on-exec matters for the lock: a child that inherited the descriptor would keep it held
    // after this process ends.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return {Status::Unusable,
                "cannot open the lock file " + path + " (" + std::strerror(errno) + ")"};
    }
    struct stat info
    {};
    // Examines the open file, not the path, so the file checked is the one that gets locked.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != uid) {
        ::close(fd);
        return {Status::Unusable, "the lock file " + path + " is not a regular file of ours"};
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Saved because close() may change errno.
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return {Status::HeldByOther, "another process holds the lock " + path};
        }
        return {Status::Unusable, "cannot lock " + path + " (" + std::strerror(error) + ")"};
    }
    m_fd = fd;
    return {Status::Held, {}};
}

void InstanceLock::release()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace vorda::agent
