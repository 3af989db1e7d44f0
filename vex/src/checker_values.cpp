#include <cmath>
#include <stdexcept>
#include <vanta/kel/vex/checker_values.hpp>

namespace vanta::kel::vex {
namespace {

// Characters that end a URI's authority or a query value inside a larger text.
constexpr const char* AUTHORITY_END = "/?#\"' \t\r\n\\,;<>";
constexpr const char* VALUE_END = "&#;\"' \t\r\n\\,<>";

}  // namespace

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

std::string mask_text(std::string_view text) {
    std::string out(text);
    for (std::size_t pos = out.find("://"); pos != std::string::npos; pos = out.find("://", pos)) {
        const std::size_t start = pos + 3;
        std::size_t end = out.find_first_of(AUTHORITY_END, start);
        if (end == std::string::npos) end = out.size();
        const std::size_t at = end == start ? std::string::npos : out.find_last_of('@', end - 1);
        if (at != std::string::npos && at >= start) out.replace(start, at - start, "***");
        pos = start;
    }
    for (const std::string_view name : {"passphrase=", "password=", "pass="}) {
        for (std::size_t pos = out.find(name); pos != std::string::npos;
             pos = out.find(name, pos)) {
            const std::size_t value = pos + name.size();
            const bool in_query =
                pos > 0 && (out[pos - 1] == '?' || out[pos - 1] == '&' || out[pos - 1] == ';');
            if (in_query) {
                std::size_t end = out.find_first_of(VALUE_END, value);
                if (end == std::string::npos) end = out.size();
                out.replace(value, end - value, "***");
            }
            pos = value;
        }
    }
    return out;
}

json masked_record(const json& record) {
    if (record.is_string()) return mask_text(record.get_ref<const std::string&>());
    if (!record.is_object()) return record;
    json copy = record;
    auto uri = copy.find("uri");
    if (uri != copy.end() && uri->is_string()) *uri = mask_text(uri->get_ref<const std::string&>());
    return copy;
}

std::vector<Reply> send_together(Store& store, const std::vector<Command>& commands) {
    auto replies = store.pipeline(commands);
    for (std::size_t i = 0; i < replies.size(); ++i) {
        if (replies[i].type == Reply::Type::Error)
            throw StoreError("redis " + commands[i].at(0) + " on " + store.server() +
                             " failed: " + replies[i].str);
    }
    return replies;
}

}  // namespace vanta::kel::vex
