#pragma once

#include "CredentialPrompt.h"

#include <optional>
#include <string>
#include <vector>

namespace vorda::agent {

/// The window steps a credential request queues on the main thread, one per dispatch.
enum class WindowStep
{
    ShowWindow,            ///< A: create or reset and refill the prompt, then show it
    ShowPasswordTextField, ///< P
    ShowRetryMessage,      ///< R
};

/// The window steps of a message type, empty for any other type. Exact, case-sensitive.
std::vector<WindowStep> windowSteps(const std::optional<std::string>& messageType);

/// Runs one step on a prompt that exists. `refill`: the prompt served an earlier request, so
/// ShowWindow resets it and loads the remembered credentials again before showing it.
void performWindowStep(CredentialPrompt& prompt, WindowStep step, bool refill);

} // namespace vorda::agent
