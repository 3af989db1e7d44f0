/*
 * Turns JSON values into text or whole numbers for callers. A refused kind throws
 * invalid_argument, and a number too large for a long long throws out_of_range. Fractions are cut
 * toward zero, so 2.9 gives 2 and -2.9 gives -2.
 */
#include <cmath>
#include <stdexcept>
#include <vanta/kel/vex/checker_values.hpp>

namespace vanta::kel::vex {
std::string text_of(const json& value) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    return dump_line(value);
}

std::string store_value(const json& value, const std::string& what) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    if (value.is_number()) return dump_line(value);
    throw std::invalid_argument(what + " cannot be stored: " + std::string(value.type_name()));
}

long long truncated(double value, const std::string& what) {
    // Beyond +-2^63 the truncation would not fit a long long.
    constexpr double limit = 9223372036854775808.0;
    const double whole = std::trunc(value);
    // The bounds differ because -2^63 itself fits a long long while 2^63 does not. NaN and
    // infinities fail isfinite, so the cast below is defined.
    if (!std::isfinite(whole) || whole >= limit || whole < -limit)
        throw std::out_of_range(what + " is out of range");
    return static_cast<long long>(whole);
}

long long integer_of(const json& value, const std::string& what) {
    if (value.is_number_float())
        return truncated(value.get<double>(), what + " " + dump_line(value));
    if (auto whole = whole_of(value)) return *whole;
    if (value.is_number())
        throw std::out_of_range(what + " " + dump_line(value) + " is out of range");
    throw std::invalid_argument(what + " " + dump_line(value) + " is not a whole number");
}

}  // namespace vanta::kel::vex
