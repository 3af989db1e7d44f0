#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "rules_document.hpp"
#include "rules_values.hpp"

namespace vanta::kel::vex {

namespace {

using rules::member_equals;
using IdIndex = std::unordered_multimap<std::string, std::size_t>;

// The first entry of `list` whose member `key` equals `value`, read one after another.
template <class List>
List* find_by(List& list, const char* key, const json& value) {
    for (auto& entry : list)
        if (member_equals(entry, key, value)) return &entry;
    return nullptr;
}

// A text that two ids share whenever they are equal (equal numbers of any kind share their
// value as a double); no value for an id that is not indexed that way.
std::optional<std::string> id_key(const json& id) {
    switch (id.type()) {
        case json::value_t::string:
            return "s" + id.get_ref<const std::string&>();
        case json::value_t::number_unsigned:
            // Beyond the signed range an unsigned number also equals a negative integer.
            if (id.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
                return std::nullopt;
            [[fallthrough]];
        case json::value_t::number_integer:
        case json::value_t::number_float: {
            double d = id.get<double>();
            if (d == 0) d = 0;  // -0.0 equals 0
            std::string key = "n";
            key.append(reinterpret_cast<const char*>(&d), sizeof d);
            return key;
        }
        case json::value_t::boolean:
            return id.get<bool>() ? "t" : "f";
        case json::value_t::null:
            return "z";
        default:
            return std::nullopt;
    }
}

// The text of a member that a lookup compares with a text; no value when the entry has no
// such member or it is not text (then it equals no text).
const std::string* text_member(const json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::string address_key(const std::string& ip, const std::string& port) {
    return std::to_string(ip.size()) + ":" + ip + port;
}

// Takes the pair of `key` and `number` out of `index`.
void drop(IdIndex& index, const std::string& key, std::size_t number) {
    auto [from, to] = index.equal_range(key);
    for (auto it = from; it != to; ++it) {
        if (it->second == number) {
            index.erase(it);
            return;
        }
    }
}

// Each member of `entry` overwrites the member of `into` with its name, or is appended.
void merge_into(json& into, const json& entry) {
    for (auto it = entry.begin(); it != entry.end(); ++it) into[it.key()] = it.value();
}

}  // namespace

void RulesDocument::index(List list, const json& entry, std::size_t number) {
    if (!indexed(list) || !entry.is_object()) return;
    auto id = entry.find("id");
    index_members(list, id == entry.end() ? nullptr : &*id, text_member(entry, "url"),
                  text_member(entry, "ip"), text_member(entry, "port"), number);
}

void RulesDocument::index_members(List list, const json* id, const std::string* url,
                                  const std::string* ip, const std::string* port,
                                  std::size_t number) {
    if (!indexed(list)) return;
    HeldList& h = lists_[list];
    if (id) {
        if (auto key = id_key(*id))
            h.ids.emplace(std::move(*key), number);
        else
            h.odd_ids = true;
    }
    if (list != CAMERAS) return;
    if (url) h.urls.emplace(*url, number);
    if (ip && port) h.addresses.emplace(address_key(*ip, *port), number);
}

void RulesDocument::unindex(List list, const json& entry, std::size_t number) {
    if (!indexed(list) || !entry.is_object()) return;
    HeldList& h = lists_[list];
    if (auto id = entry.find("id"); id != entry.end())
        if (auto key = id_key(*id)) drop(h.ids, *key, number);
    if (list != CAMERAS) return;
    if (const std::string* url = text_member(entry, "url")) drop(h.urls, *url, number);
    const std::string* ip = text_member(entry, "ip");
    const std::string* port = text_member(entry, "port");
    if (ip && port) drop(h.addresses, address_key(*ip, *port), number);
}

std::size_t RulesDocument::position(List list, std::size_t number) const {
    const auto& numbers = lists_[list].numbers;
    return static_cast<std::size_t>(std::lower_bound(numbers.begin(), numbers.end(), number) -
                                    numbers.begin());
}

std::size_t RulesDocument::first_of(List list, const IdIndex& by, const std::string& key) const {
    std::size_t first = lists_[list].texts.size();
    auto [from, to] = by.equal_range(key);
    for (auto it = from; it != to; ++it) first = std::min(first, position(list, it->second));
    return first;
}

std::size_t RulesDocument::find_id(List list, const json& id) const {
    const HeldList& h = lists_[list];
    auto key = id_key(id);
    if (h.odd_ids || !key) {
        for (std::size_t i = 0; i < h.texts.size(); ++i)
            if (member_equals(entry_at(list, i), "id", id)) return i;
        return h.texts.size();
    }
    // Equal keys are equal ids, but the entry is read to be sure.
    std::size_t first = h.texts.size();
    auto [from, to] = h.ids.equal_range(*key);
    for (auto it = from; it != to; ++it) {
        const std::size_t pos = position(list, it->second);
        if (pos < first && member_equals(entry_at(list, pos), "id", id)) first = pos;
    }
    return first;
}

RulesDocument::Inputs RulesDocument::inputs() {
    json& s = sync();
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
    const std::size_t first = std::min(doc_.first_of(list_, h.urls, url),
                                       doc_.first_of(list_, h.addresses, address_key(ip, port)));
    if (first == h.texts.size()) return std::nullopt;
    return doc_.entry_at(list_, first);
}

json RulesDocument::InputList::append(json entry) {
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
    json merged = old;
    merge_into(merged, entry);
    const std::size_t number = h.numbers[pos];
    unindex(STREAMS, old, number);
    if (h.owners[pos] == MISSING) --h.missing;
    live_bytes_ -= h.texts[pos].size();
    h.texts[pos] = keep_text(STREAMS, merged);
    h.owners[pos] = owner_of(STREAMS, merged);
    if (h.owners[pos] == MISSING) ++h.missing;
    index(STREAMS, merged, number);
}

}  // namespace vanta::kel::vex
