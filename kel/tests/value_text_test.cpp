// The text forms of record values side by side: the same value may read differently in
// each, and a form that refuses a value says which value it was.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <vanta/kel/value_text.hpp>

using namespace vanta::kel;

// Strings and numbers read the same in all three forms. Booleans and null differ between plain and
// python, and together with arrays and objects they have no stored form. 18446744073709551615 is
// 2^64 - 1, beyond the signed range, and must keep every digit.
TEST(ValueText, EachFormOfTheSameValue) {
    struct Case {
        const char* value;  // JSON text of the record value
        const char* plain;
        const char* python;
        std::optional<const char*> stored;  // none: refused
    } cases[] = {
        {R"("c1")", "c1", "c1", "c1"},
        {R"("")", "", "", ""},
        {"17", "17", "17", "17"},
        {"-4", "-4", "-4", "-4"},
        {"18446744073709551615", "18446744073709551615", "18446744073709551615",
         "18446744073709551615"},
        {"1.5", "1.5", "1.5", "1.5"},
        {"2.0", "2.0", "2.0", "2.0"},
        {"1e300", "1e+300", "1e+300", "1e+300"},
        {"true", "true", "True", std::nullopt},
        {"false", "false", "False", std::nullopt},
        {"null", "null", "None", std::nullopt},
        {"[1, \"a\"]", "[1, \"a\"]", "[1, \"a\"]", std::nullopt},
        {R"({"k": 1})", R"({"k": 1})", R"({"k": 1})", std::nullopt},
    };
    for (const auto& c : cases) {
        const json value = parse_json(c.value);
        EXPECT_EQ(text_or_json(value), c.plain) << c.value;
        EXPECT_EQ(python_text(value), c.python) << c.value;
        if (c.stored) {
            EXPECT_EQ(store_text(value, "bw"), *c.stored) << c.value;
        } else {
            try {
                store_text(value, "bw");
                // Unlike FAIL, this does not return, so the remaining rows are still checked.
                ADD_FAILURE() << c.value << " was stored";
            } catch (const std::invalid_argument& e) {
                EXPECT_NE(std::string(e.what()).find("bw"), std::string::npos) << e.what();
            }
        }
    }
}

// A real number is cut towards zero, but text must be a whole number already: 1.9 reads as 1,
// while the string "1.5" is refused further down.
TEST(ValueText, WholeNumbers) {
    struct Case {
        const char* value;
        long long whole;
    } read[] = {
        {"5", 5},
        {"-5", -5},
        {R"("12")", 12},
        {R"("-3")", -3},
        {"1.9", 1},
        {"-1.9", -1},
        {"0.5", 0},
        {"9223372036854775807", 9223372036854775807},
        {"-9.2e18", -9200000000000000000},
    };
    for (const auto& c : read)
        EXPECT_EQ(whole_number(parse_json(c.value), "rate"), c.whole) << c.value;

    // The limit is 2^63 - 1, about 9.223e18, so 9.3e18 lies just beyond it. The last value fits an
    // unsigned 64-bit integer and would turn into -1 if it were merely converted.
    const char* out_of_range[] = {"1e300", "-1e300", "9.3e18", "18446744073709551615"};
    for (const char* v : out_of_range) {
        try {
            whole_number(parse_json(v), "rate");
            ADD_FAILURE() << v << " was read";
        } catch (const std::out_of_range& e) {
            EXPECT_NE(std::string(e.what()).find("rate"), std::string::npos) << e.what();
        }
    }
    const char* not_whole[] = {R"("x")", R"("1.5")", R"(" 1")", R"("")",
                               "true",   "null",     "[1]",     "{}"};
    for (const char* v : not_whole) {
        // std::out_of_range and std::invalid_argument are siblings, so this catch also proves
        // which of the two is thrown.
        try {
            whole_number(parse_json(v), "rate");
            ADD_FAILURE() << v << " was read";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("rate " + dump_line(parse_json(v))),
                      std::string::npos)
                << e.what();
        }
    }
}

TEST(ValueText, TruncationOfRealNumbers) {
    EXPECT_EQ(truncate_whole(2.99, "pts"), 2);
    EXPECT_EQ(truncate_whole(-2.99, "pts"), -2);
    // -2^63 is exact as a double and is the smallest long long, so it is still accepted.
    EXPECT_EQ(truncate_whole(-9223372036854775808.0, "pts"), std::numeric_limits<long long>::min());
    // 2^63 is one too many. The largest long long has no exact double and rounds up to 2^63, so a
    // comparison with "not above the maximum" would let it through. NaN fails every ordered
    // comparison and must end up refused too.
    for (double v : {9223372036854775808.0, -9.3e18, std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN()})
        EXPECT_THROW(truncate_whole(v, "pts"), std::out_of_range) << v;
}
