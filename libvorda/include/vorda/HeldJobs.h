#pragma once

#include <string_view>

namespace vorda {

/// The words with which a backend's status line says that it holds a job because no agent
/// of the job's user answered: none was running, or it ended before it answered. CUPS keeps
/// the line as the job's job-printer-state-message. An agent that starts releases its user's
/// held jobs whose message holds these words; a job held for any other reason stays held.
inline constexpr std::string_view kReleasedWhenAgentStarts = "released when the Vorda agent starts";

/// Whether a held job's job-printer-state-message says it waits for its user's agent.
inline bool isHeldForAgent(std::string_view stateMessage)
{
    return stateMessage.find(kReleasedWhenAgentStarts) != std::string_view::npos;
}

} // namespace vorda
