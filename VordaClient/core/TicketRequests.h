#pragma once

#include <functional>
#include <optional>
#include <string>

namespace vorda::agent {

/// The reply to a received message when it is a Kerberos ticket request: the handler's, or a
/// refusal when the agent has none. Nothing for every other message.
std::optional<std::string>
answerTicketRequest(const std::string& bytes,
                    const std::function<std::string(const std::string&)>& handler);

} // namespace vorda::agent
