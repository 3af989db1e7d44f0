// Reading a rules file laid out as the document's own text: the channel lists' entries are
// checked to be exactly the text the JSON writer gives them and held where they are, and
// only the outline around them is parsed. Anything else in an entry (another layout, an
// escape or a number written another way, a repeated member name) leaves the file to the
// full reader.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "rules_document.hpp"
#include "rules_values.hpp"

namespace vanta::kel::vex {

namespace {

constexpr int INDENT = 4;
// Entries nest a few levels; one that nests deeper than this is left to the full reader.
constexpr int MAX_ENTRY_DEPTH = 64;

// What a scanned entry holds of its members, as their text in the file.
struct ScannedEntry {
    std::string_view text;  // from the comma before it, or the line break for the first
    bool object = false;
    std::string_view owner, id, url, ip, port;
};

struct ScannedList {
    bool found = false;
    std::size_t open = 0, close = 0;  // after its "[" and at its "]"
    std::vector<ScannedEntry> entries;
};

// The member names of one object, to find a repeated one: compared one by one while
// they are few, looked up in a table beyond that.
class Names {
public:
    // False when `name` was there already.
    bool add(std::string_view name) {
        if (count_ < FEW) {
            for (std::size_t i = 0; i < count_; ++i)
                if (few_[i] == name) return false;
            few_[count_++] = name;
            return true;
        }
        if (table_.empty()) table_.insert(few_.begin(), few_.end());
        return table_.insert(name).second;
    }

private:
    static constexpr std::size_t FEW = 16;
    std::array<std::string_view, FEW> few_;
    std::size_t count_ = 0;
    std::unordered_set<std::string_view> table_;
};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

class LayoutScan {
public:
    LayoutScan(std::string_view text, std::array<ScannedList, RulesDocument::LIST_COUNT>& lists,
               const std::array<RulesDocument::Place, RulesDocument::LIST_COUNT>& places)
        : b_(text.data()),
          p_(text.data()),
          e_(text.data() + text.size()),
          lists_(lists),
          places_(places) {}

    bool document() {
        if (e_ - p_ >= 3 && std::memcmp(p_, "\xef\xbb\xbf", 3) == 0) p_ += 3;
        blanks();
        if (!outline(0, Where{ROOT, nullptr, 0})) return false;
        blanks();
        return p_ == e_;
    }

private:
    enum Kind { OTHER, ROOT, SYNC, SECTION, LIST };
    struct Where {
        Kind kind;
        const char* section;
        std::size_t list;
    };

    void blanks() {
        while (p_ != e_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    }

    bool take(char c) {
        if (p_ == e_ || *p_ != c) return false;
        ++p_;
        return true;
    }

    // A line break and the indentation of `depth`.
    bool line(int depth) {
        static const std::string blanks(static_cast<std::size_t>(INDENT * MAX_ENTRY_DEPTH + 8),
                                        ' ');
        const auto n = static_cast<std::size_t>(INDENT * depth);
        if (static_cast<std::size_t>(e_ - p_) < n + 1 || *p_ != '\n' ||
            std::memcmp(p_ + 1, blanks.data(), n) != 0)
            return false;
        p_ += n + 1;
        return true;
    }

    // Where the member `name` of an object at `where` is.
    Where below(const Where& where, std::string_view name) const {
        for (std::size_t n = 0; n < places_.size(); ++n) {
            const auto& pl = places_[n];
            if (where.kind == SYNC && pl.section == nullptr && name == pl.list)
                return Where{LIST, nullptr, n};
            if (where.kind == SYNC && pl.section != nullptr && name == pl.section)
                return Where{SECTION, pl.section, 0};
            if (where.kind == SECTION && pl.section != nullptr &&
                std::strcmp(pl.section, where.section) == 0 && name == pl.list)
                return Where{LIST, nullptr, n};
        }
        if (where.kind == ROOT && name == "SyncResponse") return Where{SYNC, nullptr, 0};
        return Where{OTHER, nullptr, 0};
    }

    // A value of the outline, in any layout: the full reader checks it afterwards.
    bool outline(int depth, const Where& where) {
        if (depth > MAX_JSON_DEPTH || p_ == e_) return false;
        if (where.kind == LIST) return *p_ == '[' && list(where.list);
        if (where.kind == OTHER) return skip(depth);
        // The objects on the way to the lists: their member names are plain and not repeated,
        // so that the reader's document has the lists where they were found.
        if (!take('{')) return false;
        Names names;
        blanks();
        if (take('}')) return true;
        for (;;) {
            blanks();
            const char* name_at = p_;
            if (!plain_string()) return false;
            const std::string_view name(name_at + 1, static_cast<std::size_t>(p_ - name_at - 2));
            if (!names.add(name)) return false;
            blanks();
            if (!take(':')) return false;
            blanks();
            if (!outline(depth + 1, below(where, name))) return false;
            blanks();
            if (take(',')) continue;
            return take('}');
        }
    }

    // A string without escapes.
    bool plain_string() {
        if (!take('"')) return false;
        while (p_ != e_ && *p_ != '"') {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '\\' || c < 0x20) return false;
            ++p_;
        }
        return take('"');
    }

    // Any value, read only as far as to find its end.
    bool skip(int depth) {
        if (depth > MAX_JSON_DEPTH || p_ == e_) return false;
        const char c = *p_;
        if (c == '"') {
            ++p_;
            while (p_ != e_ && *p_ != '"') p_ += *p_ == '\\' && e_ - p_ > 1 ? 2 : 1;
            return take('"');
        }
        if (c == '{' || c == '[') {
            const char close = c == '{' ? '}' : ']';
            ++p_;
            blanks();
            if (take(close)) return true;
            for (;;) {
                blanks();
                if (!skip(depth + 1)) return false;
                blanks();
                if (c == '{') {
                    if (!take(':')) return false;
                    blanks();
                    if (!skip(depth + 1)) return false;
                    blanks();
                }
                if (take(',')) continue;
                return take(close);
            }
        }
        const char* from = p_;
        while (p_ != e_ && std::strchr(",]}: \n\r\t", *p_) == nullptr) ++p_;
        return p_ != from;
    }

    // A channel list, laid out as the writer lays it out.
    bool list(std::size_t n) {
        ScannedList& l = lists_[n];
        if (l.found) return false;  // a repeated list: left to the reader
        l.found = true;
        const int depth = places_[n].depth;
        ++p_;  // [
        l.open = static_cast<std::size_t>(p_ - b_);
        if (p_ != e_ && *p_ != ']') {
            const char* from = p_;  // the first entry's text starts at its line break
            for (;;) {
                ScannedEntry entry;
                if (!line(depth) || !canonical(depth, &entry, places_[n].owner)) return false;
                entry.text = std::string_view(from, static_cast<std::size_t>(p_ - from));
                l.entries.push_back(entry);
                if (p_ == e_ || *p_ != ',') break;
                from = p_++;  // the next one's at its comma
            }
            if (!line(depth - 1)) return false;
        }
        l.close = static_cast<std::size_t>(p_ - b_);
        return take(']');
    }

    // A value at `depth` exactly as the writer gives it; for an entry (`top`), where its
    // members of interest are.
    bool canonical(int depth, ScannedEntry* top, const char* owner) {
        if (depth > MAX_ENTRY_DEPTH || p_ == e_) return false;
        switch (*p_) {
            case '{': {
                ++p_;
                if (top) top->object = true;
                if (take('}')) return true;
                Names names;
                for (;;) {
                    if (!line(depth + 1)) return false;
                    const char* name_at = p_;
                    if (!canonical_string()) return false;
                    const std::string_view name(name_at, static_cast<std::size_t>(p_ - name_at));
                    if (!names.add(name)) return false;
                    if (!take(':') || !take(' ')) return false;
                    const char* value_at = p_;
                    if (!canonical(depth + 1, nullptr, nullptr)) return false;
                    if (top) {
                        const std::string_view value(value_at,
                                                     static_cast<std::size_t>(p_ - value_at));
                        const std::string_view bare = name.substr(1, name.size() - 2);
                        if (bare == owner) top->owner = value;
                        if (bare == "id") top->id = value;
                        if (bare == "url") top->url = value;
                        if (bare == "ip") top->ip = value;
                        if (bare == "port") top->port = value;
                    }
                    if (take(',')) continue;
                    return line(depth) && take('}');
                }
            }
            case '[': {
                ++p_;
                if (take(']')) return true;
                for (;;) {
                    if (!line(depth + 1) || !canonical(depth + 1, nullptr, nullptr)) return false;
                    if (take(',')) continue;
                    return line(depth) && take(']');
                }
            }
            case '"':
                return canonical_string();
            case 't':
                return word("true");
            case 'f':
                return word("false");
            case 'n':
                return word("null");
            default:
                return canonical_number();
        }
    }

    bool word(std::string_view w) {
        if (static_cast<std::size_t>(e_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
            return false;
        p_ += w.size();
        return true;
    }

    // Four lowercase hex digits after "\u".
    bool escape_code(unsigned& cp) {
        if (e_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
        cp = 0;
        for (int i = 2; i < 6; ++i) {
            if (!is_hex(p_[i])) return false;
            cp = cp * 16 + static_cast<unsigned>(rules::hex_value(p_[i]));
        }
        p_ += 6;
        return true;
    }

    // A string as the writer writes it: printable ASCII as it is, the short escapes for
    // the characters that have one, \u (lowercase, a pair beyond the first plane) for the
    // others.
    bool canonical_string() {
        if (!take('"')) return false;
        for (;;) {
            if (p_ == e_) return false;
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c >= 0x20 && c < 0x7f && c != '\\') {
                ++p_;
                // The rest of a run of printable characters, eight at a time.
                while (e_ - p_ >= 8) {
                    std::uint64_t w;
                    std::memcpy(&w, p_, sizeof w);
                    constexpr std::uint64_t ones = 0x0101010101010101ULL, highs = ones * 0x80;
                    auto has_below = [&](std::uint64_t x, unsigned n) {
                        return (x - ones * n) & ~x & highs;
                    };
                    auto has_byte = [&](std::uint64_t x, unsigned b) {
                        return has_below(x ^ (ones * b), 1);
                    };
                    // A byte below 0x20, at or above 0x7f, a quote or a backslash ends it.
                    if (has_below(w, 0x20) | ((w + ones * 1) & highs) | (w & highs) |
                        has_byte(w, '"') | has_byte(w, '\\'))
                        break;
                    p_ += 8;
                }
                continue;
            }
            if (c != '\\' || e_ - p_ < 2) return false;
            const char e = p_[1];
            if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
                p_ += 2;
                continue;
            }
            unsigned cp = 0;
            if (!escape_code(cp)) return false;
            if (cp >= 0xdc00 && cp <= 0xdfff) return false;
            if (cp >= 0xd800 && cp <= 0xdbff) {
                unsigned low = 0;
                if (!escape_code(low) || low < 0xdc00 || low > 0xdfff) return false;
                continue;
            }
            const bool shown_plain = cp >= 0x20 && cp < 0x7f;  // written as itself
            const bool short_escape = cp == 8 || cp == 9 || cp == 10 || cp == 12 || cp == 13;
            if (shown_plain || short_escape) return false;
        }
    }

    // A number as the writer writes it: an integer as its digits, a real number as its
    // shortest round-trip text.
    bool canonical_number() {
        const char* from = p_;
        while (p_ != e_ && std::strchr("-+.eE0123456789", *p_) != nullptr) ++p_;
        const std::string_view text(from, static_cast<std::size_t>(p_ - from));
        if (text.empty()) return false;
        if (text.find_first_of(".eE") != std::string_view::npos) {
            if (text.front() == '-' ? text.size() > 2 && text[1] == '0' && text[2] != '.'
                                    : text.size() > 1 && text[0] == '0' && text[1] != '.')
                return false;
            double d = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), d);
            return r.ec == std::errc() && r.ptr == text.data() + text.size() &&
                   format_real(d) == text;
        }
        const bool negative = text.front() == '-';
        const std::string_view digits = negative ? text.substr(1) : text;
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0') || text == "-0") return false;
        for (char c : digits)
            if (c < '0' || c > '9') return false;
        if (negative) {
            std::int64_t v = 0;
            auto r = std::from_chars(text.data(), text.data() + text.size(), v);
            return r.ec == std::errc() && r.ptr == text.data() + text.size();
        }
        std::uint64_t v = 0;
        auto r = std::from_chars(text.data(), text.data() + text.size(), v);
        return r.ec == std::errc() && r.ptr == text.data() + text.size();
    }

    const char* b_;
    const char* p_;
    const char* e_;
    std::array<ScannedList, RulesDocument::LIST_COUNT>& lists_;
    const std::array<RulesDocument::Place, RulesDocument::LIST_COUNT>& places_;
};

// The text of a member's value when it is a string; none otherwise.
std::optional<std::string> text_of(std::string_view value) {
    if (value.empty() || value.front() != '"') return std::nullopt;
    if (value.find('\\') == std::string_view::npos)
        return std::string(value.substr(1, value.size() - 2));
    return rules::parse_rules_text(value).get<std::string>();
}

}  // namespace

bool RulesDocument::read_in_layout(std::string& text) {
    // The entries' texts stay where they are read.
    auto file = std::make_shared<std::string>(std::move(text));
    auto give_back = [&] {
        text = std::move(*file);
        return false;
    };
    const std::string& whole = *file;
    std::array<ScannedList, LIST_COUNT> scanned;
    {
        LayoutScan scan(whole, scanned, PLACES);
        if (!scan.document()) return give_back();
    }
    for (const auto& l : scanned)
        if (!l.found) return give_back();
    // The outline: the text without the lists' entries.
    std::vector<std::size_t> order;
    for (std::size_t n = 0; n < LIST_COUNT; ++n) order.push_back(n);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return scanned[a].open < scanned[b].open; });
    std::string outline;
    std::size_t from = 0;
    for (std::size_t n : order) {
        outline.append(whole, from, scanned[n].open - from);
        from = scanned[n].close;
    }
    outline.append(whole, from, std::string::npos);
    json document;
    try {
        document = rules::parse_rules_text(outline);
    } catch (const std::exception&) {
        return give_back();  // the full reader says where
    }
    if (!document.is_object() || !document.contains("SyncResponse")) return give_back();

    replace(std::move(document));
    if (!held_) return give_back();
    for (std::size_t n = 0; n < LIST_COUNT; ++n) {
        const List list = static_cast<List>(n);
        for (const ScannedEntry& e : scanned[n].entries) {
            std::uint32_t owner = MISSING;
            if (e.object && !e.owner.empty()) {
                auto name = text_of(e.owner);
                owner = name ? owner_number(json(std::move(*name))) : 0;
            }
            const std::size_t number = place(list, e.text, owner);
            live_bytes_ += e.text.size();
            if (!indexed(list)) continue;
            std::optional<json> id;
            if (!e.id.empty()) {
                auto t = text_of(e.id);
                id = t ? json(std::move(*t)) : rules::parse_rules_text(e.id);
            }
            auto url = text_of(e.url), ip = text_of(e.ip), port = text_of(e.port);
            index_members(list, id ? &*id : nullptr, url ? &*url : nullptr, ip ? &*ip : nullptr,
                          port ? &*port : nullptr, number);
        }
    }
    holders_.assign(1, file);
    held_bytes_ = file->size();
    last_ = RulesText{{std::string_view(*file)}, {file}};
    unchanged_ = true;
    return true;
}

}  // namespace vanta::kel::vex
