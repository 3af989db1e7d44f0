// How the values that an adapter reports become store keys and store values.
#pragma once

#include <string>
#include <string_view>
#include <vanta/kel/json.hpp>

namespace vanta::kel::tork {

// The text stored for a reported metric: text unchanged, an integer as its digits, a real
// number as its shortest round-trip text, null as "none". Anything else (true/false, a
// list, an object, a real that is not finite) is refused with std::invalid_argument
// naming `what`.
std::string metric_text(const json& value, std::string_view what);

// An identifier that becomes part of a store key (a channel uid, a pipe name, an input id):
// text, or a whole number as its digits; anything else is refused with
// std::invalid_argument naming `what`.
std::string key_part(const json& value, std::string_view what);

}  // namespace vanta::kel::tork
