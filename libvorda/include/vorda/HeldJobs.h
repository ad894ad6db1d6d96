#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorda {

/// The words with which a backend's status line says that it holds a job until the user's
/// agent runs again. CUPS keeps the line as the job's job-printer-state-message.
inline constexpr std::string_view kReleasedWhenAgentStarts = "released when the Vorda agent starts";

/// A job the backend held because no agent of its user answered; the agent that starts
/// releases it. The status line says it in one fixed form (heldForAgentMessage) and nothing
/// else: no outside text stands next to it, so no other line can pass for it.
struct HeldForAgent
{
    enum class Why
    {
        NotRunning,        ///< nothing listened at the user's endpoint
        EndedBeforeAnswer, ///< the agent ended or dropped the connection before the user decided
    };
    Why why = Why::NotRunning;
    std::string user;
    /// CUPS's job id, decimal digits.
    std::string jobId;

    bool operator==(const HeldForAgent&) const = default;
};

/// The whole status line of such a hold.
std::string heldForAgentMessage(const HeldForAgent& held);

/// The hold a job-printer-state-message names, when it is exactly a line heldForAgentMessage
/// writes for a valid user name and job id; nullopt for any other text, also one that only
/// holds such a line.
std::optional<HeldForAgent> parseHeldForAgent(std::string_view stateMessage);

} // namespace vorda
