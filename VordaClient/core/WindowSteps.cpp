#include "WindowSteps.h"

namespace vorda::agent {

std::vector<WindowStep> windowSteps(const std::optional<std::string>& messageType)
{
    using enum WindowStep;
    if (!messageType) {
        return {};
    }
    // The order of the comparisons is the order of the peer protocol's table.
    if (*messageType == "LoginAndPassword") {
        return {ShowWindow, ShowPasswordTextField};
    }
    if (*messageType == "LoginAndPasswordRetry") {
        return {ShowWindow, ShowPasswordTextField, ShowRetryMessage};
    }
    if (*messageType == "Login") {
        return {ShowWindow};
    }
    if (*messageType == "LoginRetry") {
        return {ShowWindow, ShowRetryMessage};
    }
    return {};
}

void performWindowStep(CredentialPrompt& prompt, WindowStep step, bool refill)
{
    switch (step) {
    case WindowStep::ShowWindow:
        if (refill) {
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
