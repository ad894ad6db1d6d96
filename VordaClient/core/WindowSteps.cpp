/*
 * Maps a request's message type to an ordered list of window steps and carries out single steps on
 * a prompt.
 */
#include "WindowSteps.h"

#include "vorda/AgentProtocol.h"

namespace vorda::agent {

// ShowWindow leads each non-empty list because it is the step on which the listener creates a
// missing prompt; the others do nothing without one. An absent or unknown type gives no steps.
std::vector<WindowStep> windowSteps(const std::optional<std::string>& messageType)
{
    using enum WindowStep;
    if (!messageType) {
        return {};
    }
    // The order of the comparisons is the order of the peer protocol's table.
    if (*messageType == agent_protocol::kLoginAndPassword) {
        return {ShowWindow, ShowPasswordTextField};
    }
    if (*messageType == agent_protocol::kLoginAndPasswordRetry) {
        return {ShowWindow, ShowPasswordTextField, ShowRetryMessage};
    }
    if (*messageType == agent_protocol::kLogin) {
        return {ShowWindow};
    }
    if (*messageType == agent_protocol::kLoginRetry) {
        return {ShowWindow, ShowRetryMessage};
    }
    return {};
}

void performWindowStep(CredentialPrompt& prompt, WindowStep step, bool refill)
{
    switch (step) {
    case WindowStep::ShowWindow:
        if (refill) {
            // Reset comes before loading, so it cannot discard the credentials just loaded.
            prompt.reset();
            prompt.loadCredentials();
        }
        prompt.showWindow();
        break;
    case WindowStep::ShowPasswordTextField:
        prompt.showPasswordTextField();
        break;
    case WindowStep::ShowRetryMessage:
        prompt.showRetryMessage();
        break;
    }
}

} // namespace vorda::agent
