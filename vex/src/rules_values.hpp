// Readings of record values shared by the rules client's steps.
#pragma once

#include <string>
#include <string_view>
#include <vanta/kel/json.hpp>
#include <vector>

namespace vanta::kel::vex::rules {

// True when `entry` is an object whose member `key` equals `value`; an entry without it
// never matches.
bool member_equals(const json& entry, const char* key, const json& value);

// A number (or a truth value, as 0 and 1) as a double; std::invalid_argument naming
// `what` for anything else.
double number_of(const json& value, std::string_view what);
// value > 0 with the same reading.
bool above_zero(const json& value, std::string_view what);

// The member `key` of `record`, which must be a list (std::invalid_argument naming it
// otherwise; a missing member fails as json::at does).
json& list_member(json& record, const char* key);
// `value` itself, which must be a mapping (std::invalid_argument naming `what` otherwise).
json& mapping(json& value, std::string_view what);

// True when the list `names` holds `name`; a value that is not a list fails.
bool names_contain(const json& names, const json& name, std::string_view what);

// Splits `uri` the way both camera forms do: every "//" removed, then cut at each ":".
std::vector<std::string> address_parts(const std::string& uri);

// The query parameters of `uri` (after the first "?" before the first "#"), decoded as a
// form query: pieces without "=" or with an empty value dropped, "+" read as a blank,
// percent escapes decoded as UTF-8 with U+FFFD for bad sequences. Each distinct name once,
// in order of first appearance, with its first value.
std::vector<std::pair<std::string, std::string>> query_parameters(const std::string& uri);

// The value of a hexadecimal digit (either case), or -1 for another character.
int hex_value(char c);

// The rules file's text as a document: strict JSON (valid UTF-8, an optional byte order
// mark), the same document the general reader gives. std::invalid_argument with the byte
// offset of the first fault otherwise.
json parse_rules_text(std::string_view text);

// Frees `document` (leaving null), its innermost values first: several times faster than
// the general destructor on a large document.
void release(json& document);

// The decimal text of a real number in plain notation: the shortest digits that read
// back as the same double, at least one digit after the point.
std::string plain_real(double value);

}  // namespace vanta::kel::vex::rules
