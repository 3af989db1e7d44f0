// Reading a rules file laid out as the document's own text: the channel lists' entries are
// checked to be exactly the text the JSON writer gives them and held where they are, and
// only the outline around them is parsed. Anything else in an entry (another layout, an
// escape or a number written another way, a repeated member name) leaves the file to the
// full reader.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "rules_document.hpp"
#include "rules_values.hpp"

namespace vanta::kel::vex {

namespace {

constexpr int INDENT = 4;
// Entries nest a few levels; one that nests deeper than this is left to the full reader.
constexpr int MAX_ENTRY_DEPTH = 64;

// Lists are checked in pieces of about this size, several at once.
constexpr std::size_t PIECE_BYTES = 1 << 20;
constexpr unsigned MAX_SCANNERS = 8;

// The members of an entry that it is found by, as their values' text in the file.
struct Members {
    bool object = false;
    std::string_view owner, id, url, ip, port;
};

// An entry as the scan found it.
struct ScannedEntry {
    std::string_view text;  // from the comma before it, or the line break for the first
    bool object = false;
    std::string_view owner;  // the text of its owner's value
    RulesDocument::Keys keys;
};

struct ScannedList {
    bool found = false;
    std::size_t open = 0, close = 0;  // after its "[" and at its "]"
    std::size_t end = 0;              // after its last entry
};

// A run of entries of one list, from the comma before its first (the line break for the
// first of the list) to the end of its last.
struct Piece {
    std::size_t list;
    std::size_t from, to;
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

// The text of a member's value when it is a string, as it stands in `value` where it has no
// escapes (the usual case) or in `decoded`; none otherwise.
std::optional<std::string_view> text_of(std::string_view value, std::string& decoded) {
    if (value.empty() || value.front() != '"') return std::nullopt;
    if (value.find('\\') == std::string_view::npos) return value.substr(1, value.size() - 2);
    decoded = rules::parse_rules_text(value).get<std::string>();
    return decoded;
}

// The hash of an id written as `text`, exactly as the writer writes it.
std::optional<std::uint64_t> id_hash_of(std::string_view text) {
    std::string decoded;
    if (auto t = text_of(text, decoded)) return id_text_hash(*t);
    // An integer, the usual number, without parsing it as JSON; the reader reads one beyond
    // the signed range as unsigned, and one below zero as signed.
    const char* end = text.data() + text.size();
    if (text.find_first_of(".eE") == std::string_view::npos && !text.empty() &&
        (text.front() == '-' || (text.front() >= '0' && text.front() <= '9'))) {
        if (text.front() == '-') {
            std::int64_t v = 0;
            auto r = std::from_chars(text.data(), end, v);
            if (r.ec == std::errc() && r.ptr == end) return id_number_hash(static_cast<double>(v));
        } else {
            std::uint64_t v = 0;
            auto r = std::from_chars(text.data(), end, v);
            if (r.ec == std::errc() && r.ptr == end) {
                if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
                return id_number_hash(static_cast<double>(v));
            }
        }
    }
    return RulesDocument::id_hash(rules::parse_rules_text(text));
}

class LayoutScan {
public:
    // Splits the entries of every list found into pieces of about PIECE_BYTES, each starting
    // at the comma before an entry (in the writer's layout, a comma followed by a line at
    // the entries' own indentation).
    std::vector<Piece> pieces() const {
        std::vector<Piece> out;
        const std::string_view text(b_, static_cast<std::size_t>(e_ - b_));
        for (std::size_t n = 0; n < lists_.size(); ++n) {
            const ScannedList& l = lists_[n];
            if (l.end == l.open) continue;
            const std::string next =
                ",\n" + std::string(static_cast<std::size_t>(INDENT * places_[n].depth), ' ');
            std::size_t from = l.open;
            while (from < l.end) {
                std::size_t to = l.end;
                if (l.end - from > PIECE_BYTES) {
                    std::size_t at = from + PIECE_BYTES;
                    while ((at = text.find(next, at)) < l.end && text[at + next.size()] == ' ')
                        at += next.size();
                    to = std::min(at, l.end);
                }
                out.push_back(Piece{n, from, to, {}});
                from = to;
            }
        }
        return out;
    }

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

    // A channel list, laid out as the writer lays it out: its end is the first line at the
    // list's own indentation, since every line of its entries is indented further. Its
    // entries are checked afterwards, in pieces (`entries`); should the line found not be
    // the list's end, they fail there.
    bool list(std::size_t n) {
        ScannedList& l = lists_[n];
        if (l.found) return false;  // a repeated list: left to the reader
        l.found = true;
        const int depth = places_[n].depth;
        ++p_;  // [
        l.open = l.end = static_cast<std::size_t>(p_ - b_);
        if (p_ != e_ && *p_ != ']') {
            // Found by its "]", far rarer than line breaks, and the line break and
            // indentation before it.
            const auto indent = static_cast<std::size_t>(INDENT * (depth - 1));
            for (const char* q = p_;; ++q) {
                q = static_cast<const char*>(std::memchr(q, ']', static_cast<std::size_t>(e_ - q)));
                if (q == nullptr) return false;
                const char* at = q - indent - 1;
                if (q - p_ < static_cast<std::ptrdiff_t>(indent + 1) || *at != '\n') continue;
                p_ = at;
                if (line(depth - 1)) break;
                p_ = b_ + l.open;
            }
            l.end = static_cast<std::size_t>(p_ - b_) - indent - 1;
        }
        l.close = static_cast<std::size_t>(p_ - b_);
        return take(']');
    }

public:
    // The entries of `piece`, each exactly as the writer gives it, filling it to its end.
    bool entries(Piece& piece) {
        const int depth = places_[piece.list].depth;
        p_ = b_ + piece.from;
        e_ = b_ + piece.to;
        const bool first = piece.from == lists_[piece.list].open;
        for (bool start = first;; start = false) {
            const char* from = p_;
            if (!start && !take(',')) return false;
            Members members;
            if (!line(depth) || !canonical(depth, &members, places_[piece.list].owner))
                return false;
            ScannedEntry entry;
            entry.text = std::string_view(from, static_cast<std::size_t>(p_ - from));
            entry.object = members.object;
            entry.owner = members.owner;
            if (members.object) entry.keys = keys_of(piece.list, members);
            piece.entries.push_back(entry);
            if (p_ == e_) return true;
        }
    }

private:
    // The hashes of the entry whose members are `e`, as the document's `keys_of` gives them.
    static RulesDocument::Keys keys_of(std::size_t list, const Members& e) {
        const auto l = static_cast<RulesDocument::List>(list);
        if (!RulesDocument::indexed(l)) return {};  // nothing of its members is read
        const bool has_id = !e.id.empty();
        std::string url_text, ip_text, port_text;
        return RulesDocument::keys_from(l, has_id, has_id ? id_hash_of(e.id) : std::nullopt,
                                        text_of(e.url, url_text), text_of(e.ip, ip_text),
                                        text_of(e.port, port_text));
    }

    // A value at `depth` exactly as the writer gives it; for an entry (`top`), where its
    // members of interest are.
    bool canonical(int depth, Members* top, const char* owner) {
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

// The entries of every piece, several pieces at once where there are many, handed to
// `take(piece)` on this thread in order as soon as each is checked; false, and no more
// handed out, when one is not as the writer gives it.
template <class Take>
bool scan_entries(std::string_view text, std::array<ScannedList, RulesDocument::LIST_COUNT>& lists,
                  std::vector<Piece>& pieces, Take&& take) {
    enum : int { WAITING, SCANNED, REFUSED };
    const std::size_t count = pieces.size();
    std::vector<std::atomic<int>> states(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    // Scans the next piece no one has taken yet; false when none is left.
    auto scan_one = [&] {
        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
        if (i >= count) return false;
        bool ok = false;
        try {
            LayoutScan scan(text, lists, RulesDocument::PLACES);
            ok = scan.entries(pieces[i]);
        } catch (const std::exception&) {
            // an id that does not read: the full reader says what it is
        }
        states[i].store(ok ? SCANNED : REFUSED, std::memory_order_release);
        states[i].notify_all();
        if (!ok) stop.store(true, std::memory_order_relaxed);
        return true;
    };
    auto work = [&] {
        while (!stop.load(std::memory_order_relaxed) && scan_one()) {
        }
    };
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t scanners = std::min({count, cores, std::size_t(MAX_SCANNERS)});
    std::vector<std::thread> helpers;
    helpers.reserve(scanners);  // so that only starting a thread can fail below
    for (std::size_t k = 1; k < scanners; ++k) {
        try {
            helpers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // those that started, and this thread, scan every piece all the same
        }
    }
    auto finish = [&] {
        stop.store(true, std::memory_order_relaxed);
        for (auto& t : helpers) t.join();
    };
    bool ok = true;
    try {
        for (std::size_t i = 0; ok && i < count; ++i) {
            // While the next piece to hand out is not checked yet, this thread checks one
            // of those after it, or waits when every piece is taken.
            int state;
            while ((state = states[i].load(std::memory_order_acquire)) == WAITING)
                if (!scan_one()) states[i].wait(WAITING, std::memory_order_acquire);
            ok = state == SCANNED;
            if (ok) take(pieces[i]);
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return ok;
}

}  // namespace

bool RulesDocument::read_in_layout(const std::shared_ptr<const FileText>& file) {
    // The entries' texts stay where they are read.
    const std::string_view whole = file->view();
    std::array<ScannedList, LIST_COUNT> scanned;
    std::vector<Piece> pieces;
    {
        LayoutScan scan(whole, scanned, PLACES);
        if (!scan.document()) return false;
        for (const auto& l : scanned)
            if (!l.found) return false;
        pieces = scan.pieces();
    }
    // The outline: the text without the lists' entries.
    std::vector<std::size_t> order;
    for (std::size_t n = 0; n < LIST_COUNT; ++n) order.push_back(n);
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return scanned[a].open < scanned[b].open; });
    std::string outline;
    std::size_t from = 0;
    for (std::size_t n : order) {
        outline.append(whole.substr(from, scanned[n].open - from));
        from = scanned[n].close;
    }
    outline.append(whole.substr(from));
    json document;
    try {
        document = rules::parse_rules_text(outline);
    } catch (const std::exception&) {
        return false;  // the full reader says where
    }
    if (!document.is_object() || !document.contains("SyncResponse")) return false;

    // Held in a document of its own until every entry is checked: a file that goes to the
    // full reader leaves this document as it was.
    RulesDocument read;
    read.replace(std::move(document));
    if (!read.held_) return false;
    // The entries of one channel follow one another: the owner of the last is tried first.
    std::string decoded;
    std::string_view last_owner;
    std::uint32_t last_number = MISSING;
    const bool in_layout = scan_entries(whole, scanned, pieces, [&](Piece& p) {
        const List list = static_cast<List>(p.list);
        const ScannedList& l = scanned[p.list];
        if (p.from == l.open && p.to > p.from) {
            // Room for as many entries as the list holds if they are the size of its first
            // piece's, so that its columns and indexes are not grown and copied as it goes.
            const std::size_t n = p.entries.size() * (l.end - l.open) / (p.to - p.from) + 1;
            HeldList& h = read.lists_[list];
            h.texts.reserve(n);
            h.owners.reserve(n);
            h.numbers.reserve(n);
            if (indexed(list)) h.ids.reserve(n);
            if (list == CAMERAS) {
                h.urls.reserve(n);
                h.addresses.reserve(n);
            }
        }
        for (const ScannedEntry& e : p.entries) {
            std::uint32_t owner = MISSING;
            if (e.object && !e.owner.empty()) {
                if (e.owner != last_owner) {
                    auto name = text_of(e.owner, decoded);
                    last_number = name ? read.owner_number(*name) : 0;
                    last_owner = e.owner;
                }
                owner = last_number;
            }
            const std::size_t number = read.place(list, e.text, owner);
            read.live_bytes_ += e.text.size();
            if (e.object) read.index(list, e.keys, number);
        }
        std::vector<ScannedEntry>().swap(p.entries);
    });
    if (!in_layout) return false;
    read.holders_.assign(1, file);
    read.held_bytes_ = file->size();
    read.last_ = RulesText{{whole}, {file}};
    read.unchanged_ = true;
    *this = std::move(read);
    return true;
}

}  // namespace vanta::kel::vex
