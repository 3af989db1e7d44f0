/*
 * Checks the JSON reader and writer: the one-line and indented texts, the reading of one list an
 * element at a time, what the reader refuses, and the conversions to truth values and whole
 * numbers. Many of the tests run a table of cases through parse_json and compare the result or its
 * dumped text. The piecewise forms are held against the whole-document ones, and the indented text
 * against python3, so that test needs python3 on the path and a writable /tmp.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <vanta/kel/json.hpp>

#include "testbed/nested_json.hpp"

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

// The names are in neither ascending nor descending order, so an object that sorted its members
// would fail here.
TEST(JsonText, MemberOrderIsKept) {
    json j = json::object();
    j["zeta"] = 1;
    j["alpha"] = 2;
    j["mid"] = 3;
    EXPECT_EQ(dump_line(j), R"({"zeta": 1, "alpha": 2, "mid": 3})");
}

// The text is the shortest that reads back to the same double. A whole value keeps ".0" so that it
// stays a real number when read again. The exponent form begins at 1e16 and below 0.0001, with at
// least two exponent digits.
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
        // NaN equals nothing, itself included, so only finite values are read back. The comparison
        // takes -0.0 and 0.0 as equal, which leaves the sign of zero to the text check above.
        if (std::isfinite(c.value)) {
            EXPECT_EQ(std::strtod(format_real(c.value).c_str(), nullptr), c.value);
        }
    }
    // A number's kind survives the round trip: 1.0 stays real and 2 stays an integer.
    EXPECT_EQ(dump_line(json::parse("[1.0, 2, 2.5]")), "[1.0, 2, 2.5]");
}

// Empty lists and objects stay on one line at any depth, and no newline follows the last bracket.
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

// A document's text put together from its outline and the texts of the elements of the
// lists left out of it, each at its depth, is the indented text of the whole document.
TEST(JsonText, OutlineAndElementsMakeTheIndentedText) {
    json j = parse_json(
        R"({"a":{"list":[1,{"b":[2,"é"]},[]],"other":[3]},"empty":[],"top":[{"c":{}}]})");
    // Each hole starts with only its list set; the outline call fills in where the list's elements
    // belong and how deep they are. The holes point into the document, so it must stay unchanged
    // while they are in use, and they stand in document order because the loop below only moves
    // forward through the outline.
    std::vector<ListHole> holes = {{&j["a"]["list"]}, {&j["top"]}};
    const std::string outline = dump_indented_outline(j, holes, 4);
    std::string whole;
    std::size_t from = 0;
    for (const ListHole& h : holes) {
        whole += outline.substr(from, h.at - from);
        from = h.at;
        bool first = true;
        for (const json& e : *h.list) {
            // Each element brings the line break before it, and nothing is added after the last
            // one: the break and indent before the closing bracket are already in the outline.
            whole += first ? "\n" : ",\n";
            // Only the first line of an element needs its indent added here, as dump_indented_at
            // indents the lines after it. At depth 3 that is 12 spaces.
            whole += std::string(static_cast<std::size_t>(4 * h.depth), ' ');
            whole += dump_indented_at(e, h.depth, 4);
            first = false;
        }
    }
    whole += outline.substr(from);
    EXPECT_EQ(whole, dump_indented(j, 4));
    // The depth is that of the elements, not of the list: the root's members are at 1, those of
    // "a" at 2, and the elements of "list" at 3.
    EXPECT_EQ(holes[0].depth, 3);
    EXPECT_EQ(holes[1].depth, 2);
    EXPECT_EQ(dump_indented_at(j, 0, 4), dump_indented(j, 4));
}

// One list of a large document, read an element at a time: the elements are those
// parse_json gives, in order; any document that is not an object with that one list is
// left to parse_json; a text parse_json refuses is refused the same way, before anything
// is handed out.
TEST(JsonRead, ListReadAnElementAtATime) {
    // The length is the number of elements, or nullopt when the text is valid but must be left to
    // parse_json. An empty list gives 0, which is not the same as nullopt.
    struct Case {
        std::string text;
        std::optional<std::size_t> length;
    };
    // One level over the limit by itself, so it is refused wherever it is placed in a document.
    const std::string deep =
        std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']');
    // Only a member of the root object counts: in the first case the "channels" inside "x" is
    // passed over and the four elements of the outer one are found. A repeated "channels" gives
    // nullopt, although parse_json would take the last value. A name repeated inside an element
    // does no harm.
    const Case cases[] = {
        {R"({"x": {"channels": [9]}, "channels": [1, {"a": 1, "a": [2, {}]}, [3], "s"], "y": 0})",
         4},
        {R"({"channels": []})", 0},
        {R"({"channels": 5})", std::nullopt},
        {R"({"channels": {"a": [1]}})", std::nullopt},
        {R"({"x": 1})", std::nullopt},
        {R"([{"channels": [1]}])", std::nullopt},
        {R"({"channels": [1], "channels": [2]})", std::nullopt},
        {R"({"a": {"channels": [1]}})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(list_member_length(c.text, "doc", "channels"), c.length);
        if (!c.length) continue;
        json got = json::array();
        each_list_element(c.text, "doc", "channels",
                          [&](json&& e) { got.push_back(std::move(e)); });
        EXPECT_EQ(dump_line(got), dump_line(parse_json(c.text).at("channels")));
    }
    // The second text has an explicit length of 19 because a string made from the bare literal
    // would end at the zero byte and lose the stray "x".
    const std::string bad[] = {R"({"channels": [1, 2)", std::string("{\"channels\": [1]}\0x", 19),
                               R"({"channels": [1]} 2)", "{\"channels\": [" + deep + "]}",
                               R"({"channels": [1e999]})"};
    for (const auto& text : bad) {
        SCOPED_TRACE(text.substr(0, 40));
        std::string expected;
        try {
            parse_json(text, "doc");
        } catch (const json::exception& e) {
            expected = e.what();
        }
        // Makes sure parse_json did refuse the text; otherwise there would be no message to
        // compare with.
        ASSERT_FALSE(expected.empty());
        try {
            // The refusal has to come from the length call, which a caller makes before asking for
            // any element. In the first text the elements 1 and 2 are sound and only the end is
            // missing, so the whole text must be checked by then.
            list_member_length(text, "doc", "channels");
            ADD_FAILURE() << "accepted";
        } catch (const json::exception& e) {
            EXPECT_EQ(std::string(e.what()), expected);
        }
    }
    // What the reader of the elements throws ends the reading there.
    std::vector<int> seen;
    // The exception passes through to the caller with its own type, and the third element is never
    // handed over.
    EXPECT_THROW(each_list_element(R"({"channels": [1, 2, 3]})", "doc", "channels",
                                   [&](json&& e) {
                                       seen.push_back(e.get<int>());
                                       if (seen.size() == 2) throw std::runtime_error("stop");
                                   }),
                 std::runtime_error);
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST(JsonText, InvalidUtf8IsReplacedNotPassedThrough) {
    // The literal is split because "b" is a hex digit and would otherwise be taken into the \xff
    // escape. The byte 0xff can't occur in UTF-8, so it comes out as U+FFFD and its neighbours are
    // kept.
    json j = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(dump_line(j), R"("a\ufffdb")");
}

// Null, false, zero of either kind and anything empty are false. Content is not looked into: the
// string "0" and the list [0] are true because they are not empty.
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

// The text must be an optional sign and ASCII digits from end to end, so spaces, fractions,
// exponents and digits of other scripts give nullopt. Leading zeros are allowed and do not mean
// octal. The limits of long long are accepted, and one above the maximum is refused rather than
// wrapped.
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

    // Integers and strings holding one are accepted; a boolean is not read as 0 or 1, and a real
    // number is not rounded.
    EXPECT_EQ(whole_of(json(5)), 5);
    EXPECT_EQ(whole_of(json(-5)), -5);
    EXPECT_EQ(whole_of(json("12")), 12);
    EXPECT_EQ(whole_of(json("x")), std::nullopt);
    EXPECT_EQ(whole_of(json(1.5)), std::nullopt);
    EXPECT_EQ(whole_of(json(true)), std::nullopt);
    EXPECT_EQ(whole_of(json(nullptr)), std::nullopt);
    // This value is held as an unsigned integer, and a plain cast to long long would turn it into
    // -1.
    EXPECT_EQ(whole_of(json::parse("18446744073709551615")), std::nullopt);
}

namespace {

// The reader's error for `text` read as `source`, or "" when it reads.
std::string refusal(const std::string& text, const std::string& source = "the test's text") {
    try {
        parse_json(text, source);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(JsonRead, TextAfterTheDocumentIsRefused) {
    using namespace std::string_literals;
    // The s suffix keeps the zero bytes. Without it a text such as the first would end before
    // "garbage" and be read as a valid document.
    const std::string refused[] = {
        "{\"uid\":\"w1\"}\0garbage"s,
        "{\"uid\":\"w1\"}\0"s,
        "[1]\0\0"s,
        "{\"a\":1}}"s,
        "{} {}"s,
        "[1] x"s,
        "1 2"s,
        "\"a\"\0"s,
        "\0{}"s,
        "{\"a\":\0 1}"s,
        "[\"a\0b\"]"s,
    };
    for (const auto& t : refused) {
        const std::string err = refusal(t);
        EXPECT_NE(err, "") << testing::PrintToString(t);
        EXPECT_NE(err.find("the test's text"), std::string::npos) << err;
        // The helper catches every standard exception, so the type is checked here on its own,
        // through the call that names no source.
        EXPECT_THROW(parse_json(t), json::parse_error) << testing::PrintToString(t);
    }
    // White space around the document and a leading byte order mark are accepted.
    for (const std::string t : {" {\"a\": 1} \n\t\r", "[1]\n", "\xef\xbb\xbf{}", "7 "}) {
        EXPECT_EQ(refusal(t), "") << t;
    }
    // A zero character written as an escape is valid inside a string, unlike the raw zero byte in
    // the last refused text.
    EXPECT_EQ(parse_json("[\"a\\u0000b\"] ")[0], "a\0b"s);
}

TEST(JsonRead, DeepNestingIsRefusedNamingTheSource) {
    struct Case {
        std::string text;
        bool read;
    };
    // The limit is inclusive: 1000 levels are read and 1001 refused. The far deeper texts must end
    // in an ordinary error too, wherever the nesting sits, even with more elements after it.
    const Case cases[] = {
        {testbed::nested_json(1000), true},
        {testbed::nested_json(1000, true), true},
        {testbed::nested_json(1001), false},
        {testbed::nested_json(1001, true), false},
        {testbed::nested_json(100000), false},
        {"[" + testbed::nested_json(100000, true) + "]", false},
        {std::string(100000, '['), false},  // never closed
        {"[" + testbed::nested_json(60000, true) + ",1]", false},
    };
    for (const auto& c : cases) {
        const std::string err = refusal(c.text, "core api /channels/w1");
        if (c.read) {
            EXPECT_EQ(err, "") << c.text.size();
            continue;
        }
        EXPECT_NE(err.find("core api /channels/w1"), std::string::npos) << err;
        // The text that is never closed is a syntax error as well. It must still be refused for
        // its depth, which means the limit is applied on the way down and not after the end has
        // been reached.
        EXPECT_NE(err.find("deeper than 1000"), std::string::npos) << err;
    }
    // A deep document kept whole can be copied and dropped.
    json kept = parse_json(testbed::nested_json(1000));
    // Copying and comparing go down through every level, so this runs both at the greatest depth
    // the reader lets through.
    json copy = kept;
    EXPECT_EQ(copy, kept);
}

TEST(JsonRead, SyntaxErrorsNameTheSource) {
    // The last text is well formed, but 1e400 is too large for a double. That error must name the
    // source just as the syntax errors do.
    for (const std::string t : {"", "{", "[1,]", "{\"a\" 1}", "[tru]", "[1e400]"}) {
        const std::string err = refusal(t, "media server /manage/rtmp_status");
        EXPECT_NE(err.find("media server /manage/rtmp_status"), std::string::npos)
            << t << ": " << err;
    }
}

TEST(JsonRead, MembersKeepTheirOrderAndARepeatedNameTakesItsLastValue) {
    // The repeated "b" keeps its first place and takes the value 3; the same holds inside "c",
    // where a list replaces a number.
    EXPECT_EQ(dump_line(parse_json(R"({"b": 1, "a": 2, "b": 3, "c": {"x": 1, "x": [2]}})")),
              R"({"b": 3, "a": 2, "c": {"x": [2]}})");
    // Many members, with repeats well past the first few.
    std::string text = "{";
    // The names run downwards while the values run upwards, so k4999 holds 0 and k0 holds 4999.
    // Sorting by name would therefore show.
    for (int i = 0; i < 5000; ++i)
        text += "\"k" + std::to_string(4999 - i) + "\": " + std::to_string(i) + ",";
    // Every seventh name comes again, from k0 up to k4998, long after its first place.
    for (int i = 0; i < 5000; i += 7) text += "\"k" + std::to_string(i) + "\": \"again\",";
    text += "\"last\": null}";
    const json doc = parse_json(text);
    // 5000 names and "last"; the repeats must add no members.
    ASSERT_EQ(doc.size(), 5001u);
    auto it = doc.begin();
    for (int i = 0; i < 5000; ++i, ++it) {
        ASSERT_EQ(it.key(), "k" + std::to_string(4999 - i));
        // The number in the name decides which value is expected: k4999 still holds 0, while k4998
        // is 7 times 714 and was replaced.
        const int n = 4999 - i;
        if (n % 7 == 0)
            ASSERT_EQ(it.value(), "again") << n;
        else
            ASSERT_EQ(it.value(), i) << n;
    }
    EXPECT_EQ(it.key(), "last");
    EXPECT_EQ(doc, json::parse(text));  // nlohmann's own reading of the same text
}

// Where two long texts part, with a little of each from there; empty when they are equal.
std::string first_difference(const std::string& ours, const std::string& theirs) {
    if (ours == theirs) return "";
    // If one text is a prefix of the other, this stops at the shorter one's length, where substr
    // still works and gives an empty piece.
    std::size_t at = 0;
    while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
    return "at byte " + std::to_string(at) + " of " + std::to_string(ours.size()) + " / " +
           std::to_string(theirs.size()) + ": ours \"" + ours.substr(at, 40) + "\", theirs \"" +
           theirs.substr(at, 40) + "\"";
}

// The indented form is the text of python3's json.dumps(indent=4, ensure_ascii=True) of the
// same document, byte for byte, on awkward content; and so is the text of a document with
// long lists, which several threads write in runs.
TEST(JsonText, IndentedFormIsPythonsText) {
    const std::string awkward = R"({
        "plain": "abc", "": "empty name", "k\u00e9\u00ff\"\\": "escaped name",
        "utf8": ["é", "日本語", "€", "😀", "\u2028\uffff", "a\u00e9b"],
        "pairs": ["\ud83d\ude00", "x\udbff\udfffy", "\ud800\udc00"],
        "controls": "\u0000\u0001\u001f\u007f\t\n\r\b\f\"\\\/ end",
        "reals": [0.1, 1.0, -0.0, 1e15, 1e16, 1.5e-05, 0.0001, 0.00001, 1e300, 5e-324,
                  123456789.125, 2.5e-7, 1e22, 1.7976931348623157e308, 1797837802.9500299,
                  12345678901234567890.0, -2.5, 100.0],
        "integers": [0, -1, 9223372036854775807, -9223372036854775808, 18446744073709551615],
        "literals": [true, false, null],
        "empties": [[], {}, [[]], [{}], {"a": {"b": []}}, [[[]], {}], ""],
        "deep": [[[[[[[[{"x": [[{"y": {}}]]}]]]]]]]],
        "dup": 1, "later": 2, "dup": "second value, first place"
    })";
    // Lists of every length around the cut (255, 256, 257 elements), of runs' length and
    // beyond, nested in one another and ending the document.
    std::string long_lists = "{\"Cameras\": [";
    // Every hundredth element, the first included, is the whole awkward document; the others are
    // small objects.
    for (int i = 0; i < 3000; ++i)
        long_lists += (i ? "," : "") + std::string(i % 100 == 0 ? awkward : "{\"id\": ") +
                      (i % 100 == 0 ? "" : std::to_string(i) + ", \"url\": \"rtsp://h/\u00e9\"}");
    long_lists += "], \"lengths\": [";
    // Multiples of three are negated, so the width of the numbers varies within a list.
    for (int n : {255, 256, 257, 512, 513, 1024, 5000}) {
        long_lists += n == 255 ? "[" : ", [";
        for (int i = 0; i < n; ++i) long_lists += (i ? ", " : "") + std::to_string(i % 3 ? i : -i);
        long_lists += "]";
    }
    long_lists += "], \"outer\": [";
    // Outer and inner lists both have 300 elements, more than the 256 around which the lengths
    // above are chosen, so long lists lie inside a long list.
    for (int i = 0; i < 300; ++i) {
        long_lists += i ? ", [" : "[";
        for (int k = 0; k < 300; ++k) long_lists += k ? ", []" : "{}";
        long_lists += "]";
    }
    long_lists += "], \"last\": [";
    for (int i = 0; i < 4100; ++i) long_lists += i ? ", 0.5" : "\"\"";
    long_lists += "]}";
    for (const std::string& text : {awkward, long_lists}) {
        // mkdtemp writes the folder's name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char folder[] = "/tmp/json-python-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        const std::string in = std::string(folder) + "/in.json",
                          out = std::string(folder) + "/out.json";
        {
            // The inner block closes the stream, so the text is written out before python3 opens
            // the file.
            std::ofstream f(in, std::ios::binary);
            f << text;
        }
        // Python's dict also keeps a repeated name in its first place with its last value, so
        // "dup" can be compared. The output is pure ASCII, so the encoding of the file written
        // does not matter.
        const std::string cmd =
            "python3 -c 'import json, sys; d = json.load(open(sys.argv[1], "
            "encoding=\"utf-8\")); open(sys.argv[2], \"w\").write(json.dumps(d, "
            "indent=4, ensure_ascii=True))' " +
            in + " " + out;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        std::ifstream f(out, std::ios::binary);
        const std::string python((std::istreambuf_iterator<char>(f)),
                                 std::istreambuf_iterator<char>());
        std::filesystem::remove_all(folder);
        ASSERT_FALSE(python.empty());
        const json doc = parse_json(text);
        // Comparing through first_difference keeps a failure message short; these texts are too
        // long to print whole.
        EXPECT_EQ(first_difference(dump_indented(doc, 4), python), "");
        // The size hint must never change the text, whether it is exact, as here, or much too
        // small, as below.
        EXPECT_EQ(first_difference(dump_indented(doc, 4, python.size()), python), "");
        EXPECT_EQ(first_difference(dump_indented(doc, 4, 7), python), "");  // a size hint far off
    }
}
