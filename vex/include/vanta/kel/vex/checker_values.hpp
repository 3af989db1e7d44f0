// How the checker reads values out of outside records and writes them to the store.
#pragma once

#include <string>
#include <string_view>
#include <vanta/kel/json.hpp>
#include <vanta/kel/store.hpp>
#include <vector>

namespace vanta::kel::vex {

// A record value as it appears inside keys and log lines: a text as it is, anything else
// in its one-line JSON form (17 -> "17").
std::string text_of(const json& value);

// A value as written to the store: a text as it is, a number as its decimal text. Null,
// booleans, lists and objects are refused (std::invalid_argument naming `what`).
std::string store_value(const json& value, const std::string& what);

// `value` truncated toward zero; std::out_of_range naming `what` for NaN, infinities and
// values beyond a long long.
long long truncated(double value, const std::string& what);

// A record value read as an integer: a whole number as it is, a real number truncated
// toward zero, a text of an optional sign and decimal digits read as a number. Anything
// else, or a number beyond a long long, throws naming `what`.
long long integer_of(const json& value, const std::string& what);

}  // namespace vanta::kel::vex
