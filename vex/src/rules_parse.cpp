// A strict JSON reader for the rules file, several times faster than the general one on a
// file of megabytes: it builds the document in one pass over the text, without a token
// buffer. It accepts exactly what the general reader accepts (RFC 8259, valid UTF-8, an
// optional byte order mark), gives the same document, and fails with the byte offset of
// the first fault.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vanta/kel/utf8.hpp>
#include <vector>

#include "rules_values.hpp"

namespace vanta::kel::vex::rules {

namespace {

constexpr int MAX_DEPTH = MAX_JSON_DEPTH;  // a rules file nests eight deep
// Up to this many members a repeated name is looked for by comparing names; beyond it, in
// a table of the names.
constexpr std::size_t SCANNED_MEMBERS = 16;

class Reader {
public:
    explicit Reader(std::string_view text)
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    json document() {
        if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xef &&
            static_cast<unsigned char>(p_[1]) == 0xbb && static_cast<unsigned char>(p_[2]) == 0xbf)
            p_ += 3;
        skip_blanks();
        json v = value(0);
        skip_blanks();
        if (p_ != end_) fail("text after the end of the document");
        return v;
    }

private:
    [[noreturn]] void fail(const char* what) const {
        throw std::invalid_argument(std::string("JSON text: ") + what + " at byte " +
                                    std::to_string(p_ - begin_));
    }

    void skip_blanks() {
        for (;;) {
            // The indentation of a line, eight blanks at a time.
            while (end_ - p_ >= 8) {
                std::uint64_t word;
                std::memcpy(&word, p_, sizeof word);
                if (word != 0x2020202020202020ULL) break;
                p_ += 8;
            }
            if (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) {
                ++p_;
                continue;
            }
            return;
        }
    }

    void expect_word(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::string_view(p_, word.size()) != word)
            fail("invalid literal");
        p_ += word.size();
    }

    json value(int depth) {
        if (p_ == end_) fail("unexpected end of text");
        switch (*p_) {
            case '{':
                return object(depth + 1);
            case '[':
                return array(depth + 1);
            case '"':
                return json(string());
            case 't':
                expect_word("true");
                return json(true);
            case 'f':
                expect_word("false");
                return json(false);
            case 'n':
                expect_word("null");
                return json(nullptr);
            default:
                return number();
        }
    }

    json object(int depth) {
        if (depth > MAX_DEPTH) fail("nesting too deep");
        ++p_;  // {
        json obj(json::value_t::object);
        skip_blanks();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return obj;
        }
        // The members gather on a stack shared by every level (so they are not copied as
        // the object grows) and move into the object once, at its end.
        const std::size_t base = pending_.size();
        std::unordered_map<std::string, std::size_t> names;  // for large objects only
        for (;;) {
            if (p_ == end_ || *p_ != '"') fail("expected a member name");
            std::string key = string();
            skip_blanks();
            if (p_ == end_ || *p_ != ':') fail("expected ':'");
            ++p_;
            skip_blanks();
            json v = value(depth);
            // A repeated name keeps its first place and takes the last value.
            const std::size_t count = pending_.size() - base;
            std::size_t found = count;
            if (count <= SCANNED_MEMBERS) {
                for (std::size_t i = 0; i < count; ++i) {
                    if (pending_[base + i].first == key) {
                        found = i;
                        break;
                    }
                }
            } else {
                if (names.empty()) {
                    for (std::size_t i = 0; i < count; ++i)
                        names.emplace(pending_[base + i].first, i);
                }
                auto [it, added] = names.emplace(key, count);
                if (!added) found = it->second;
            }
            if (found < count) {
                pending_[base + found].second = std::move(v);
            } else {
                pending_.emplace_back(std::move(key), std::move(v));
            }
            if (!closed_after_element('}', "expected ',' or '}'")) continue;
            auto& members = obj.get_ref<json::object_t&>();
            members.reserve(pending_.size() - base);
            for (std::size_t i = base; i < pending_.size(); ++i)
                members.emplace_back(std::move(pending_[i].first), std::move(pending_[i].second));
            pending_.resize(base);
            return obj;
        }
    }

    json array(int depth) {
        if (depth > MAX_DEPTH) fail("nesting too deep");
        ++p_;  // [
        json arr(json::value_t::array);
        auto& elements = arr.get_ref<json::array_t&>();
        skip_blanks();
        if (p_ != end_ && *p_ == ']') {
            ++p_;
            return arr;
        }
        for (;;) {
            elements.push_back(value(depth));
            if (closed_after_element(']', "expected ',' or ']'")) return arr;
        }
    }

    // After a member or an element: a ',' before the next one (false, the blanks after it
    // passed over) or `close`, the end of the object or list (true, passed over).
    bool closed_after_element(char close, const char* expected) {
        skip_blanks();
        if (p_ == end_) fail("unexpected end of text");
        if (*p_ == ',') {
            ++p_;
            skip_blanks();
            return false;
        }
        if (*p_ != close) fail(expected);
        ++p_;
        return true;
    }

    unsigned hex4() {
        if (end_ - p_ < 4) fail("incomplete \\u escape");
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex_value(p_[i]);
            if (h < 0) fail("invalid \\u escape");
            v = v * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return v;
    }

    std::string string() {
        ++p_;  // "
        std::string out;
        for (;;) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' &&
                   static_cast<unsigned char>(*p_) >= 0x20 &&
                   static_cast<unsigned char>(*p_) < 0x80)
                ++p_;
            out.append(run, static_cast<std::size_t>(p_ - run));
            if (p_ == end_) fail("unterminated string");
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return out;
            }
            if (c < 0x20) fail("control character in a string");
            if (c >= 0x80) {
                const Utf8Step step = utf8_step({p_, static_cast<std::size_t>(end_ - p_)}, 0);
                if (step.length == 0) fail("invalid UTF-8 in a string");
                out.append(p_, step.length);
                p_ += step.length;
                continue;
            }
            // A backslash escape.
            ++p_;
            if (p_ == end_) fail("unterminated string");
            char e = *p_++;
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u': {
                    std::uint32_t cp = hex4();
                    if (cp >= 0xd800 && cp <= 0xdbff) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                            fail("unpaired surrogate");
                        p_ += 2;
                        std::uint32_t low = hex4();
                        if (low < 0xdc00 || low > 0xdfff) fail("unpaired surrogate");
                        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                    } else if (cp >= 0xdc00 && cp <= 0xdfff) {
                        fail("unpaired surrogate");
                    }
                    append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default:
                    fail("invalid escape");
            }
        }
    }

    json number() {
        const char* start = p_;
        bool negative = false, whole = true;
        if (p_ != end_ && *p_ == '-') {
            negative = true;
            ++p_;
        }
        auto digit = [&] { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; };
        if (!digit()) fail("invalid value");
        if (*p_ == '0') {
            ++p_;
        } else {
            while (digit()) ++p_;
        }
        if (p_ != end_ && *p_ == '.') {
            whole = false;
            ++p_;
            if (!digit()) fail("invalid number");
            while (digit()) ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            whole = false;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (!digit()) fail("invalid number");
            while (digit()) ++p_;
        }
        if (whole) {
            if (negative) {
                std::int64_t v = 0;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) return json(v);
            } else {
                std::uint64_t v = 0;
                auto r = std::from_chars(start, p_, v);
                if (r.ec == std::errc() && r.ptr == p_) return json(v);
            }
        }
        double d = 0;
        auto r = std::from_chars(start, p_, d);
        if (r.ec == std::errc::result_out_of_range) {
            // Too small for a double reads as zero (as the general reader has it); too
            // large is refused.
            d = std::strtod(std::string(start, p_).c_str(), nullptr);
            if (std::isinf(d)) {
                p_ = start;
                fail("number overflow");
            }
        } else if (r.ec != std::errc() || r.ptr != p_) {
            p_ = start;
            fail("invalid number");
        }
        return json(d);
    }

    const char* begin_;
    const char* p_;
    const char* end_;
    std::vector<std::pair<std::string, json>> pending_;  // members of the open objects
};

}  // namespace

json parse_rules_text(std::string_view text) {
    return Reader(text).document();
}

}  // namespace vanta::kel::vex::rules
