/*
 * Reads and writes UTF-8 one code point at a time and tells which code points are format
 * characters. utf8_step returns the code point, its length and the count of bad bytes. One of
 * those two counts is zero and the other is not, so a caller that adds both to its position moves
 * on past good and bad input alike.
 */
#include <utility>
#include <vanta/kel/utf8.hpp>

namespace vanta::kel {

// The index must be below text.size(), since the lead byte is read without a check.
Utf8Step utf8_step(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    if (c < 0x80) return {c, 1, 0};
    // The length of the sequence, the bits of its lead byte, and the allowed range of its
    // second byte (narrower where it would give an overlong form, a surrogate or a value
    // beyond U+10FFFF).
    std::size_t len = 0;
    char32_t cp = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    // 0xc0 and 0xc1 could only start overlong forms, so like stray continuation bytes and 0xf5
    // upwards they count as one bad byte.
    if (c >= 0xc2 && c <= 0xdf) {
        len = 2;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        len = 3;
        cp = c & 0x0f;
        if (c == 0xe0) lo = 0xa0;
        if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        len = 4;
        cp = c & 0x07;
        if (c == 0xf0) lo = 0x90;
        if (c == 0xf4) hi = 0x8f;
    } else {
        return {0, 0, 1};
    }
    std::size_t k = 1;
    for (; k < len && i + k < text.size(); ++k) {
        const unsigned char d = byte(i + k);
        // The byte that breaks a sequence is not counted with it: in e2 82 41 the loop stops at k
        // = 2, two bytes are bad, and 41 is read afresh.
        if (d < (k == 1 ? lo : 0x80) || d > (k == 1 ? hi : 0xbf)) break;
        cp = (cp << 6) | (d & 0x3f);
    }
    if (k < len) return {0, 0, k};
    return {cp, len, 0};
}

bool is_format_char(char32_t cp) {
    // The Cf ranges of Unicode 15.1, which hold every bidirectional control.
    static constexpr std::pair<char32_t, char32_t> FORMAT[] = {
        {0x00ad, 0x00ad},   {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},
        {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x180e, 0x180e},
        {0x200b, 0x200f},   {0x202a, 0x202e},   {0x2060, 0x2064},   {0x2066, 0x206f},
        {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd},
        {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0001, 0xe0001},
        {0xe0020, 0xe007f},
    };
    if (cp < 0xad) return false;
    for (const auto& [first, last] : FORMAT)
        if (cp >= first && cp <= last) return true;
    return false;
}

// The top bits go first, six to each continuation byte: U+20AC becomes e2 82 ac.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

}  // namespace vanta::kel
