#pragma once

#include <QString>

#include <chrono>
#include <cstddef>
#include <optional>

namespace vorda::browser {

/// The most an address read from standard input may take, and how long its writer may take.
inline constexpr std::size_t kMaxAddressLineBytes = 8192;
inline constexpr std::chrono::milliseconds kAddressLineTimeout{2000};

/// Reads one line of UTF-8 text from fd: up to a newline or the end of the input, without the
/// line end. Nothing when the line is longer than maxBytes, does not come whole within the
/// timeout (a writer that never writes or never ends its line), is not valid UTF-8, or fd
/// cannot be read. Never waits longer than the timeout.
std::optional<QString> readLine(int fd, std::size_t maxBytes, std::chrono::milliseconds timeout);

} // namespace vorda::browser
