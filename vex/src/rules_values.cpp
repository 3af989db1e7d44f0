/*
 * Small conversions between JSON values, addresses and text, written as free functions that share
 * no state. The type-checking readers hand back the value or throw std::invalid_argument with the
 * offending value dumped into the message. Query reading goes from raw text to pieces to decoded
 * text: query_parameters cuts at the separators first, form_decode then turns escapes into bytes,
 * and decode_utf8_replacing makes those bytes valid UTF-8. Releasing a document walks it depth
 * first, down to a fixed depth.
 */
#include "rules_values.hpp"

#include <charconv>
#include <stdexcept>
#include <vanta/kel/utf8.hpp>

namespace vanta::kel::vex::rules {

bool member_equals(const json& entry, const char* key, const json& value) {
    if (!entry.is_object()) return false;
    auto it = entry.find(key);
    return it != entry.end() && *it == value;
}

double number_of(const json& value, std::string_view what) {
    if (value.is_number()) return value.get<double>();
    // The JSON library does not count booleans as numbers, so they need their own branch.
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    throw std::invalid_argument(std::string(what) + " is not a number: " + dump_line(value));
}

bool above_zero(const json& value, std::string_view what) {
    return number_of(value, what) > 0;
}

json& list_member(json& record, const char* key) {
    // A reference into the record, so what the caller changes in the list changes the record.
    json& v = record.at(key);
    if (!v.is_array()) {
        throw std::invalid_argument(std::string(key) + " is not a list: " + dump_line(v));
    }
    return v;
}

json& mapping(json& value, std::string_view what) {
    if (!value.is_object()) {
        throw std::invalid_argument(std::string(what) + " is not a mapping: " + dump_line(value));
    }
    return value;
}

bool names_contain(const json& names, const json& name, std::string_view what) {
    if (!names.is_array()) {
        throw std::invalid_argument(std::string(what) + " is not a list: " + dump_line(names));
    }
    for (const auto& n : names)
        if (n == name) return true;
    return false;
}

std::vector<std::string> address_parts(const std::string& uri) {
    std::string joined;
    joined.reserve(uri.size());
    for (std::size_t i = 0; i < uri.size();) {
        if (uri.compare(i, 2, "//") == 0) {
            i += 2;
        } else {
            joined += uri[i++];
        }
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        auto colon = joined.find(':', start);
        // Without a further colon the length is huge and substr clamps it to the rest. An empty
        // address therefore gives one empty part, and a trailing colon an empty last part.
        parts.push_back(joined.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    return parts;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

namespace {

// Bytes as UTF-8, each maximal invalid subsequence replaced by one U+FFFD.
std::string decode_utf8_replacing(const std::string& bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            out += bytes[i++];
            continue;
        }
        const Utf8Step step = utf8_step(bytes, i);
        if (step.length != 0) {
            out.append(bytes, i, step.length);
        } else {
            append_utf8(out, 0xfffd);
        }
        // A length of 0 marks a bad sequence; the loop then advances by the invalid length, which
        // must be at least 1 for it to end.
        i += step.length != 0 ? step.length : step.invalid_length;
    }
    return out;
}

// "+" as a blank, then percent escapes decoded. Runs of non-ASCII text pass unchanged;
// each ASCII run is decoded to bytes and read as UTF-8 on its own.
std::string form_decode(const std::string& text) {
    std::string plus;
    plus.reserve(text.size());
    // Done before the percent escapes, so that a plus written as %2B survives as a plus.
    for (char c : text) plus += c == '+' ? ' ' : c;
    std::string out;
    std::size_t i = 0;
    while (i < plus.size()) {
        std::size_t j = i;
        // Runs alternate between ASCII and non-ASCII. Escaped bytes can join up within one run, as
        // %C3%A9 does, but not with raw bytes beside it.
        bool ascii = static_cast<unsigned char>(plus[i]) < 0x80;
        while (j < plus.size() && (static_cast<unsigned char>(plus[j]) < 0x80) == ascii) ++j;
        std::string run = plus.substr(i, j - i);
        if (!ascii) {
            out += run;
        } else {
            std::string bytes;
            for (std::size_t k = 0; k < run.size(); ++k) {
                // Both digits must lie inside the run; otherwise the percent sign is copied as it
                // stands. %41 gives 4 * 16 + 1 = 65, the letter A.
                if (run[k] == '%' && k + 2 < run.size() && hex_value(run[k + 1]) >= 0 &&
                    hex_value(run[k + 2]) >= 0) {
                    bytes += static_cast<char>(hex_value(run[k + 1]) * 16 + hex_value(run[k + 2]));
                    k += 2;
                } else {
                    bytes += run[k];
                }
            }
            out += decode_utf8_replacing(bytes);
        }
        i = j;
    }
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> query_parameters(const std::string& uri) {
    // The fragment goes first, so a question mark after "#" starts no query.
    std::string before_fragment = uri.substr(0, uri.find('#'));
    auto q = before_fragment.find('?');
    std::vector<std::pair<std::string, std::string>> out;
    if (q == std::string::npos) return out;
    std::string query = before_fragment.substr(q + 1);
    std::size_t start = 0;
    for (;;) {
        auto amp = query.find('&', start);
        std::string piece = query.substr(start, amp - start);
        auto eq = piece.find('=');
        // The first "=" divides the piece: "a=b=c" has the value "b=c", and "=x" is kept under an
        // empty name.
        if (eq != std::string::npos && eq + 1 < piece.size()) {
            std::string name = form_decode(piece.substr(0, eq));
            std::string value = form_decode(piece.substr(eq + 1));
            bool seen = false;
            // Names are compared after decoding, so "a%62=1&ab=2" yields just ab with 1.
            for (const auto& [n, v] : out) seen = seen || n == name;
            if (!seen) out.emplace_back(std::move(name), std::move(value));
        }
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

namespace {

constexpr int RELEASED_DEPTH = 1000;  // deeper values are left to the general destructor

// Children are emptied before their container is cleared, so each clear meets structured members
// that hold nothing, down to the depth limit. The limit also bounds the recursion, and with it the
// stack.
void release_below(json& v, int depth) {
    if (depth >= RELEASED_DEPTH) return;
    if (v.is_array()) {
        auto& elements = v.get_ref<json::array_t&>();
        for (auto& e : elements)
            if (e.is_structured()) release_below(e, depth + 1);
        elements.clear();
    } else if (v.is_object()) {
        auto& members = v.get_ref<json::object_t&>();
        for (auto& m : members)
            if (m.second.is_structured()) release_below(m.second, depth + 1);
        members.clear();
    }
}

}  // namespace

void release(json& document) {
    release_below(document, 0);
    // Drops the emptied outer container, or the value itself if it was a scalar.
    document = nullptr;
}

std::string plain_real(double value) {
    char buf[512];
    // Fixed notation of a double takes a few hundred characters at the extremes (309 digits for
    // the largest), so the buffer suffices and the error code is not consulted.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
    std::string out(buf, res.ptr);
    // 3.0 is printed as "3" and gets its ".0"; the letters n and i spot "nan" and "inf", which
    // stay bare.
    if (out.find('.') == std::string::npos && out.find_first_of("ni") == std::string::npos) {
        out += ".0";
    }
    return out;
}

}  // namespace vanta::kel::vex::rules
