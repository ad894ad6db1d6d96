#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace vorda {

/// Overwrites every byte the string's buffer holds, its spare capacity included, with
/// zeros that the compiler may not drop, then empties it. For secrets in buffers we own.
void wipe(std::string& text) noexcept;

/// Overwrites `size` bytes at `data` with zeros the compiler may not drop.
void wipe(void* data, std::size_t size) noexcept;

/// Wipes the text, if any, and leaves the value absent.
void wipe(std::optional<std::string>& text) noexcept;

} // namespace vorda
