// UTF-8 read one sequence at a time: what a decoder takes whole and what it replaces.
#include <gtest/gtest.h>

#include <string>
#include <vanta/kel/utf8.hpp>

namespace vanta::kel {
namespace {

// Exactly one of the two lengths is non-zero in each row: `length` for a whole sequence,
// `invalid_length` for the bytes that one replacement covers.
TEST(Utf8Step, SequencesAndTheStartsThatOneReplacementStandsFor) {
    struct Case {
        const char* name;
        std::string text;
        char32_t code_point;
        std::size_t length;
        std::size_t invalid_length;
    };
    // Malformed bytes count together only while they could still begin a valid sequence. E2 82
    // could, so 2; E0 cannot be followed by 80, so only the lead byte counts. In the last row the
    // "a" is left to be read next, and its literal is split because \x84a would take the a as a
    // hex digit.
    const Case cases[] = {
        {"ascii", "a", U'a', 1, 0},
        {"two bytes", "\xc3\xb1", U'\u00f1', 2, 0},
        {"three bytes", "\xe2\x82\xac", U'\u20ac', 3, 0},
        {"four bytes", "\xf0\x9d\x84\x9e", U'\U0001d11e', 4, 0},
        {"stray continuation", "\x80", 0, 0, 1},
        {"overlong lead", "\xc0\xaf", 0, 0, 1},
        {"overlong three", "\xe0\x80\x80", 0, 0, 1},
        {"surrogate", "\xed\xa0\x80", 0, 0, 1},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", 0, 0, 1},
        {"no lead byte", "\xff", 0, 0, 1},
        {"cut three", "\xe2\x82", 0, 0, 2},
        {"cut four before ascii",
         "\xf0\x9d\x84"
         "a",
         0, 0, 3},
    };
    for (const auto& c : cases) {
        const Utf8Step step = utf8_step(c.text, 0);
        EXPECT_EQ(step.code_point, c.code_point) << c.name;
        EXPECT_EQ(step.length, c.length) << c.name;
        EXPECT_EQ(step.invalid_length, c.invalid_length) << c.name;
    }
}

TEST(Utf8Step, AppendedCodePointsReadBackWhole) {
    // One code point for each encoded length from 1 to 4 bytes, plus the highest one.
    for (char32_t cp : {U'a', U'\u00f1', U'\u20ac', U'\U0001d11e', U'\U0010ffff'}) {
        std::string text;
        append_utf8(text, cp);
        const Utf8Step step = utf8_step(text, 0);
        EXPECT_EQ(step.code_point, cp);
        EXPECT_EQ(step.length, text.size());
    }
}

}  // namespace
}  // namespace vanta::kel
