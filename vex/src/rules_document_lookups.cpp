/*
 * Finds entries by id, url or address, and appends or merges entries, for a document in either
 * form. The public calls go through `sync` first, which settles whether the lists are held as text
 * and clears `unchanged_`, even when only a lookup follows. On held lists a hash gives candidate
 * numbers, `position` turns them into places, and the entry is parsed and compared before it
 * counts as found. Whatever changes a held entry must keep its text, owner, number and index keys
 * in step.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "rules_document.hpp"
#include "rules_values.hpp"

namespace vanta::kel::vex {

namespace {

using rules::member_equals;
// The first entry of `list` whose member `key` equals `value`, read one after another.
template <class List>
List* find_by(List& list, const char* key, const json& value) {
    for (auto& entry : list)
        if (member_equals(entry, key, value)) return &entry;
    return nullptr;
}

}  // namespace

std::optional<std::uint64_t> RulesDocument::id_hash(const json& id) {
    switch (id.type()) {
        case json::value_t::string:
            return id_text_hash(id.get_ref<const std::string&>());
        case json::value_t::number_unsigned:
            // Beyond the signed range an unsigned number also equals a negative integer.
            if (id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return std::nullopt;
            [[fallthrough]];
        case json::value_t::number_integer:
        case json::value_t::number_float:
            // All numbers hash as doubles, so 5 and 5.0 get the same hash. Large integers that
            // round to one double share a hash too, which the comparison in `first_of` sorts out.
            return id_number_hash(id.get<double>());
        case json::value_t::boolean:
            return key_hash(id.get<bool>() ? 't' : 'f', {});
        case json::value_t::null:
            return key_hash('z', {});
        default:
            // Arrays and objects end here; an entry with such an id makes its list search ids one
            // by one.
            return std::nullopt;
    }
}

namespace {

// The text of a member that a lookup compares with a text; no value when the entry has no
// such member or it is not text (then it equals no text).
const std::string* text_member(const json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

// Each member of `entry` overwrites the member of `into` with its name, or is appended.
void merge_into(json& into, const json& entry) {
    // Only the top level is merged: a member that is itself an object is replaced whole.
    for (auto it = entry.begin(); it != entry.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

RulesDocument::Keys RulesDocument::keys_from(List list, bool has_id,
                                             std::optional<std::uint64_t> id,
                                             std::optional<std::string_view> url,
                                             std::optional<std::string_view> ip,
                                             std::optional<std::string_view> port) {
    Keys keys;
    if (!indexed(list)) return keys;
    keys.id = has_id;
    // A camera with an array as id, a text url and no port gets `id` and `odd_id`, a url hash and
    // no address.
    keys.odd_id = has_id && !id;
    if (id) keys.id_hash = *id;
    if (list != CAMERAS) return keys;
    if (url) keys.url = url_hash(*url);
    // An address needs both parts; an ip without a port is not indexed.
    if (ip && port) keys.address = address_hash(*ip, *port);
    return keys;
}

RulesDocument::Keys RulesDocument::keys_of(List list, const json& entry) {
    if (!indexed(list) || !entry.is_object()) return Keys{};
    auto text = [&](const char* key) -> std::optional<std::string_view> {
        const std::string* member = text_member(entry, key);
        return member ? std::optional<std::string_view>(*member) : std::nullopt;
    };
    auto id = entry.find("id");
    const bool has_id = id != entry.end();
    // The keys depend on the entry alone, so computing them again from the same entry gives what
    // `unindex` has to drop.
    return keys_from(list, has_id, has_id ? id_hash(*id) : std::nullopt, text("url"), text("ip"),
                     text("port"));
}

void RulesDocument::index(List list, const Keys& keys, std::size_t number) {
    if (!indexed(list)) return;
    HeldList& h = lists_[list];
    // The hash index cannot find this entry, so the flag turns it off for id lookups in the whole
    // list.
    if (keys.odd_id) h.odd_ids = true;
    if (keys.id && !keys.odd_id) h.ids.add(keys.id_hash, number);
    if (keys.url) h.urls.add(*keys.url, number);
    if (keys.address) h.addresses.add(*keys.address, number);
}

void RulesDocument::unindex(List list, const Keys& keys, std::size_t number) {
    if (!indexed(list)) return;
    HeldList& h = lists_[list];
    // `odd_ids` is left set, since another entry may still have an odd id.
    if (keys.id && !keys.odd_id) h.ids.drop(keys.id_hash, number);
    if (keys.url) h.urls.drop(*keys.url, number);
    if (keys.address) h.addresses.drop(*keys.address, number);
}

std::size_t RulesDocument::position(List list, std::size_t number) const {
    const auto& numbers = lists_[list].numbers;
    // Expects a number that is still in the list. With 1, 3 and 4 taken out of 0 to 5, the numbers
    // are 0, 2, 5, and number 5 is at position 2.
    return static_cast<std::size_t>(std::lower_bound(numbers.begin(), numbers.end(), number) -
                                    numbers.begin());
}

template <class Is>
std::size_t RulesDocument::first_of(List list, const KeyIndex& by, std::uint64_t hash,
                                    Is&& is) const {
    // Equal keys have equal hashes, but an entry is read to be sure.
    std::vector<std::size_t> found;
    by.each(hash, [&](std::size_t number) { found.push_back(position(list, number)); });
    // Sorted so that the earliest entry is tried first and parsing stops at the first match.
    std::sort(found.begin(), found.end());
    for (std::size_t pos : found)
        if (is(entry_at(list, pos))) return pos;
    return lists_[list].texts.size();
}

std::size_t RulesDocument::find_id(List list, const json& id) const {
    const HeldList& h = lists_[list];
    auto hash = id_hash(id);
    auto is = [&](const json& entry) { return member_equals(entry, "id", id); };
    // An id without a hash may still equal an indexed one, and an odd id in the list is in no
    // index, so either case reads the entries in order.
    if (h.odd_ids || !hash) {
        for (std::size_t i = 0; i < h.texts.size(); ++i)
            if (is(entry_at(list, i))) return i;
        return h.texts.size();
    }
    return first_of(list, h.ids, *hash, is);
}

RulesDocument::Inputs RulesDocument::inputs() {
    json& s = sync();
    // `held_` is read after `sync`, which may have just set it. The pointer leads into `doc_`, so
    // it must not outlive a change of form.
    return Inputs(*this, held_ ? nullptr : &s);
}

RulesDocument::InputList RulesDocument::Inputs::cameras() {
    return InputList(doc_, plain_sync_ ? &plain_sync_->at("Cameras") : nullptr, CAMERAS);
}

RulesDocument::InputList RulesDocument::Inputs::live_pulls() {
    return InputList(doc_,
                     plain_sync_ ? &plain_sync_->at("LivePullSettings").at("streams") : nullptr,
                     LIVE_PULLS);
}

std::optional<json> RulesDocument::InputList::find(const json& id) const {
    if (plain_) {
        const json* found = find_by(std::as_const(*plain_), "id", id);
        // The result is a copy, as it is for a held list, so changing it does not change the
        // document.
        return found ? std::optional<json>(*found) : std::nullopt;
    }
    const std::size_t pos = doc_.find_id(list_, id);
    if (pos == doc_.lists_[list_].texts.size()) return std::nullopt;
    return doc_.entry_at(list_, pos);
}

std::optional<json> RulesDocument::InputList::find_address(const std::string& url,
                                                           const std::string& ip,
                                                           const std::string& port) const {
    if (plain_) {
        const json jurl(url), jip(ip), jport(port);
        for (const auto& entry : std::as_const(*plain_)) {
            if (member_equals(entry, "url", jurl) ||
                (member_equals(entry, "ip", jip) && member_equals(entry, "port", jport)))
                return entry;
        }
        return std::nullopt;
    }
    // The first entry with this url or with this ip and port.
    const HeldList& h = doc_.lists_[list_];
    auto same = [](const json& entry, const char* key, const std::string& text) {
        const std::string* member = text_member(entry, key);
        return member && *member == text;
    };
    // Each search gives the list's length when it finds nothing, so the smaller position is the
    // first match of either kind. In a list of 10, a url at 7 and an address at 3 give 3; no url
    // and an address at 3 also give 3.
    const std::size_t first =
        std::min(doc_.first_of(list_, h.urls, url_hash(url),
                               [&](const json& entry) { return same(entry, "url", url); }),
                 doc_.first_of(list_, h.addresses, address_hash(ip, port), [&](const json& entry) {
                     return same(entry, "ip", ip) && same(entry, "port", port);
                 }));
    if (first == h.texts.size()) return std::nullopt;
    return doc_.entry_at(list_, first);
}

json RulesDocument::InputList::append(json entry) {
    // Nothing is marked as changed here, because `inputs` already did so through `sync`.
    if (plain_)
        plain_->push_back(entry);
    else
        doc_.keep(list_, entry);
    return entry;
}

void RulesDocument::append(List list, const json& entry) {
    json& s = sync();
    if (held_)
        keep(list, entry);
    else
        list_in(s, list).push_back(entry);
}

void RulesDocument::add_output(const json& entry) {
    json& s = sync();
    // An entry without an id throws here, before any list is touched.
    const json& id = entry.at("id");
    if (!held_) {
        json& streams = s.at("Streams");
        if (json* found = find_by(streams, "id", id)) {
            merge_into(*found, entry);
            return;
        }
        streams.push_back(entry);
        return;
    }
    HeldList& h = lists_[STREAMS];
    const std::size_t pos = find_id(STREAMS, id);
    if (pos == h.texts.size()) {
        keep(STREAMS, entry);
        return;
    }
    // Merged into the entry found, whose place and number it keeps.
    const json old = entry_at(STREAMS, pos);
    // `old` stays as it was, because its keys, not the merged ones, are what the index holds.
    json merged = old;
    merge_into(merged, entry);
    const std::size_t number = h.numbers[pos];
    unindex(STREAMS, keys_of(STREAMS, old), number);
    if (h.owners[pos] == MISSING) --h.missing;
    // Taken off before the view is overwritten; `keep_text` adds the new size. Replacing 400 bytes
    // by 450 raises `live_bytes_` by 50, while the old 400 stay in their string until texts are
    // gathered.
    live_bytes_ -= h.texts[pos].size();
    h.texts[pos] = keep_text(STREAMS, merged);
    // The merge may change, add or leave the owner, so `missing` is lowered for the old state and
    // raised for the new one.
    h.owners[pos] = owner_of(STREAMS, merged);
    if (h.owners[pos] == MISSING) ++h.missing;
    // Filed under the same number, so `numbers` stays sorted and the entry keeps its place among
    // equal ids.
    index(STREAMS, keys_of(STREAMS, merged), number);
}

}  // namespace vanta::kel::vex
