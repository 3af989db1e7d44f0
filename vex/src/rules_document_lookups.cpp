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

}  // namespace

namespace {

using IdIndex = std::unordered_multimap<std::string, std::size_t>;

// Adds the entry numbered `pos` of a list to the index of its ids; false for an id it cannot
// hold.
bool index_id(IdIndex& ids, const json& entry, std::size_t pos) {
    if (!entry.is_object()) return true;
    auto it = entry.find("id");
    if (it == entry.end()) return true;
    auto key = id_key(*it);
    if (!key) return false;
    ids.emplace(std::move(*key), pos);
    return true;
}

// The position of the entry numbered `number`, from the numbers of the list's entries.
std::size_t position(const std::vector<std::size_t>& numbers, std::size_t number) {
    return static_cast<std::size_t>(std::lower_bound(numbers.begin(), numbers.end(), number) -
                                    numbers.begin());
}

// The first position that `key` has in `index`, or `none`.
std::size_t first_of(const IdIndex& index, const std::vector<std::size_t>& numbers,
                     const std::string& key, std::size_t none) {
    std::size_t first = none;
    auto [from, to] = index.equal_range(key);
    for (auto it = from; it != to; ++it) first = std::min(first, position(numbers, it->second));
    return first;
}

// The first entry of `list` whose id equals `id`, by the index unless it cannot tell.
const json* find_id(const json& list, const IdIndex& ids, const std::vector<std::size_t>& numbers,
                    bool odd_ids, const json& id) {
    auto key = id_key(id);
    if (odd_ids || !key) return find_by(list, "id", id);
    const json* first = nullptr;
    std::size_t first_pos = list.size();
    auto [from, to] = ids.equal_range(*key);
    for (auto it = from; it != to; ++it) {
        const std::size_t pos = position(numbers, it->second);
        if (pos < first_pos && member_equals(list[pos], "id", id)) {
            first_pos = pos;
            first = &list[pos];
        }
    }
    return first;
}

// Takes the pair of `key` and `number` out of `index`.
void unindex(IdIndex& index, const std::string& key, std::size_t number) {
    auto [from, to] = index.equal_range(key);
    for (auto it = from; it != to; ++it) {
        if (it->second == number) {
            index.erase(it);
            return;
        }
    }
}

void index_camera(IdIndex& urls, IdIndex& addresses, const json& entry, std::size_t pos) {
    if (const std::string* url = text_member(entry, "url")) urls.emplace(*url, pos);
    const std::string* ip = text_member(entry, "ip");
    const std::string* port = text_member(entry, "port");
    if (ip && port) addresses.emplace(address_key(*ip, *port), pos);
}

}  // namespace

namespace {

// The list at `path` below `sync`, or null when it is missing or not a list.
json* list_at(json& sync, std::initializer_list<const char*> path) {
    json* v = &sync;
    for (const char* key : path) {
        if (!v->is_object()) return nullptr;
        auto it = v->find(key);
        if (it == v->end()) return nullptr;
        v = &*it;
    }
    return v->is_array() ? v : nullptr;
}

}  // namespace

namespace {

// The text `id_key` gives the id of an entry of a list; no value for an entry without an id,
// and `odd` set for an id it cannot give.
std::optional<std::string> entry_id_key(const json& entry, bool& odd) {
    if (!entry.is_object()) return std::nullopt;
    auto it = entry.find("id");
    if (it == entry.end()) return std::nullopt;
    auto key = id_key(*it);
    if (!key) odd = true;
    return key;
}

}  // namespace

void RulesDocument::StreamIds::cover(const json& list) {
    if (!valid || covered > list.size()) {
        counts.clear();
        odd = false;
        covered = 0;
        valid = true;
    }
    for (; covered < list.size(); ++covered)
        if (auto key = entry_id_key(list[covered], odd)) ++counts[*key];
}

void RulesDocument::StreamIds::forget(const json& entry) {
    auto key = entry_id_key(entry, odd);
    if (!key) return;
    auto it = counts.find(*key);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

bool RulesDocument::StreamIds::may_hold(const json& id) const {
    auto key = id_key(id);
    return odd || !key || counts.contains(*key);
}

void RulesDocument::InputIndex::forget(bool in_cameras, const json& entry, std::size_t pos) {
    const std::size_t number = (in_cameras ? camera_numbers : live_pull_numbers).at(pos);
    bool odd = false;
    if (auto key = entry_id_key(entry, odd))
        unindex(in_cameras ? camera_ids : live_pull_ids, *key, number);
    if (!in_cameras) return;
    if (const std::string* url = text_member(entry, "url")) unindex(urls, *url, number);
    const std::string* ip = text_member(entry, "ip");
    const std::string* port = text_member(entry, "port");
    if (ip && port) unindex(addresses, address_key(*ip, *port), number);
}

void RulesDocument::InputIndex::moved(bool in_cameras, const std::vector<std::size_t>& to) {
    std::vector<std::size_t>& numbers = in_cameras ? camera_numbers : live_pull_numbers;
    const std::size_t gone = to.size();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < gone && i < numbers.size(); ++i)
        if (to[i] != gone) numbers[kept++] = numbers[i];
    numbers.resize(kept);
}

void RulesDocument::index_inputs(const json& cameras, const json& live_pulls) {
    InputIndex& x = index_;
    if (x.valid && x.cameras == cameras.size() && x.live_pulls == live_pulls.size()) return;
    x = InputIndex{};
    for (std::size_t i = 0; i < cameras.size(); ++i) x.camera_numbers.push_back(i);
    for (std::size_t i = 0; i < live_pulls.size(); ++i) x.live_pull_numbers.push_back(i);
    x.next = std::max(cameras.size(), live_pulls.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        x.odd_ids = !index_id(x.camera_ids, cameras[i], i) || x.odd_ids;
        index_camera(x.urls, x.addresses, cameras[i], i);
    }
    for (std::size_t i = 0; i < live_pulls.size(); ++i)
        x.odd_ids = !index_id(x.live_pull_ids, live_pulls[i], i) || x.odd_ids;
    x.cameras = cameras.size();
    x.live_pulls = live_pulls.size();
    x.valid = true;
}

void RulesDocument::index_appended(bool in_cameras, const json& list) {
    InputIndex& x = index_;
    const json& added = list.back();
    const std::size_t number = x.next++;
    if (in_cameras) {
        x.odd_ids = !index_id(x.camera_ids, added, number) || x.odd_ids;
        index_camera(x.urls, x.addresses, added, number);
        x.camera_numbers.push_back(number);
        x.cameras = list.size();
    } else {
        x.odd_ids = !index_id(x.live_pull_ids, added, number) || x.odd_ids;
        x.live_pull_numbers.push_back(number);
        x.live_pulls = list.size();
    }
}

RulesDocument::Inputs RulesDocument::inputs() {
    json& s = sync();
    // With both lists in place the lookups go through the index; otherwise they run as
    // they always did, one entry after another (and fail where those fail).
    json* cameras = list_at(s, {"Cameras"});
    json* live_pulls = list_at(s, {"LivePullSettings", "streams"});
    const bool indexed = cameras && live_pulls;
    if (indexed) index_inputs(*cameras, *live_pulls);
    return Inputs(*this, s, indexed);
}

RulesDocument::InputList RulesDocument::Inputs::cameras() {
    return InputList(doc_, sync_.at("Cameras"), true, indexed_);
}

RulesDocument::InputList RulesDocument::Inputs::live_pulls() {
    return InputList(doc_, sync_.at("LivePullSettings").at("streams"), false, indexed_);
}

const json* RulesDocument::InputList::find(const json& id) const {
    if (!indexed_) return find_by(std::as_const(list_), "id", id);
    const InputIndex& x = doc_.index_;
    return cameras_ ? find_id(list_, x.camera_ids, x.camera_numbers, x.odd_ids, id)
                    : find_id(list_, x.live_pull_ids, x.live_pull_numbers, x.odd_ids, id);
}

const json* RulesDocument::InputList::find_address(const std::string& url, const std::string& ip,
                                                   const std::string& port) const {
    if (indexed_) {
        // The first entry with this url or with this ip and port.
        const InputIndex& x = doc_.index_;
        const std::size_t first =
            std::min(first_of(x.urls, x.camera_numbers, url, list_.size()),
                     first_of(x.addresses, x.camera_numbers, address_key(ip, port), list_.size()));
        return first < list_.size() ? &list_[first] : nullptr;
    }
    const json jurl(url), jip(ip), jport(port);
    for (const auto& entry : std::as_const(list_)) {
        if (member_equals(entry, "url", jurl) ||
            (member_equals(entry, "ip", jip) && member_equals(entry, "port", jport)))
            return &entry;
    }
    return nullptr;
}

json RulesDocument::InputList::append(json entry) {
    list_.push_back(entry);
    if (indexed_) doc_.index_appended(cameras_, list_);
    return entry;
}

void RulesDocument::add_output(const json& entry) {
    json& streams = sync().at("Streams");
    const bool counted = streams.is_array();
    if (counted) stream_ids_.cover(streams);
    const json& id = entry.at("id");
    json* found = !counted || stream_ids_.may_hold(id) ? find_by(streams, "id", id) : nullptr;
    if (found) {
        // The entry may change hands: `take_out` reads the owners anew.
        for (auto it = entry.begin(); it != entry.end(); ++it) (*found)[it.key()] = it.value();
        owners_.valid = false;
        return;
    }
    streams.push_back(entry);  // counted at the next call
}

}  // namespace vanta::kel::vex
