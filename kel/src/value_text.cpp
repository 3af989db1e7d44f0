/*
 * Turns JSON values into plain text and into whole numbers. The text functions hand a string back
 * without quotes and differ in how they treat the other types, while whole_number sends a real
 * number to truncate_whole and leaves the rest to whole_of. Values that are refused raise an
 * exception that carries the caller's words for them.
 */
#include <cmath>
#include <stdexcept>
#include <vanta/kel/value_text.hpp>

namespace vanta::kel {

std::string text_or_json(const json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return dump_line(value);
}

std::string python_text(const json& value) {
    switch (value.type()) {
        case json::value_t::string:
            return value.get_ref<const std::string&>();
        case json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case json::value_t::null:
            return "None";
        default:
            return dump_line(value);
    }
}

std::string store_text(const json& value, std::string_view what) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_number()) return dump_line(value);
    throw std::invalid_argument(std::string(what) +
                                " cannot be stored: " + std::string(value.type_name()));
}

long long truncate_whole(double value, std::string_view what) {
    // Beyond +-2^63 the truncation would not fit a long long.
    constexpr double limit = 9223372036854775808.0;
    const double whole = std::trunc(value);
    // The limit is refused but its negative is kept, since a long long runs from -2^63 to 2^63 -
    // 1. NaN and the infinities fail isfinite.
    if (!std::isfinite(whole) || whole >= limit || whole < -limit)
        throw std::out_of_range(std::string(what) + " is out of range");
    return static_cast<long long>(whole);
}

long long whole_number(const json& value, std::string_view what) {
    auto named = [&] { return std::string(what) + " " + dump_line(value); };
    if (value.is_number_float()) return truncate_whole(value.get<double>(), named());
    if (auto whole = whole_of(value)) return *whole;
    // Reached by an integer too large for a long long, such as 18446744073709551615, for which
    // whole_of gives nothing.
    if (value.is_number()) throw std::out_of_range(named() + " is out of range");
    throw std::invalid_argument(named() + " is not a whole number");
}

}  // namespace vanta::kel
