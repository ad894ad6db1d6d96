#pragma once

#include <csignal>

#include <spawn.h>

namespace vorda::agent {

/// Initialises `attributes` for a program the agent starts: the calling thread may block
/// signals (every agent thread blocks the end signals) and the agent may ignore some, so the
/// child starts with none blocked and each at its default action. The caller destroys them.
inline void initChildSpawnAttributes(posix_spawnattr_t& attributes)
{
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

} // namespace vorda::agent
