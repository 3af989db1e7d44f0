/*
 * Moves the channel lists' entries between JSON and held text, and assembles the file's text from
 * the outline and the held texts. `hold` turns the entries into text and empties their lists in
 * `doc_`; `unhold` parses them back in the same order. The held texts are views, so the strings in
 * `holders_` must neither move their bytes nor go away while `lists_` refers to them. A save takes
 * its pieces from `text` and then hands them to `written`, which makes the document count as
 * unchanged again.
 */
#include "rules_document.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "rules_file.hpp"
#include "rules_values.hpp"

namespace vanta::kel::vex {

namespace {

constexpr int INDENT = 4;
// New entries' texts go into strings of this size, or of their own size when larger.
constexpr std::size_t HOLDER_BYTES = 1 << 20;
// The held texts are gathered into one string at a save once the strings that hold them
// are this much larger than the texts still in use (entries taken out or changed leave
// their old text behind).
constexpr std::size_t SLACK_BYTES = 1 << 20;

// The separator before an entry of a list at `depth` that is not its first.
std::string separator(int depth) {
    // At depth 3 this is a comma, a newline and 12 spaces.
    return ",\n" + std::string(static_cast<std::size_t>(INDENT * depth), ' ');
}

}  // namespace

// In the order they are cleaned.
const std::array<RulesDocument::Place, RulesDocument::LIST_COUNT> RulesDocument::PLACES{{
    {nullptr, "Cameras", "ch_uid", 3},
    {nullptr, "Streams", "app", 3},
    {"LivePullSettings", "streams", "app", 4},
    {"RtmpPublishSettings", "settings", "ch_uid", 4},
    {"UDPSenderSettings", "settings", "id", 4},
    {"RtmpSettings", "abr", "app", 4},
    {"RtmpSettings", "apps", "app", 4},
    {"HttpOriginApps", "apps", "name", 4},
}};

std::size_t RulesText::size() const {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    return n;
}

RulesDocument::RulesDocument() = default;

RulesDocument::~RulesDocument() {
    rules::release(doc_);
}

json& RulesDocument::list_in(json& sync, List list) {
    const Place& p = PLACES[list];
    // Without a section the list is directly in `sync`: CAMERAS is `Cameras`, while LIVE_PULLS is
    // `LivePullSettings`, then `streams`.
    json& holder = p.section ? sync.at(p.section) : sync;
    json& entries = holder.at(p.list);
    if (!entries.is_array())
        throw std::invalid_argument(std::string(p.list) + " of the rules is not a list");
    return entries;
}

json* RulesDocument::find_list(json& sync, List list) {
    const Place& p = PLACES[list];
    json* holder = &sync;
    for (const char* key : {p.section, p.list}) {
        if (key == nullptr) continue;
        if (!holder->is_object()) return nullptr;
        auto it = holder->find(key);
        if (it == holder->end()) return nullptr;
        holder = &*it;
    }
    return holder->is_array() ? holder : nullptr;
}

const json& RulesDocument::get() {
    // Reading entries back leaves `unchanged_` alone, since the document still says the same.
    unhold();
    return doc_;
}

json& RulesDocument::any_change() {
    unhold();
    unchanged_ = false;
    return doc_;
}

json& RulesDocument::sync() {
    // Runs before the reference is taken: it may turn entries added as JSON into text and empty
    // their lists.
    hold_if_in_place();
    unchanged_ = false;
    return doc_.at("SyncResponse");
}

void RulesDocument::read(json&& document, const std::shared_ptr<const FileText>& text) {
    replace(std::move(document));
    // Comes after `replace`, which clears `unchanged_`. The view is kept together with a share of
    // `text`, so its bytes stay valid.
    last_ = RulesText{{text->view()}, {text}};
    unchanged_ = true;
}

void RulesDocument::replace(json&& document) {
    rules::release(doc_);
    doc_ = std::move(document);
    // Must come before `hold_if_in_place`, which does nothing while `held_` is still set from the
    // previous document.
    drop_held();
    unchanged_ = false;
    hold_if_in_place();
}

void RulesDocument::drop_held() {
    held_ = false;
    lists_ = {};
    holders_.clear();
    open_.reset();
    held_bytes_ = live_bytes_ = 0;
    // Numbers start at 1 again, which is possible only because the `owners` that used the old ones
    // went with `lists_`.
    owner_numbers_.clear();
}

void RulesDocument::hold_if_in_place() {
    if (held_ || !doc_.is_object()) return;
    auto it = doc_.find("SyncResponse");
    if (it == doc_.end()) return;
    // All lists are checked before any is touched, because `hold` empties them one by one and
    // `list_in` throws on a bad one.
    for (std::size_t n = 0; n < LIST_COUNT; ++n)
        if (!find_list(*it, static_cast<List>(n))) return;
    hold();
}

void RulesDocument::hold() {
    json& sync = doc_.at("SyncResponse");
    drop_held();
    for (std::size_t n = 0; n < LIST_COUNT; ++n) {
        const List l = static_cast<List>(n);
        json& list = list_in(sync, l);
        for (const json& entry : list) keep(l, entry);
        rules::release(list);
        list = json::array();
    }
    held_ = true;
}

void RulesDocument::unhold() {
    if (!held_) return;
    json& sync = doc_.at("SyncResponse");
    for (std::size_t n = 0; n < LIST_COUNT; ++n) {
        const List l = static_cast<List>(n);
        json& list = list_in(sync, l);
        auto& elements = list.get_ref<json::array_t&>();
        elements.reserve(lists_[n].texts.size());
        // `hold` left these lists empty, so appending in position order restores them as they
        // were.
        for (std::size_t i = 0; i < lists_[n].texts.size(); ++i) elements.push_back(entry_at(l, i));
    }
    drop_held();
}

std::string& RulesDocument::room(std::size_t n) {
    // Appending within the reserved capacity never reallocates, which keeps earlier views valid.
    // With 200 bytes free and 300 needed, a new string is started; the 200 stay unused but count
    // in `held_bytes_`, which adds up capacities.
    if (!open_ || open_->capacity() - open_->size() < n) {
        open_ = std::make_shared<std::string>();
        open_->reserve(std::max(n, HOLDER_BYTES));
        held_bytes_ += open_->capacity();
        holders_.push_back(open_);
    }
    return *open_;
}

std::string_view RulesDocument::keep_text(List list, const json& entry) {
    const std::string sep = separator(PLACES[list].depth);
    const std::string body = dump_indented_at(entry, PLACES[list].depth, INDENT);
    // Both parts are built first, so that room is asked for their whole size and neither append
    // can move the string.
    std::string& to = room(sep.size() + body.size());
    const std::size_t at = to.size();
    to += sep;
    to += body;
    live_bytes_ += sep.size() + body.size();
    return std::string_view(to).substr(at);
}

std::uint32_t RulesDocument::owner_of(List list, const json& entry) {
    const char* owner = PLACES[list].owner;
    if (!entry.is_object()) return MISSING;
    auto it = entry.find(owner);
    return it == entry.end() ? MISSING : owner_number(*it);
}

void RulesDocument::keep(List list, const json& entry) {
    const std::string_view text = keep_text(list, entry);
    // `place` gives the entry its number, and `index` files the keys under that number rather than
    // under a position, which may shift.
    index(list, keys_of(list, entry), place(list, text, owner_of(list, entry)));
}

std::size_t RulesDocument::place(List list, std::string_view text, std::uint32_t owner) {
    HeldList& h = lists_[list];
    h.texts.push_back(text);
    h.owners.push_back(owner);
    if (owner == MISSING) ++h.missing;
    // `next` only grows, so `numbers` stays sorted, as the binary search in `position` needs.
    const std::size_t number = h.next++;
    h.numbers.push_back(number);
    return number;
}

json RulesDocument::entry_at(List list, std::size_t pos) const {
    std::string_view text = lists_[list].texts[pos];
    // The separator's comma is not part of the entry's JSON; the newline and spaces after it are
    // plain JSON whitespace.
    if (!text.empty() && text.front() == ',') text.remove_prefix(1);
    return rules::parse_rules_text(text);
}

std::uint32_t RulesDocument::owner_number(const json& owner) {
    if (!owner.is_string()) return 0;  // equals no uid
    return owner_number(std::string_view(owner.get_ref<const std::string&>()));
}

std::uint32_t RulesDocument::owner_number(std::string_view owner) {
    auto it = owner_numbers_.find(owner);
    // The first owner gets 1, since 0 stands for an owner that is not text. With two owners known,
    // a third gets 3.
    if (it == owner_numbers_.end())
        it = owner_numbers_
                 .emplace(std::string(owner), static_cast<std::uint32_t>(owner_numbers_.size() + 1))
                 .first;
    return it->second;
}

std::string RulesDocument::outline_text(std::vector<ListHole>& holes) {
    json& sync = doc_.at("SyncResponse");
    holes.assign(LIST_COUNT, ListHole{});
    // An empty list gets no hole and is written with the outline as the empty array it is.
    for (std::size_t n = 0; n < LIST_COUNT; ++n)
        if (!lists_[n].texts.empty()) holes[n].list = &list_in(sync, static_cast<List>(n));
    std::vector<ListHole> filled;
    for (const auto& h : holes)
        if (h.list) filled.push_back(h);
    std::string outline = dump_indented_outline(doc_, filled, INDENT);
    // `filled` has no gaps, `holes` goes by list. With only STREAMS and APPS filled, `holes[1]`
    // takes `filled[0]` and `holes[6]` takes `filled[1]`.
    for (std::size_t n = 0, k = 0; n < LIST_COUNT; ++n)
        if (holes[n].list) holes[n] = filled[k++];
    return outline;
}

template <class Piece>
void RulesDocument::lay_out(const std::string& outline, const std::vector<ListHole>& holes,
                            Piece&& piece) const {
    std::vector<std::size_t> order;
    for (std::size_t n = 0; n < LIST_COUNT; ++n)
        if (holes[n].list) order.push_back(n);
    // The lists may stand in the document in another order than in the enum, and the outline is
    // cut from front to back. Holes at 40 and 70 in 100 bytes give the outline pieces 0 to 40, 40
    // to 70 and 70 to 100, with entries between them.
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return holes[a].at < holes[b].at; });
    const std::string_view whole(outline);
    std::size_t from = 0;
    for (std::size_t n : order) {
        piece(whole.substr(from, holes[n].at - from), LIST_COUNT, 0);
        from = holes[n].at;
        const auto& texts = lists_[n].texts;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            std::string_view t = texts[i];
            const bool comma = !t.empty() && t.front() == ',';
            // The first entry goes without its comma; another that has none gets one.
            if (i == 0 && comma) t.remove_prefix(1);
            if (i > 0 && !comma) piece(std::string_view(","), LIST_COUNT, 0);
            piece(t, static_cast<List>(n), i);
        }
    }
    piece(whole.substr(from), LIST_COUNT, 0);
}

void RulesDocument::move_into(const std::shared_ptr<std::string>& whole, const std::string& outline,
                              const std::vector<ListHole>& holes) {
    std::size_t at = 0;
    // Relies on `whole` having been filled by the same walk over the same outline and holes, so
    // that adding up piece sizes gives each entry's offset. A list's first entry is stored without
    // its comma from here on.
    lay_out(outline, holes, [&](std::string_view piece, List list, std::size_t pos) {
        if (list != LIST_COUNT)
            lists_[list].texts[pos] = std::string_view(*whole).substr(at, piece.size());
        at += piece.size();
    });
    // Held through `whole` alone from now on: new texts go past its end, where it has room,
    // and the bytes before stay as they are.
    holders_.assign(1, whole);
    open_ = whole;
    held_bytes_ = whole->size();
    // Counted anew, because first entries may have lost their commas.
    live_bytes_ = 0;
    for (const auto& l : lists_)
        for (auto t : l.texts) live_bytes_ += t.size();
}

RulesText RulesDocument::text() {
    RulesText out;
    if (!held_) {
        std::size_t expected = last_.size();
        for (std::string& p : dump_indented_pieces(doc_, INDENT, expected)) {
            // Moved into its holder before a view is taken: a short string keeps its bytes inside
            // itself, so a view of `p` would not survive the move.
            auto holder = std::make_shared<const std::string>(std::move(p));
            out.pieces.emplace_back(*holder);
            out.holders.push_back(std::move(holder));
        }
        return out;
    }
    std::vector<ListHole> holes;
    auto outline = std::make_shared<const std::string>(outline_text(holes));
    // With 10 MiB in use, gathering starts once the strings exceed 16 MiB: 10, plus half of it,
    // plus 1 of slack.
    if (held_bytes_ > live_bytes_ + live_bytes_ / 2 + SLACK_BYTES) {
        // The texts of entries taken out or changed are let go: what is in use is gathered
        // into one string, the text of the document.
        auto whole = std::make_shared<std::string>();
        whole->reserve(live_bytes_ + outline->size());
        // Copies out of the old strings, so it must finish before `move_into` lets them go. No
        // view into `whole` exists yet, so it could still grow here.
        lay_out(*outline, holes,
                [&](std::string_view piece, List, std::size_t) { whole->append(piece); });
        move_into(whole, *outline, holes);
    }
    lay_out(*outline, holes, [&](std::string_view piece, List, std::size_t) {
        // Pieces that follow one another in memory are written as one.
        if (!out.pieces.empty() &&
            out.pieces.back().data() + out.pieces.back().size() == piece.data())
            out.pieces.back() =
                std::string_view(out.pieces.back().data(), out.pieces.back().size() + piece.size());
        else if (!piece.empty())
            out.pieces.push_back(piece);
    });
    // The result shares the strings, so its pieces stay valid even if the document drops or
    // gathers its texts before they are written.
    out.holders.assign(holders_.begin(), holders_.end());
    out.holders.push_back(std::move(outline));
    return out;
}

void RulesDocument::written(RulesText&& text) {
    // `last_` keeps its own shares of the strings, so the file can still be compared with this
    // text after later changes.
    last_ = std::move(text);
    unchanged_ = true;
}

bool RulesDocument::still_mine(const std::string& path) const {
    // The flag is tested first, so a changed document is answered without looking at the file.
    return unchanged_ && file_holds_last_text(path);
}

bool RulesDocument::file_holds_last_text(const std::string& path) const {
    return rules::file_holds(path, last_.pieces);
}

}  // namespace vanta::kel::vex
