#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vorda::agent {

/// The credential window as the listener sees it. Every call happens on the main thread.
/// The user's decision comes back as a "Print" notification (object: a vorda::JobInfo
/// holding only login and password, both present, by value or behind a pointer or a
/// std::shared_ptr) or a "CancelPrint" notification (object:
/// the CredentialPrompt* that posts it) on the NotificationCenter the prompt was given,
/// each naming the request it answers (the one given to setRequest).
class CredentialPrompt
{
public:
    virtual ~CredentialPrompt() = default;
    /// Shows the window in front. The first call loads it: centred, remembered credentials
    /// filled in.
    virtual void showWindow() = 0;
    /// Empties login and password; hides the password caption, entry and retry message.
    virtual void reset() = 0;
    /// Fills login and password from the remembered credentials, if any.
    virtual void loadCredentials() = 0;
    /// Shows the password caption and entry.
    virtual void showPasswordTextField() = 0;
    /// Shows the retry message.
    virtual void showRetryMessage() = 0;
    /// Names the print job the next prompt is for; called before every showWindow().
    virtual void setJobId(const std::optional<std::string>& jobId) { (void)jobId; }
    /// Names the credential request the next prompt answers; called before every
    /// showWindow(). A decision posted with it reaches only that request.
    virtual void setRequest(std::uint64_t request) { (void)request; }
    /// Hides the window without a decision: the request it was for is gone. The typed
    /// password is dropped.
    virtual void closeWindow() = 0;
};

/// Creates the prompt on the main thread at the first credential request.
using CredentialPromptFactory = std::function<std::unique_ptr<CredentialPrompt>()>;

} // namespace vorda::agent
