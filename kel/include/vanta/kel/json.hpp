// The JSON text forms of the system and the two readings of record values.
//
// Records keep their member order (`json` is nlohmann's ordered_json). Every JSON text
// that goes to the store or into an HTTP body is the one-line form; the rules file and
// printed documents are the indented form. Both escape every non-ASCII character as \u
// (surrogate pairs beyond the basic plane) and write numbers in their own kind: an
// integer as its digits, a real number as its shortest round-trip text with ".0" when
// whole.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace vanta::kel {

using json = nlohmann::ordered_json;

// {"a": 1, "b": [1, 2]}
std::string dump_line(const json& value);
// Indented by `indent` spaces per level, no final newline.
std::string dump_indented(const json& value, int indent = 4);

// Parses JSON text; throws json::parse_error (a std::exception) on bad text.
json parse_json(std::string_view text);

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
