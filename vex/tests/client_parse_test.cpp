// The rules file's reader gives exactly the document of the general JSON reader, and
// refuses exactly what it refuses.
#include <gmock/gmock.h>

#include <random>

#include "client_fixture.hpp"
#include "rules_values.hpp"
#include "testbed/nested_json.hpp"

namespace vanta::kel::vex::test {
namespace {

// The kind of every value, in document order, beside its text.
std::string shape(const json& v) {
    // The type's number goes in first because two values can print the same text and still be held
    // as different types, which a comparison of the dumped text would miss.
    std::string out = std::to_string(static_cast<int>(v.type()));
    if (v.is_structured()) {
        // Each child is wrapped in brackets, so nesting shows in the result: {"a": [1]} gives the
        // object's number, then "ka(", the array's number, the bracketed number of the 1, and ")".
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (v.is_object()) out += "k" + it.key();
            out += "(" + shape(*it) + ")";
        }
    }
    return out;
}

// Both readers agree on `text`: the same document of the same kinds, or both refuse.
void expect_same_reading(const std::string& text) {
    std::optional<json> general, ours;
    // Whatever std::exception the general reader throws counts as a refusal. The rules reader
    // below is held to std::invalid_argument: another type escapes this function and fails the
    // test.
    try {
        general = parse_json(text);
    } catch (const std::exception&) {
    }
    try {
        ours = rules::parse_rules_text(text);
    } catch (const std::invalid_argument&) {
    }
    // This ASSERT leaves only this helper, not the calling test, whose loop goes on to the next
    // text. It also guards the dereferences below, since past it both optionals are filled or both
    // are empty.
    ASSERT_EQ(general.has_value(), ours.has_value()) << "text: " << text.substr(0, 200);
    if (general) {
        EXPECT_EQ(dump_line(*general), dump_line(*ours));
        EXPECT_EQ(shape(*general), shape(*ours));
    }
}

TEST(RulesParse, AgreesWithTheGeneralReader) {
    // No expected result stands beside a text: the general reader's answer is the expectation, so
    // a new text can be added without working out what it should give.
    const std::string texts[] = {
        "{}",
        "[]",
        " \t\r\n{ \"a\" : [ 1 , 2 ] } \n",
        "\xef\xbb\xbf{\"bom\": 1}",
        "\xef\xbb\xbf",
        R"({"a": 1, "a": 2, "b": 3})",
        R"([0, -0, 1, -1, 18446744073709551615, 18446744073709551616])",
        R"([9223372036854775807, -9223372036854775808, -9223372036854775809])",
        R"([1.5, -0.0, 1e2, 1E-2, 2.5e+3, 1e400, -1e400, 1e-400, 0.1, 1797837802.9500299])",
        R"(["\u00e7", "\ud83d\ude00", "\u0000", "\"\\\/\b\f\n\r\t", "\u002F"])",
        "[\"\xc3\xa7\xf0\x9f\x98\x80\"]",
        R"([true, false, null])",
        // refused
        "",
        " ",
        "{",
        "[1,]",
        "{\"a\":1,}",
        "[01]",
        "[1.]",
        "[.5]",
        "[1e]",
        "[+1]",
        "[-]",
        "[NaN]",
        "[Infinity]",
        "[tru]",
        "[nul]",
        "{'a': 1}",
        "{\"a\" 1}",
        "[1 2]",
        "{} {}",
        "[\"\\x\"]",
        "[\"\\u12\"]",
        "[\"\\ud800\"]",
        "[\"\\udc00\"]",
        "[\"\\ud800\\u0041\"]",
        "[\"a\nb\"]",
        "[\"\xff\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xe2\x82\"]",
        "\"unterminated",
        "[1]\x00",
        "\xef\xbb{}",
        "{\"a\":1}}",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        expect_same_reading(t);
    }
}

// Objects large enough for their names to be looked up in a table: a repeated name keeps
// its first place and takes its last value, at every size and nesting.
TEST(RulesParse, RepeatedNamesInLargeObjects) {
    // The sizes 15 to 18 leave the outer object with exactly that many distinct names, "inner"
    // included, so neighbouring sizes are tried one by one; 40 and 300 go far past them.
    for (int members : {15, 16, 17, 18, 40, 300}) {
        SCOPED_TRACE(members);
        std::string text = "{";
        std::string inner = "{";
        for (int i = 0; i < members; ++i) {
            // Every seventh member repeats an earlier name (or the first one).
            const int name = i % 7 == 6 ? i / 2 : i;
            text += "\"m" + std::to_string(name) + "\": " + std::to_string(i) + ", ";
            // The modulo leaves at most 20 different names, so the 300 members of the largest case
            // fall on k0 to k19 again and again.
            inner += "\"k" + std::to_string(name % 20) + "\": [" + std::to_string(i) + "], ";
        }
        // Both objects end by repeating their first name with a value of another type. The checks
        // below need m0 and k0 to stay in front with the new value, and "inner" to remain the last
        // member.
        text += "\"m0\": \"last\", \"inner\": " + inner + "\"k0\": null}}";
        expect_same_reading(text);
        const json doc = rules::parse_rules_text(text);
        EXPECT_EQ(doc.begin().key(), "m0");
        EXPECT_EQ(doc.at("m0"), "last");
        EXPECT_EQ(doc.at("inner").begin().key(), "k0");
        EXPECT_TRUE(doc.at("inner").at("k0").is_null());
        EXPECT_EQ((--doc.end()).key(), "inner");
    }
}

TEST(RulesParse, AgreesOnEveryGoldenFileAndItsMutations) {
    // The seed is fixed, but a directory is listed in no specified order, so which mutations a
    // given file gets can differ between machines.
    std::mt19937 rng(2026);
    for (const auto& entry : std::filesystem::directory_iterator(VEX_GOLDEN_DIR)) {
        const std::string text = read_text(entry.path().string());
        expect_same_reading(text);
        // JSON's punctuation, digits, the letters of its literals and escapes, and bytes that
        // break UTF-8: a change made with these tends to land close to the grammar's edges.
        const std::string bytes = "{}[],:\"\\0123456789-+.eE tfnu\x80\xc3\xff";
        for (int i = 0; i < 300; ++i) {
            std::string t = text;
            // The remainder needs a golden file with at least one byte; an empty one would divide
            // by zero here.
            std::size_t at = rng() % t.size();
            switch (rng() % 3) {
                case 0:
                    t[at] = bytes[rng() % bytes.size()];
                    break;
                case 1:
                    t.erase(at, 1 + rng() % 3);
                    break;
                default:
                    t.insert(at, 1, bytes[rng() % bytes.size()]);
            }
            // A mutated text may still be valid, as when one digit replaces another, so agreement
            // is checked and not refusal.
            expect_same_reading(t);
        }
    }
}

TEST(RulesParse, DeepNestingIsRefusedNotACrash) {
    // A reader that recursed once per bracket without a limit could use up the stack here and end
    // the whole test program instead of throwing.
    std::string deep(200000, '[');
    EXPECT_THROW(rules::parse_rules_text(deep + std::string(200000, ']')), std::invalid_argument);
}

TEST(RulesParse, AgreesOnTheDeepestNesting) {
    for (bool objects : {false, true}) {
        for (int levels : {MAX_JSON_DEPTH, MAX_JSON_DEPTH + 1}) {
            SCOPED_TRACE(std::to_string(levels) + (objects ? " objects" : " arrays"));
            expect_same_reading(testbed::nested_json(levels, objects));
        }
    }
    // Agreement would also hold if both readers refused the deepest permitted level, so this line
    // pins down that it is accepted.
    EXPECT_NO_THROW(rules::parse_rules_text(testbed::nested_json(MAX_JSON_DEPTH)));
}

}  // namespace
}  // namespace vanta::kel::vex::test
