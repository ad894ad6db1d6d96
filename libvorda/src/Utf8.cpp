/*
 * Decodes UTF-8 strictly, one code point at a time. isValidUtf8 walks a text by the lengths
 * decodeUtf8At returns and stops at the first sequence it refuses.
 */
#include "vorda/Utf8.h"

namespace vorda {

// Needs pos below text.size(), since the lead byte is read unchecked.
Utf8CodePoint decodeUtf8At(std::string_view text, std::size_t pos)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        return {lead, 1, true};
    }
    std::size_t count = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    if ((lead & 0xE0) == 0xC0) {
        count = 1;
        c = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        count = 2;
        c = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        count = 3;
        c = lead & 0x07;
        minimum = 0x10000;
    } else {
        return {};
    }
    // The lead byte counts too: a four-byte lead with 3 bytes left fails, as 3 <= 3.
    if (text.size() - pos <= count) {
        return {};
    }
    for (std::size_t i = 1; i <= count; ++i) {
        const unsigned char next = byte(pos + i);
        if ((next & 0xC0) != 0x80) {
            return {};
        }
        c = (c << 6) | (next & 0x3F);
    }
    // Refuses surrogates, values past the Unicode range and overlong forms: C0 80 decodes to 0,
    // below its minimum of 0x80.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return {};
    }
    return {c, count + 1, true};
}

bool isValidUtf8(std::string_view bytes)
{
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos; // ASCII, most of every text, without the call
            continue;
        }
        const Utf8CodePoint decoded = decodeUtf8At(bytes, pos);
        if (!decoded.valid) {
            return false;
        }
        pos += decoded.length;
    }
    return true;
}

} // namespace vorda
