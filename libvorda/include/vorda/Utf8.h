#pragma once

#include <cstddef>
#include <string_view>

namespace vorda {

/// One UTF-8 sequence read from a byte string.
struct Utf8CodePoint
{
    /// The code point; U+FFFD when the sequence is not valid.
    char32_t value = 0xFFFD;
    /// Bytes the sequence takes; 1 when it is not valid, so that a reader skips one byte.
    std::size_t length = 1;
    bool valid = false;
};

/// Decodes the sequence that starts at `pos` (which must be below `text.size()`). Not valid:
/// a stray continuation byte, a lead byte 0xF8 or above, a sequence cut off by the end of
/// `text` or by a byte that is no continuation byte, an overlong form, a surrogate
/// (U+D800..U+DFFF) and anything past U+10FFFF.
Utf8CodePoint decodeUtf8At(std::string_view text, std::size_t pos);

/// Whether every sequence in `bytes` is valid in the sense of decodeUtf8At.
bool isValidUtf8(std::string_view bytes);

} // namespace vorda
