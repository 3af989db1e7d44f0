/*
 * Turns JSON values into text, either as a stored metric value or as a part of a key or path.
 * metric_text accepts reals and null, while key_part takes only text and whole numbers. Both throw
 * std::invalid_argument with `what` in the message, so the log tells which field was refused.
 */
#include <cmath>
#include <stdexcept>
#include <vanta/kel/tork/constants.hpp>
#include <vanta/kel/tork/metric_text.hpp>

namespace vanta::kel::tork {

namespace {

// Used only for error messages; both callers deal with text and numbers before they ask.
const char* kind_of(const json& value) {
    switch (value.type()) {
        case json::value_t::boolean:
            return "a truth value";
        case json::value_t::array:
            return "a list";
        case json::value_t::object:
            return "an object";
        case json::value_t::null:
            return "null";
        default:
            return "of another kind";
    }
}

}  // namespace

std::string metric_text(const json& value, std::string_view what) {
    switch (value.type()) {
        case json::value_t::string:
            return value.get_ref<const std::string&>();
        case json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        // Read as signed, 18446744073709551615 would come out as -1.
        case json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case json::value_t::number_float: {
            double v = value.get<double>();
            // NaN and the infinities stop here and never reach format_real.
            if (!std::isfinite(v))
                throw std::invalid_argument(std::string(what) + " is not a finite number");
            return format_real(v);
        }
        case json::value_t::null:
            return NULL_METRIC_TEXT;
        default:
            throw std::invalid_argument(std::string(what) + " is " + kind_of(value) +
                                        ", not text or a number");
    }
}

std::string key_part(const json& value, std::string_view what) {
    if (value.is_string()) return value.get_ref<const std::string&>();
    // Tested before is_number_integer, which is also true for unsigned values and would read the
    // large ones as negative.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    throw std::invalid_argument(std::string(what) + " is " +
                                (value.is_number_float() ? "a real number" : kind_of(value)) +
                                ", not text or a whole number");
}

}  // namespace vanta::kel::tork
