#pragma once

#include "vorda/JobInfo.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vorda {

/// A message's five members, in the order serialize writes them: messageType, jobId, login,
/// password, browserLink.
using MessageMembers = std::array<OptString, 5>;

/// The members of a message in the form the agent and its peers write it, read without the
/// JSON library: one object whose values are texts of printable ASCII without escapes, null
/// or booleans (which leave a member absent), with JSON white space between the tokens and
/// nothing after it. Nothing when the text has any other form: the JSON library reads it then.
std::optional<MessageMembers> readPlainMessage(std::string_view text);

/// The members as the JSON library's reading gives them; nothing when the text is not a
/// message (not an object, malformed, nested deeper than JobInfo::kMaxJSONDepth).
std::optional<MessageMembers> readMessageWithJsonLibrary(const std::string& text);

} // namespace vorda
