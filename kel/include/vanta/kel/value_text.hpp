// The text forms of record values, one function per form.
//
// Records from the store, the core API and the adapters carry ids, names and figures as
// text or as numbers; each place that turns such a value into text wants one of these
// forms, and the forms differ only in what they make of values that are not text:
//   text_or_json  - key parts, paths and log lines: anything else as its one-line JSON
//   python_text   - names in the rules file: true/false/null as True/False/None
//   store_text    - values written to the store: numbers only, anything else refused
// and whole_number reads a value as an integer, refusing what is not one. (The lenient
// readings, `whole_of` and `truthy`, are in json.hpp.)
#pragma once

#include <string>
#include <string_view>
#include <vanta/kel/json.hpp>

namespace vanta::kel {

// Text as it stands, anything else in its one-line JSON form (17 -> "17", 1.5 -> "1.5",
// true -> "true", null -> "null").
std::string text_or_json(const json& value);

// Text as it stands, true/false as "True"/"False", null as "None", numbers (and anything
// else) in their one-line JSON form.
std::string python_text(const json& value);

// Text as it stands, a number as its one-line JSON text. Null, true/false, lists and
// objects are refused with std::invalid_argument naming `what`.
std::string store_text(const json& value, std::string_view what);

// `value` truncated toward zero; std::out_of_range naming `what` for NaN, infinities and
// values beyond a long long.
long long truncate_whole(double value, std::string_view what);

// A record value read as an integer: a whole number as it is, a real number truncated
// toward zero, a text of an optional sign and decimal digits read as a number. Anything
// else, or a number beyond a long long, throws naming `what` (std::out_of_range for a
// number out of range, std::invalid_argument otherwise).
long long whole_number(const json& value, std::string_view what);

}  // namespace vanta::kel
