/*
 * Pins down UTF-8 decoding on two levels: decodeUtf8At for the sequence at one position, and
 * isValidUtf8 for a whole text. A well-formed sequence gives its code point and byte count; a
 * malformed one gives U+FFFD, length 1 and valid false. The later tests rest on that contract, one
 * with a view that ends early, one with faults at different places in longer texts.
 */
#include "vorda/Utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using vorda::decodeUtf8At;
using vorda::isValidUtf8;

struct DecodeCase
{
    const char* name;
    std::string text;
    std::size_t pos;
    // U+FFFD for a malformed sequence. A correctly encoded U+FFFD gives the same value, so callers
    // must look at `valid`.
    char32_t value;
    // 1 when invalid, so a caller stepping by it drops one byte: of E2 28 A1 the ASCII byte 28 is
    // looked at again.
    std::size_t length;
    bool valid;
};

TEST(Utf8, DecodesOneSequenceOrReportsItInvalid)
{
    const DecodeCase rows[] = {
        {"ASCII letter", "A", 0, U'A', 1, true},
        {"NUL byte", std::string(1, '\0'), 0, 0, 1, true},
        {"smallest two-byte", "\xC2\x80", 0, 0x80, 2, true},
        {"overlong two-byte slash", "\xC0\xAF", 0, 0xFFFD, 1, false},
        {"overlong two-byte with C1", "\xC1\xBF", 0, 0xFFFD, 1, false},
        {"smallest three-byte", "\xE0\xA0\x80", 0, 0x800, 3, true},
        {"overlong three-byte", "\xE0\x9F\xBF", 0, 0xFFFD, 1, false},
        {"last before the surrogates", "\xED\x9F\xBF", 0, 0xD7FF, 3, true},
        {"first surrogate", "\xED\xA0\x80", 0, 0xFFFD, 1, false},
        {"last surrogate", "\xED\xBF\xBF", 0, 0xFFFD, 1, false},
        {"first after the surrogates", "\xEE\x80\x80", 0, 0xE000, 3, true},
        {"an encoded U+FFFD is valid", "\xEF\xBF\xBD", 0, 0xFFFD, 3, true},
        {"smallest four-byte", "\xF0\x90\x80\x80", 0, 0x10000, 4, true},
        {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, 0xFFFD, 1, false},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", 0, 0x10FFFF, 4, true},
        {"past U+10FFFF", "\xF4\x90\x80\x80", 0, 0xFFFD, 1, false},
        {"lead byte F5", "\xF5\x80\x80\x80", 0, 0xFFFD, 1, false},
        {"five-byte lead F8", "\xF8\x88\x80\x80\x80", 0, 0xFFFD, 1, false},
        {"byte FF", "\xFF", 0, 0xFFFD, 1, false},
        {"stray continuation byte", "\x80", 0, 0xFFFD, 1, false},
        {"three-byte cut by the end", "\xE2\x82", 0, 0xFFFD, 1, false},
        {"four-byte cut by the end", "\xF0\x9F\x96", 0, 0xFFFD, 1, false},
        {"cut by an ASCII byte", "\xE2\x28\xA1", 0, 0xFFFD, 1, false},
        {"following bytes are not taken", "\xC3\xBCx", 0, 0xFC, 2, true},
        {"inside the text", "a\xC3\xBC", 1, 0xFC, 2, true},
        {"cut by the end after other text", "ab\xE2\x82", 2, 0xFFFD, 1, false},
    };
    for (const DecodeCase& row : rows) {
        SCOPED_TRACE(row.name);
        const vorda::Utf8CodePoint decoded = decodeUtf8At(row.text, row.pos);
        EXPECT_EQ(decoded.valid, row.valid);
        EXPECT_EQ(decoded.value, row.value);
        EXPECT_EQ(decoded.length, row.length);
    }
}

// The bound is the view's size. The third byte, AC, still follows in memory, so a decoder reading
// past the end would find a complete euro sign.
TEST(Utf8, TheEndOfTheViewCutsASequenceEvenWhenTheBytesGoOn)
{
    const std::string_view euro = "\xE2\x82\xAC";
    EXPECT_TRUE(decodeUtf8At(euro, 0).valid);
    EXPECT_FALSE(decodeUtf8At(euro.substr(0, 2), 0).valid);
    EXPECT_FALSE(isValidUtf8(euro.substr(0, 2)));
}

TEST(Utf8, ValidOnlyWhenEverySequenceIs)
{
    const struct
    {
        const char* name;
        // Needs its own length: a plain literal would end at the embedded NUL.
        std::string bytes;
        bool valid;
    } rows[] = {
        {"empty", "", true},
        {"ASCII", "LoginAndPassword", true},
        {"mixed lengths", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x96\xA8", true},
        {"embedded NUL", std::string("a\0b", 3), true},
        {"invalid byte in the middle", "a\xFFz", false},
        {"surrogate after valid text", "ok\xED\xA0\x80", false},
        {"cut off at the end", "gr\xC3", false},
        {"continuation byte after a complete sequence", "\xC3\xBC\xBC", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(isValidUtf8(row.bytes), row.valid);
    }
}

} // namespace
