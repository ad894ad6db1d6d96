/*
 * Builds the set of uids that may use the endpoint and extracts a peer's uid from its address
 * text. Names are resolved through the user database once, while the policy is built, so later
 * database changes do not alter it. A lookup that fails gives the same empty result as a missing
 * entry.
 */
#include "PeerPolicy.h"

#include <charconv>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace vorda::agent {

namespace {

std::vector<char> passwdBuffer()
{
    // sysconf gives -1 when the system states no size; 16384 bytes are used then.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return std::vector<char>(size > 0 ? static_cast<std::size_t>(size) : 16384);
}

} // namespace

PeerPolicy PeerPolicy::forUsers(uid_t ownUid, const std::vector<std::string>& extraUsers)
{
    PeerPolicy policy;
    policy.m_uids.insert(ownUid);
    policy.m_uids.insert(0);
    for (const auto& name : extraUsers) {
        if (const auto uid = uidOfUser(name)) {
            policy.m_uids.insert(*uid);
        } else {
            policy.m_unknownUsers.push_back(name);
        }
    }
    return policy;
}

std::optional<uid_t> PeerPolicy::uidFromPeerAddress(std::string_view peerAddress)
{
    // host:uid:gid:pid -> drop pid and gid, then the field before them is the uid.
    std::string_view rest = peerAddress;
    // "localhost:1000:100:4321" loses "4321", then "100", leaving "localhost:1000".
    for (int field = 0; field < 2; ++field) {
        const auto colon = rest.rfind(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        rest = rest.substr(0, colon);
    }
    const auto colon = rest.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view digits = rest.substr(colon + 1);
    if (digits.empty()) {
        return std::nullopt;
    }
    unsigned long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at "x" in "12x" without an error, so the end is compared too. The range
    // test keeps the cast from wrapping: with a 32-bit uid_t, 4294967296 would become 0, root.
    if (error != std::errc{} || end != digits.data() + digits.size() ||
        value > static_cast<unsigned long>(static_cast<uid_t>(-1))) {
        return std::nullopt;
    }
    return static_cast<uid_t>(value);
}

std::optional<std::string> loginNameOfRealUid()
{
    auto buffer = passwdBuffer();
    passwd entry{};
    passwd* found = nullptr;
    // A missing entry returns 0 with a null result, so both are tested.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_name || !*found->pw_name) {
        return std::nullopt;
    }
    // pw_name points into the local buffer, hence the copy.
    return std::string(found->pw_name);
}

std::optional<uid_t> uidOfUser(const std::string& name)
{
    auto buffer = passwdBuffer();
    passwd entry{};
    passwd* found = nullptr;
    if (getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found) {
        return std::nullopt;
    }
    return found->pw_uid;
}

} // namespace vorda::agent
