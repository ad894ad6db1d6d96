#pragma once

#include <string>

#include <sys/types.h>

namespace vorda::agent {

/// The folder for the agent's lock: $XDG_RUNTIME_DIR when it is set to an absolute path,
/// else the folder the login session manager makes for the user, /run/user/<uid>.
/// InstanceLock::acquire checks whichever it is before using it.
std::string runtimeDirFor(const char* xdgRuntimeDir, uid_t uid);

/// An exclusive, non-blocking flock on a file in a folder only this user can write, held
/// until release() or destruction. Decides atomically which of two agents serves an endpoint:
/// the lock goes with the open file, so a crashed agent never leaves it held.
class InstanceLock
{
public:
    enum class Status
    {
        Held,        ///< this object holds the lock
        HeldByOther, ///< another process (or object) holds it
        Unusable,    ///< the folder or the file is not safe to use, or cannot be opened
    };
    struct Result
    {
        Status status;
        std::string message;
    };

    InstanceLock() = default;
    ~InstanceLock() { release(); }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    /// Takes the lock on folder/name. The folder must be a real folder (not a symlink) of the
    /// effective uid with no access for group or others; the file is opened without following
    /// a symlink and must be a regular file of the same uid.
    Result acquire(const std::string& folder, const std::string& name);
    /// Lets the lock go; the file stays, so a waiting agent never locks an unlinked file.
    void release();
    bool held() const { return m_fd >= 0; }
    /// The lock file of the last acquire(), held or not.
    const std::string& path() const { return m_path; }

private:
    int m_fd = -1;
    std::string m_path;
};

} // namespace vorda::agent
