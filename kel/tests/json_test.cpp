#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vanta/kel/json.hpp>

using namespace vanta::kel;

TEST(JsonText, OneLineForm) {
    struct Case {
        const char* input;
        const char* expected;
    } cases[] = {
        {R"({"a":1,"b":[1,2]})", R"({"a": 1, "b": [1, 2]})"},
        {R"({"z":{},"a":[],"m":null})", R"({"z": {}, "a": [], "m": null})"},
        {R"({"t":true,"f":false,"s":"x"})", R"({"t": true, "f": false, "s": "x"})"},
        {R"({"n":-5,"u":18446744073709551615})", R"({"n": -5, "u": 18446744073709551615})"},
        {R"(["é","ü€"])", R"(["\u00e9", "\u00fc\u20ac"])"},
        {R"(["😀"])", R"(["\ud83d\ude00"])"},
        {R"(["a\"b\\c\n\t\r\b\f\u0001\u007f/"])", R"(["a\"b\\c\n\t\r\b\f\u0001\u007f/"])"},
        {R"([[1,[2,{"k":[]}]]])", R"([[1, [2, {"k": []}]]])"},
    };
    for (const auto& c : cases) EXPECT_EQ(dump_line(parse_json(c.input)), c.expected) << c.input;
}

TEST(JsonText, MemberOrderIsKept) {
    json j = json::object();
    j["zeta"] = 1;
    j["alpha"] = 2;
    j["mid"] = 3;
    EXPECT_EQ(dump_line(j), R"({"zeta": 1, "alpha": 2, "mid": 3})");
}

TEST(JsonText, RealNumbersShortestRoundTrip) {
    struct Case {
        double value;
        const char* expected;
    } cases[] = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {1.2, "1.2"},
        {1.44, "1.44"},
        {123.456, "123.456"},
        {1797837802.9500299, "1797837802.9500299"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.5e-5, "1.5e-05"},
        {0.0001, "0.0001"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {2457600.0000000005, "2457600.0000000005"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        {std::nan(""), "NaN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(format_real(c.value), c.expected);
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(format_real(c.value).c_str(), nullptr), c.value);
        }
    }
    EXPECT_EQ(dump_line(json::parse("[1.0, 2, 2.5]")), "[1.0, 2, 2.5]");
}

TEST(JsonText, IndentedFormLikeTheRulesFile) {
    json j = parse_json(
        R"({"SyncResponse":{"status":"success","list":[1,{"a":"é"}],"empty":[],"obj":{}}})");
    const char* expected =
        "{\n"
        "    \"SyncResponse\": {\n"
        "        \"status\": \"success\",\n"
        "        \"list\": [\n"
        "            1,\n"
        "            {\n"
        "                \"a\": \"\\u00e9\"\n"
        "            }\n"
        "        ],\n"
        "        \"empty\": [],\n"
        "        \"obj\": {}\n"
        "    }\n"
        "}";
    EXPECT_EQ(dump_indented(j, 4), expected);
    EXPECT_EQ(dump_indented(json::parse("[]"), 4), "[]");
    EXPECT_EQ(dump_indented(json::parse("3"), 4), "3");
}

TEST(JsonText, InvalidUtf8IsReplacedNotPassedThrough) {
    json j = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(dump_line(j), R"("a\ufffdb")");
}

TEST(JsonReadings, Truthy) {
    struct Case {
        const char* text;
        bool expected;
    } cases[] = {{"null", false}, {"false", false},   {"0", false},  {"0.0", false},
                 {"\"\"", false}, {"[]", false},      {"{}", false}, {"true", true},
                 {"1", true},     {"-1", true},       {"0.5", true}, {"\"0\"", true},
                 {"[0]", true},   {"{\"a\":0}", true}};
    for (const auto& c : cases) EXPECT_EQ(truthy(parse_json(c.text)), c.expected) << c.text;
}

TEST(JsonReadings, WholeNumbers) {
    struct Case {
        const char* text;
        std::optional<long long> expected;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"-7", -7},
        {"+7", 7},
        {"007", 7},
        {"9223372036854775807", std::numeric_limits<long long>::max()},
        {"-9223372036854775808", std::numeric_limits<long long>::min()},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"١٢", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_whole(c.text), c.expected) << c.text;

    EXPECT_EQ(whole_of(json(5)), 5);
    EXPECT_EQ(whole_of(json(-5)), -5);
    EXPECT_EQ(whole_of(json("12")), 12);
    EXPECT_EQ(whole_of(json("x")), std::nullopt);
    EXPECT_EQ(whole_of(json(1.5)), std::nullopt);
    EXPECT_EQ(whole_of(json(true)), std::nullopt);
    EXPECT_EQ(whole_of(json(nullptr)), std::nullopt);
    EXPECT_EQ(whole_of(json::parse("18446744073709551615")), std::nullopt);
}
