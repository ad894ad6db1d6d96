#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vorda::agent {

/// Which local users may talk to the agent's endpoint: the agent's own uid, root, and the
/// users named in the settings (the print backend's user, "lp" by default).
class PeerPolicy
{
public:
    /// Looks the extra users up by name; names that are not found are kept in
    /// unknownUsers() and allow nobody.
    static PeerPolicy forUsers(uid_t ownUid, const std::vector<std::string>& extraUsers);

    bool isAllowed(uid_t uid) const { return m_uids.count(uid) != 0; }
    const std::set<uid_t>& allowedUids() const { return m_uids; }
    const std::vector<std::string>& unknownUsers() const { return m_unknownUsers; }

    /// The uid in a message's "Peer-Address" property of an ipc connection
    /// ("host:uid:gid:pid"; the host part may hold colons, so it is read from the right).
    static std::optional<uid_t> uidFromPeerAddress(std::string_view peerAddress);

private:
    std::set<uid_t> m_uids;
    std::vector<std::string> m_unknownUsers;
};

/// The login name of the real uid, or nothing when the user database has no entry.
std::optional<std::string> loginNameOfRealUid();

/// The uid of a user name, or nothing when there is no such user.
std::optional<uid_t> uidOfUser(const std::string& name);

} // namespace vorda::agent
