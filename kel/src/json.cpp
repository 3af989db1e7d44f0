#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vanta/kel/json.hpp>
#include <vanta/kel/utf8.hpp>
#include <vector>

namespace vanta::kel {

namespace {

// Decodes one UTF-8 sequence at s[i]; an invalid sequence yields U+FFFD for one byte.
char32_t next_code_point(const std::string& s, size_t& i) {
    const Utf8Step step = utf8_step(s, i);
    // Moves at least one byte, so the loop in Writer::string cannot stall on bad input: the bytes
    // FF 41 give U+FFFD and then the letter A.
    i += step.length == 0 ? 1 : step.length;
    return step.length == 0 ? 0xfffd : step.code_point;
}

// The text of a document, built in a buffer that grows by doubling and is written through
// a pointer: runs of plain characters are copied whole, never a character at a time.
class Writer {
public:
    // A stretch of a long list that is written apart from the rest of the text: its
    // elements [begin, end) at `depth`, with the separators before them, to go at
    // offset `at` of the text that was cut.
    struct Run {
        const json::array_t* elements;
        std::size_t begin, end;
        int depth;
        std::size_t at;
    };

    // An indent of 0 selects the one-line form. An expected size of 16000 makes a buffer of 16000
    // + 1000 + 4096 = 21096 bytes; with 0 the first grow() makes it.
    explicit Writer(int indent, std::size_t expected_size = 0) : indent_(indent) {
        // A little room beyond the expected size, so that a text that grew a little does not
        // copy itself whole once more.
        if (expected_size > 0) buf_.resize(expected_size + expected_size / 16 + 4096);
    }

    // Must be the last call: the buffer is cut down to the bytes really written and moved away,
    // while len_ keeps its count.
    std::string take() {
        buf_.resize(len_);
        return std::move(buf_);
    }

    // From here on, a list of at least `min_elements` elements is not written but cut into
    // runs of about `run_elements`; the text gets the brackets around them.
    void cut_long_lists(std::vector<Run>* runs, std::size_t min_elements,
                        std::size_t run_elements) {
        runs_ = runs;
        min_cut_ = min_elements;
        run_elements_ = run_elements;
    }

    // From here on, the lists of `holes` are written as their brackets only.
    void leave_out(std::span<ListHole> holes) { holes_ = holes; }

    // The text of one run, as the list it belongs to would have it (in the indented form,
    // the only one that cuts lists).
    void run(const Run& r) {
        for (std::size_t i = r.begin; i < r.end; ++i) {
            if (i > 0) put(",", 1);
            newline(r.depth);
            value((*r.elements)[i], r.depth);
        }
    }

    void value(const json& v, int depth) {
        switch (v.type()) {
            case json::value_t::null:
            case json::value_t::binary:
            case json::value_t::discarded:
                put("null", 4);
                break;
            case json::value_t::boolean:
                if (v.get<bool>())
                    put("true", 4);
                else
                    put("false", 5);
                break;
            case json::value_t::number_integer:
                number(v.get<std::int64_t>());
                break;
            case json::value_t::number_unsigned:
                number(v.get<std::uint64_t>());
                break;
            case json::value_t::number_float: {
                const std::string text = format_real(v.get<double>());
                put(text.data(), text.size());
                break;
            }
            case json::value_t::string:
                string(v.get_ref<const std::string&>());
                break;
            case json::value_t::array: {
                const auto& elements = v.get_ref<const json::array_t&>();
                if (ListHole* hole = holes_.empty() ? nullptr : hole_for(v)) {
                    put("[", 1);
                    hole->at = len_;
                    hole->depth = depth + 1;
                    close(']', depth);
                    break;
                }
                if (elements.empty()) {
                    put("[]", 2);
                    break;
                }
                put("[", 1);
                if (runs_ != nullptr && elements.size() >= min_cut_) {
                    for (std::size_t b = 0; b < elements.size(); b += run_elements_)
                        runs_->push_back(Run{&elements, b,
                                             std::min(elements.size(), b + run_elements_),
                                             depth + 1, len_});
                    close(']', depth);
                    break;
                }
                bool first = true;
                for (const auto& e : elements) {
                    separator(first, depth + 1);
                    value(e, depth + 1);
                }
                close(']', depth);
                break;
            }
            case json::value_t::object: {
                const auto& members = v.get_ref<const json::object_t&>();
                if (members.empty()) {
                    put("{}", 2);
                    break;
                }
                put("{", 1);
                bool first = true;
                for (const auto& [key, member] : members) {
                    separator(first, depth + 1);
                    string(key);
                    put(": ", 2);
                    value(member, depth + 1);
                }
                close('}', depth);
                break;
            }
        }
    }

private:
    ListHole* hole_for(const json& list) {
        for (ListHole& h : holes_)
            if (h.list == &list) return &h;
        return nullptr;
    }

    // Returns where the next n bytes go, but leaves len_ to the caller. The pointer holds only
    // until the next call, which may move the buffer.
    [[gnu::always_inline]] char* room(std::size_t n) {
        if (buf_.size() - len_ < n) [[unlikely]]
            grow(n);
        return buf_.data() + len_;
    }

    [[gnu::noinline]] void grow(std::size_t n) {
        // Doubling keeps the total copying in proportion to the text; the second term covers a run
        // longer than that. With size 8192, len_ 8000 and n 20000 the new size is 32096, not
        // 16384.
        buf_.resize(std::max(buf_.size() * 2, len_ + n + 4096));
    }

    // `p` must not point into buf_, because room() may move the buffer before the copy.
    [[gnu::always_inline]] void put(const char* p, std::size_t n) {
        std::memcpy(room(n), p, n);
        len_ += n;
    }

    // A line break and the indentation of `depth`, or nothing in the one-line form.
    void newline(int depth) {
        if (indent_ == 0) return;
        // The break and its blanks are reserved together: indent 2 at depth 3 takes 1 + 6 = 7
        // bytes.
        const std::size_t blanks =
            static_cast<std::size_t>(indent_) * static_cast<std::size_t>(depth);
        char* p = room(blanks + 1);
        *p = '\n';
        std::memset(p + 1, ' ', blanks);
        len_ += blanks + 1;
    }

    // Goes before each element, so the first gets no comma and the last leaves none behind. In the
    // indented form the line break takes the place of the blank after the comma.
    void separator(bool& first, int depth) {
        if (!first) {
            if (indent_ > 0)
                put(",", 1);
            else
                put(", ", 2);
        }
        first = false;
        newline(depth);
    }

    void close(char bracket, int depth) {
        newline(depth);
        put(&bracket, 1);
    }

    template <typename Int>
    void number(Int n) {
        // The longest results, 18446744073709551615 and -9223372036854775808, take 20 characters,
        // so to_chars cannot run out of room and its error code needs no check.
        char* p = room(24);
        len_ += static_cast<std::size_t>(std::to_chars(p, p + 24, n).ptr - p);
    }

    void hex4(unsigned v) {
        static const char* hex = "0123456789abcdef";
        char* p = room(6);
        p[0] = '\\';
        p[1] = 'u';
        p[2] = hex[(v >> 12) & 0xf];
        p[3] = hex[(v >> 8) & 0xf];
        p[4] = hex[(v >> 4) & 0xf];
        p[5] = hex[v & 0xf];
        len_ += 6;
    }

    // Bytes from 0x7f up are not plain, which sends all non-ASCII text through hex4().
    static bool plain(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

    // Alternates between copying a run of plain characters and escaping the one character that
    // ended it.
    void string(const std::string& s) {
        put("\"", 1);
        const char* data = s.data();
        for (std::size_t i = 0; i < s.size();) {
            std::size_t run = i;
            while (run < s.size() && plain(static_cast<unsigned char>(data[run]))) ++run;
            if (run > i) {
                put(data + i, run - i);
                i = run;
                // Leaves before the switch, which would otherwise look at the position past the
                // last character.
                if (i == s.size()) break;
            }
            switch (data[i]) {
                case '"':
                    put("\\\"", 2);
                    ++i;
                    continue;
                case '\\':
                    put("\\\\", 2);
                    ++i;
                    continue;
                case '\n':
                    put("\\n", 2);
                    ++i;
                    continue;
                case '\r':
                    put("\\r", 2);
                    ++i;
                    continue;
                case '\t':
                    put("\\t", 2);
                    ++i;
                    continue;
                case '\b':
                    put("\\b", 2);
                    ++i;
                    continue;
                case '\f':
                    put("\\f", 2);
                    ++i;
                    continue;
                // Ends only the switch; the cases above use `continue` to go straight to the next
                // run.
                default:
                    break;
            }
            char32_t cp = next_code_point(s, i);
            if (cp >= 0x10000) {
                cp -= 0x10000;
                hex4(0xd800 + static_cast<unsigned>(cp >> 10));
                hex4(0xdc00 + static_cast<unsigned>(cp & 0x3ff));
            } else {
                hex4(static_cast<unsigned>(cp));
            }
        }
        put("\"", 1);
    }

    const int indent_;
    std::string buf_;
    std::size_t len_ = 0;
    std::vector<Run>* runs_ = nullptr;
    std::size_t min_cut_ = 0, run_elements_ = 1;
    std::span<ListHole> holes_;
};

// A document whose long lists hold this many elements in all has its text written by
// several threads: a rules file of a few hundred channels and more. Below it one thread
// is quicker than starting others.
constexpr std::size_t PARALLEL_ELEMENTS = 4096;
constexpr std::size_t LONG_LIST = 256;  // a list this long is cut into runs
constexpr std::size_t RUN_ELEMENTS = 512;
constexpr unsigned MAX_WRITERS = 8;

// The text of the runs, each in a buffer of its own, shared out among `writers` threads.
std::vector<std::string> write_runs(const std::vector<Writer::Run>& runs, int indent,
                                    std::size_t expected_per_element, unsigned writers) {
    std::vector<std::string> texts(runs.size());
    std::vector<std::exception_ptr> failures(runs.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < runs.size(); i = next++) {
            try {
                Writer w(indent, expected_per_element * (runs[i].end - runs[i].begin));
                w.run(runs[i]);
                texts[i] = w.take();
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    std::vector<std::thread> threads;
    try {
        for (unsigned t = 1; t < writers; ++t) threads.emplace_back(work);
    } catch (...) {
        // No more threads (or no room for one more): the ones there are, this one at
        // least, do it all; none is left unjoined.
    }
    work();
    for (auto& t : threads) t.join();
    for (const auto& f : failures)
        if (f) std::rethrow_exception(f);
    return texts;
}

}  // namespace

// Takes the digits and the exponent from to_chars and places the point itself. Negative zero keeps
// its sign and comes out as -0.0.
std::string format_real(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
    // Shortest round-trip digits, then laid out as fixed notation for exponents -4..15 and
    // as scientific notation with a signed two-digit exponent otherwise.
    char buf[64];
    // 64 bytes are ample: the longest shortest-form double, such as -2.2250738585072014e-308, has
    // 24 characters.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    // The scientific form always has an exponent with a sign, so the "e" is found and stoi reads
    // "+05" as 5.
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
            // For 0.00012 the digits are "12" and the exponent is -4, so three zeros go between
            // the point and the digits.
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else {
            size_t int_len = static_cast<size_t>(exp) + 1;
            // Too few digits to reach the point: 1500 has digits "15" and int_len 4, so it is
            // padded to 1500 and gets ".0". With 123.45, int_len 3 splits "12345" after the 3.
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
        // Pads to two digits, as in 1.5e-07 and 1e+16; a three-digit exponent is written as it is.
        if (a < 10) out += '0';
        out += std::to_string(a);
    }
    return out;
}

// The result holds no line break, since those inside strings are escaped, so it fits on one line
// of a file or stream.
std::string dump_line(const json& value) {
    Writer w(0);
    w.value(value, 0);
    return w.take();
}

std::vector<std::string> dump_indented_pieces(const json& value, int indent,
                                              std::size_t expected_size) {
    indent = indent < 1 ? 1 : indent;
    // The text around the long lists first, with the places their runs go.
    std::vector<Writer::Run> runs;
    Writer outline(indent);
    outline.cut_long_lists(&runs, LONG_LIST, RUN_ELEMENTS);
    outline.value(value, 0);
    std::string around = outline.take();
    std::vector<std::string> pieces;
    if (runs.empty()) {
        pieces.push_back(std::move(around));
        return pieces;
    }
    std::size_t elements = 0;
    for (const auto& r : runs) elements += r.end - r.begin;

    const unsigned writers = elements < PARALLEL_ELEMENTS
                                 ? 1
                                 : std::clamp(std::thread::hardware_concurrency(), 1u, MAX_WRITERS);
    const std::size_t per_element =
        expected_size > around.size() ? (expected_size - around.size()) / elements + 1 : 0;
    std::vector<std::string> texts = write_runs(runs, indent, per_element, writers);

    // The outline's stretches and the runs, in the order of the text.
    pieces.reserve(2 * runs.size() + 1);
    std::size_t from = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        if (runs[i].at > from) pieces.emplace_back(around, from, runs[i].at - from);
        from = runs[i].at;
        pieces.push_back(std::move(texts[i]));
    }
    pieces.emplace_back(around, from, std::string::npos);
    return pieces;
}

std::string dump_indented_at(const json& value, int depth, int indent) {
    Writer w(indent < 1 ? 1 : indent);
    w.value(value, depth);
    return w.take();
}

std::string dump_indented_outline(const json& value, std::span<ListHole> holes, int indent) {
    Writer w(indent < 1 ? 1 : indent);
    w.leave_out(holes);
    w.value(value, 0);
    return w.take();
}

std::string dump_indented(const json& value, int indent, std::size_t expected_size) {
    std::vector<std::string> pieces = dump_indented_pieces(value, indent, expected_size);
    if (pieces.size() == 1) return std::move(pieces.front());
    std::size_t total = 0;
    for (const auto& p : pieces) total += p.size();
    std::string out;
    out.reserve(total);
    for (const auto& p : pieces) out += p;
    return out;
}

namespace {

std::string fmt_source(std::string_view source, std::string_view what) {
    std::string out(source);
    out += ": ";
    out += what;
    return out;
}

// What an error of nlohmann's reader says, without its "[json.exception...] parse error at
// line 1, column 2: " head (the byte goes into the error made from it) and without the
// "; last read: '...'" that quotes the peer's text, which may be long and hold a secret
// cut short.
std::string_view detail_of(const nlohmann::detail::exception& e) {
    std::string_view what = e.what();
    if (auto head = what.find("] "); head != std::string_view::npos) what.remove_prefix(head + 2);
    if (what.rfind("parse error", 0) == 0) {
        if (auto colon = what.find(": "); colon != std::string_view::npos)
            what.remove_prefix(colon + 2);
    }
    if (auto quoted = what.find("; last read: "); quoted != std::string_view::npos)
        what = what.substr(0, quoted);
    return what;
}

// Throws the same exception type as nlohmann's reader, so callers need one handler for both. Byte
// positions count from 1; 0 is passed where no position is known.
[[noreturn]] void refuse(std::string_view source, std::size_t byte, std::string_view what) {
    throw json::parse_error::create(101, byte, fmt_source(source, what), nullptr);
}

// What the two readers of events below share: the types nlohmann's reader asks of them,
// and the errors they raise, which name the text's source and quote none of it.
class EventReader {
public:
    using number_integer_t = json::number_integer_t;
    using number_unsigned_t = json::number_unsigned_t;
    using number_float_t = json::number_float_t;
    using string_t = json::string_t;
    using binary_t = json::binary_t;

    explicit EventReader(std::string_view source) : source_(source) {}

    bool binary(binary_t&) { return false; }  // never in JSON text
    bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) {
        if (dynamic_cast<const json::out_of_range*>(&e) != nullptr)
            throw json::out_of_range::create(e.id, fmt_source(source_, detail_of(e)), nullptr);
        refuse(source_, byte, detail_of(e));
    }

protected:
    // A container opens `open` levels deep: refused past the deepest nesting allowed,
    // before anything recursive meets it.
    void check_depth(std::size_t open) const {
        if (open >= static_cast<std::size_t>(MAX_JSON_DEPTH))
            refuse(source_, 0, "nested deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
    }

    std::string_view source_;
};

// Builds the document from the reader's events, one level at a time on a stack of its
// own, so that no depth of the text reaches the call stack. Members go into an object in
// their first place; a repeated name takes its last value. Names are looked up through a
// hash index once an object has more than a few members.
class Builder : public EventReader {
public:
    explicit Builder(std::string_view source) : EventReader(source) {}
    // The elements of the root object's list `member` go to `element` as they are read,
    // not into the document.
    Builder(std::string_view source, std::string_view member,
            const std::function<void(json&&)>& element)
        : EventReader(source), member_(member), element_(&element) {}

    json take() { return std::move(root_); }

    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(number_integer_t v) { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(json(v)); }
    bool string(string_t& v) { return put(json(std::move(v))); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (stack_.size() == 1) member_next_ = element_ && name == member_;
        Level& top = stack_.back();
        auto& members = top.members;
        if (!top.index && members.size() >= INDEXED_FROM) {
            top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            top.index->reserve(members.size() * 2);
            for (std::size_t i = 0; i < members.size(); ++i)
                top.index->emplace(members[i].first, i);
        }
        if (top.index) {
            auto [it, added] = top.index->try_emplace(name, members.size());
            top.slot = it->second;
            if (added) members.emplace_back(std::move(name), json());
            return true;
        }
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (members[i].first == name) {
                top.slot = i;
                return true;
            }
        }
        top.slot = members.size();
        members.emplace_back(std::move(name), json());
        return true;
    }

private:
    static constexpr std::size_t INDEXED_FROM = 16;

    // An array or object still open.
    struct Level {
        bool is_object;
        json array;                                         // an array's elements
        std::vector<std::pair<std::string, json>> members;  // an object's, in order
        std::size_t slot = 0;                               // where the next value goes
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
        bool handed_out = false;  // its elements go to `element_`
    };

    bool open(bool is_object) {
        check_depth(stack_.size());
        Level level{is_object, is_object ? json() : json(json::value_t::array), {}, 0, nullptr};
        level.handed_out = !is_object && stack_.size() == 1 && member_next_;
        stack_.push_back(std::move(level));
        return true;
    }

    bool close() {
        // The level leaves the stack before put() runs, so that put() sees the parent on top.
        Level level = std::move(stack_.back());
        stack_.pop_back();
        if (!level.is_object) return put(std::move(level.array));
        json obj(json::value_t::object);
        // Fills the underlying vector directly: the object's own emplace would search all earlier
        // names for each member, and key() has already made them unique.
        auto& members = static_cast<json::object_t::Container&>(obj.get_ref<json::object_t&>());
        members.reserve(level.members.size());
        for (auto& [name, value] : level.members)
            members.emplace_back(std::move(name), std::move(value));
        return put(std::move(obj));
    }

    bool put(json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return true;
        }
        Level& top = stack_.back();
        if (top.handed_out) {
            (*element_)(std::move(value));
            return true;
        }
        if (top.is_object)
            top.members[top.slot].second = std::move(value);
        else
            top.array.get_ref<json::array_t&>().push_back(std::move(value));
        return true;
    }

    std::string_view member_;
    const std::function<void(json&&)>* element_ = nullptr;
    bool member_next_ = false;  // the root's next value is that of `member_`
    std::vector<Level> stack_;
    json root_;
};

// Reads the events of a document without building it, checking what Builder checks, and
// finds the root object's members named `member`.
class ListFinder : public EventReader {
public:
    ListFinder(std::string_view source, std::string_view member)
        : EventReader(source), member_(member) {}

    bool null() { return value(); }
    bool boolean(bool) { return value(); }
    bool number_integer(number_integer_t) { return value(); }
    bool number_unsigned(number_unsigned_t) { return value(); }
    bool number_float(number_float_t, const string_t&) { return value(); }
    bool string(string_t&) { return value(); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& name) {
        if (depth_ == 1 && name == member_) {
            ++found_.members;
            found_.elements = 0;
            found_.is_list = false;
            next_ = true;
        }
        return true;
    }

    struct Found {
        bool root_object = false;
        std::size_t members = 0;  // of the name
        bool is_list = false;     // the last of them
        std::size_t elements = 0;
    };
    const Found& found() const { return found_; }

private:
    // A value at the current depth begins.
    void begin() {
        if (depth_ == 2 && in_list_) ++found_.elements;
        if (depth_ == 1) next_ = false;
    }
    bool value() {
        begin();
        return true;
    }
    bool open(bool is_object) {
        check_depth(depth_);
        if (depth_ == 0) found_.root_object = is_object;
        const bool list = depth_ == 1 && next_ && !is_object;
        begin();
        if (list) {
            found_.is_list = true;
            in_list_ = true;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        if (depth_ == 1) in_list_ = false;
        return true;
    }

    std::string_view member_;
    std::size_t depth_ = 0;
    bool next_ = false, in_list_ = false;
    Found found_;
};

}  // namespace

namespace {

// Hands the events of `text` to `reader`. A NUL byte is never part of JSON text, and
// nlohmann's reader takes it for the end of the text: what followed would be dropped unread.
template <class Reader>
void read_events(std::string_view text, std::string_view source, Reader& reader) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        refuse(source, nul + 1, "a NUL byte in the text");
    if (!json::sax_parse(text.data(), text.data() + text.size(), &reader))
        refuse(source, 0, "not a JSON document");
}

}  // namespace

std::optional<std::size_t> list_member_length(std::string_view text, std::string_view source,
                                              std::string_view member) {
    ListFinder finder(source, member);
    read_events(text, source, finder);
    const auto& f = finder.found();
    if (!f.root_object || f.members != 1 || !f.is_list) return std::nullopt;
    return f.elements;
}

void each_list_element(std::string_view text, std::string_view source, std::string_view member,
                       const std::function<void(json&&)>& element) {
    Builder builder(source, member, element);
    read_events(text, source, builder);
}

json parse_json(std::string_view text, std::string_view source) {
    Builder builder(source);
    read_events(text, source, builder);
    return builder.take();
}

// Zero, null, false and empty strings, arrays and objects are false. The content of a string does
// not matter, so "0" and "false" are true, and so is a NaN.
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

// Takes an optional sign and decimal digits, nothing else: "+7" and "007" give 7, while " 7",
// "7.0" and "-" give nothing.
std::optional<long long> parse_whole(std::string_view text) {
    if (text.empty()) return std::nullopt;
    size_t i = 0;
    bool neg = false;
    if (text[0] == '+' || text[0] == '-') {
        neg = text[0] == '-';
        i = 1;
    }
    if (i == text.size()) return std::nullopt;
    // from_chars stops at the first character that is no digit and would read "12x" as 12, so all
    // are checked beforehand.
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return std::nullopt;
    std::string_view digits = text.substr(i);
    unsigned long long mag = 0;
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
    if (res.ec != std::errc()) return std::nullopt;
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    if (!neg && mag > max) return std::nullopt;
    // The negative range reaches one further, to 9223372036854775808. That magnitude has no
    // positive long long to negate, so the minimum is returned directly.
    if (neg && mag > max + 1) return std::nullopt;
    if (neg)
        return mag == max + 1 ? std::numeric_limits<long long>::min()
                              : -static_cast<long long>(mag);
    return static_cast<long long>(mag);
}

// Reals are refused even when whole, such as 3.0, and so are booleans.
std::optional<long long> whole_of(const json& v) {
    // is_number_integer() is also true for unsigned values, hence the second test. The reader
    // delivers 5 as unsigned and -5 as signed.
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
