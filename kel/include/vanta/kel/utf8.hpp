// Reading and writing UTF-8 one sequence at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vanta::kel {

// The UTF-8 sequence that begins at text[i]: its code point and its length in bytes, or
// length 0 when the byte there begins no valid sequence (a stray continuation byte, a cut
// sequence, an overlong form, a surrogate or a value beyond U+10FFFF). Then
// `invalid_length` is the length of the longest start of a valid sequence there (at least
// 1), the bytes that a decoder replaces by one U+FFFD.
struct Utf8Step {
    char32_t code_point = 0;
    std::size_t length = 0;
    std::size_t invalid_length = 0;
};
Utf8Step utf8_step(std::string_view text, std::size_t i);

// Whether `cp` is an invisible format character (general category Cf: soft hyphen, zero
// width characters, word joiner, tags, ...) or a bidirectional control (the marks,
// embeddings, overrides and isolates, among them U+202E), which change how the text
// around them is shown without showing themselves.
bool is_format_char(char32_t cp);

// `cp` appended to `out` in UTF-8.
void append_utf8(std::string& out, char32_t cp);

}  // namespace vanta::kel
