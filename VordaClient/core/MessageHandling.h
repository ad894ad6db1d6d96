#pragma once

#include "BrowserLauncher.h"
#include "WindowSteps.h"

#include "vorda/AgentProtocol.h"
#include "vorda/JobInfo.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorda::agent {

/// At most this many bytes of a request are read; the rest is cut off.
inline constexpr std::size_t kMaxRequestBytes = agent_protocol::kMaxRequestBytes;

/// What the listener does with one request: a pure decision, free of sockets and threads.
struct RequestOutcome
{
    /// The new current record.
    JobInfo record;
    /// Steps to queue; not empty for a credential request, whose reply comes with the
    /// user's decision.
    std::vector<WindowStep> steps;
    /// The reply to send at once (every request that is not a credential request).
    std::optional<std::string> reply;
    /// How to start the browser program, after the reply.
    std::optional<LaunchRequest> launch;
    /// A line for the system log.
    std::optional<std::string> logLine;

    bool replyOwed() const { return !steps.empty(); }
};

/// The request text of a received message: its first 1023 bytes, cut at the first NUL
/// byte; absent when those bytes are not valid UTF-8.
std::optional<std::string> textFromMessage(std::string_view bytes);

/// The scheme of an address, lower-cased ("https"); empty when the address does not start
/// with one.
std::string addressScheme(std::string_view address);

/// True for an http or https address with a host and without spaces or control characters:
/// the only addresses the browser program is started for.
bool isWebAddress(std::string_view address);

/// Turns a request text into the new record and what to do with it. `localeIdentifier` is
/// asked only for a "BrowserLink" request. The browser gets "-url -" and the address on its
/// standard input, or "-url" alone when the request has no address (absent or empty); any other
/// address is answered all the same but starts nothing.
RequestOutcome handleRequest(const std::optional<std::string>& text,
                             const std::function<std::string()>& localeIdentifier);

/// Completes the current record with a "Print" decision and returns the reply text.
std::string completePrint(JobInfo& current, const std::optional<std::string>& login,
                          const std::optional<std::string>& password);

/// Completes the current record with a "CancelPrint" decision and returns the reply text.
std::string completeCancel(JobInfo& current);

} // namespace vorda::agent
