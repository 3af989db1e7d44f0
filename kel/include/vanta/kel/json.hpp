// The JSON text forms of the system and the two readings of record values.
//
// Records keep their member order (`json` is nlohmann's ordered_json). Every JSON text
// that goes to the store or into an HTTP body is the one-line form; the rules file and
// printed documents are the indented form. Both escape every non-ASCII character as \u
// (surrogate pairs beyond the basic plane) and write numbers in their own kind: an
// integer as its digits, a real number as its shortest round-trip text with ".0" when
// whole.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vanta::kel {

using json = nlohmann::ordered_json;

// {"a": 1, "b": [1, 2]}
std::string dump_line(const json& value);
// Indented by `indent` spaces per level, no final newline. `expected_size` (the size of an
// earlier text of about the same document, say) only saves the text's regrowth.
std::string dump_indented(const json& value, int indent = 4, std::size_t expected_size = 0);
// The same text in pieces, whose concatenation it is: a large document's text is written
// by several threads, and the pieces spare joining them (a rules file of 10 000 channels is
// 120 MB).
std::vector<std::string> dump_indented_pieces(const json& value, int indent = 4,
                                              std::size_t expected_size = 0);
// The indented text of `value` as it stands at nesting `depth` of a larger document: the
// lines after its first are indented for that depth. At depth 0 it is `dump_indented`.
std::string dump_indented_at(const json& value, int depth, int indent = 4);

// A non-empty list of a document whose elements' texts are kept apart from the rest of its
// text: the outline holds the list's brackets only, and each element's text
// (`dump_indented_at` at `depth`) goes at offset `at`, after a line break and the
// indentation of `depth`, and after a comma for every element but the first.
struct ListHole {
    const json* list = nullptr;
    std::size_t at = 0;  // set by dump_indented_outline
    int depth = 0;       // likewise
};
// The indented text of `value` with the lists of `holes` left out as above. A hole whose
// list is not reached in `value` keeps its offset and depth.
std::string dump_indented_outline(const json& value, std::span<ListHole> holes, int indent = 4);

// The deepest nesting of arrays and objects that a document read from text may have.
inline constexpr int MAX_JSON_DEPTH = 1000;

// Parses one JSON document, the whole text (blanks may follow it, nothing else). On bad
// text, text after the document, a NUL byte or nesting deeper than MAX_JSON_DEPTH, throws
// json::parse_error (json::out_of_range for a number too large), whose text names
// `source`: what the text is and where it came from. The reader keeps no depth on the call
// stack, and a document too deep is refused before anything recursive touches it.
json parse_json(std::string_view text, std::string_view source = "JSON text");

// For a large document of which only one list is used. The whole text is checked as
// parse_json checks it, failing as it fails, without building the document; then the
// length of the list that is the root object's member `member`, or no value when the
// root is not an object, has no such member or more than one, or it is not a list (the
// caller then reads the document whole).
std::optional<std::size_t> list_member_length(std::string_view text, std::string_view source,
                                              std::string_view member);
// For a text that list_member_length found such a list in: hands its elements, in order,
// to `element` one after another as they are read, each as parse_json would have it.
// The rest of the document is not kept. What `element` throws ends the reading.
void each_list_element(std::string_view text, std::string_view source, std::string_view member,
                       const std::function<void(json&&)>& element);

// Truth of a record value: null, false, 0, 0.0, "", [] and {} are false.
bool truthy(const json& value);

// A whole number written as text: an optional sign and ASCII digits, nothing else
// (no blanks). No value when the text is not such a number or does not fit.
std::optional<long long> parse_whole(std::string_view text);

// A record value read as a whole number: an integer, or a text that `parse_whole`
// accepts. No value otherwise (reals, booleans, null, ...).
std::optional<long long> whole_of(const json& value);

// The shortest text that reads back as exactly `value` ("1.0", "0.1", "1e+300").
std::string format_real(double value);

}  // namespace vanta::kel
