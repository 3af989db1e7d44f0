#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vanta/kel/json.hpp>
#include <vanta/kel/utf8.hpp>

namespace vanta::kel {

namespace {

void append_hex4(std::string& out, unsigned v) {
    static const char* hex = "0123456789abcdef";
    out += "\\u";
    out += hex[(v >> 12) & 0xf];
    out += hex[(v >> 8) & 0xf];
    out += hex[(v >> 4) & 0xf];
    out += hex[v & 0xf];
}

// Decodes one UTF-8 sequence at s[i]; an invalid sequence yields U+FFFD for one byte.
char32_t next_code_point(const std::string& s, size_t& i) {
    const Utf8Step step = utf8_step(s, i);
    i += step.length == 0 ? 1 : step.length;
    return step.length == 0 ? 0xfffd : step.code_point;
}

void write_string(std::string& out, const std::string& s) {
    out += '"';
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x7f) {
            if (c == '"')
                out += "\\\"";
            else if (c == '\\')
                out += "\\\\";
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            default:
                break;
        }
        char32_t cp = next_code_point(s, i);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_hex4(out, 0xd800 + static_cast<unsigned>(cp >> 10));
            append_hex4(out, 0xdc00 + static_cast<unsigned>(cp & 0x3ff));
        } else {
            append_hex4(out, static_cast<unsigned>(cp));
        }
    }
    out += '"';
}

void write_value(std::string& out, const json& v, int indent, int depth);

void newline(std::string& out, int indent, int depth) {
    out += '\n';
    out.append(static_cast<size_t>(indent * depth), ' ');
}

void write_value(std::string& out, const json& v, int indent, int depth) {
    switch (v.type()) {
        case json::value_t::null:
            out += "null";
            break;
        case json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case json::value_t::number_float:
            out += format_real(v.get<double>());
            break;
        case json::value_t::string:
            write_string(out, v.get_ref<const std::string&>());
            break;
        case json::value_t::array: {
            if (v.empty()) {
                out += "[]";
                break;
            }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += indent > 0 ? "," : ", ";
                first = false;
                if (indent > 0) newline(out, indent, depth + 1);
                write_value(out, e, indent, depth + 1);
            }
            if (indent > 0) newline(out, indent, depth);
            out += ']';
            break;
        }
        case json::value_t::object: {
            if (v.empty()) {
                out += "{}";
                break;
            }
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += indent > 0 ? "," : ", ";
                first = false;
                if (indent > 0) newline(out, indent, depth + 1);
                write_string(out, it.key());
                out += ": ";
                write_value(out, it.value(), indent, depth + 1);
            }
            if (indent > 0) newline(out, indent, depth);
            out += '}';
            break;
        }
        case json::value_t::binary:
        case json::value_t::discarded:
            out += "null";
            break;
    }
}

}  // namespace

std::string format_real(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Shortest round-trip digits, then laid out as fixed notation for exponents -4..15 and
    // as scientific notation with a signed two-digit exponent otherwise.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out = neg ? "-" : "";
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else {
            size_t int_len = static_cast<size_t>(exp) + 1;
            if (digits.size() <= int_len) {
                out += digits;
                out.append(int_len - digits.size(), '0');
                out += ".0";
            } else {
                out += digits.substr(0, int_len);
                out += '.';
                out += digits.substr(int_len);
            }
        }
    } else {
        out += digits.substr(0, 1);
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
    }
    return out;
}

std::string dump_line(const json& value) {
    std::string out;
    write_value(out, value, 0, 0);
    return out;
}

std::string dump_indented(const json& value, int indent) {
    std::string out;
    write_value(out, value, indent < 1 ? 1 : indent, 0);
    return out;
}

json parse_json(std::string_view text) {
    return json::parse(text.begin(), text.end());
}

bool truthy(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
            return v.get<double>() != 0.0;
        case json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !v.empty();
        default:
            return true;
    }
}

std::optional<long long> parse_whole(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t i = 0;
    bool neg = false;
    if (text[0] == '+' || text[0] == '-') {
        neg = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    std::string_view digits = text.substr(i);
    unsigned long long mag = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (res.ec != std::errc()) return std::nullopt;
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (!neg && mag > max) return std::nullopt;
    if (neg && mag > max + 1) return std::nullopt;
    if (neg)
        return mag == max + 1 ? std::numeric_limits<long long>::min()
                              : -static_cast<long long>(mag);
    return static_cast<long long>(mag);
}

std::optional<long long> whole_of(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max()))
            return std::nullopt;
        return static_cast<long long>(u);
    }
    if (v.is_string()) return parse_whole(v.get_ref<const std::string&>());
    return std::nullopt;
}

}  // namespace vanta::kel
