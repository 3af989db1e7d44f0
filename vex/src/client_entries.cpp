/*
 * Finds or creates the rules entries that bring a channel's streams in and send its pipes out.
 * `input` chooses a list from the stream's type and uri, then returns a copy of the matching entry
 * or appends a new one; `output` merges into Streams or appends to it. State kept between calls
 * spares them long scans: an index of the input entries by id, url and address, and counts of the
 * ids in Streams. The index knows entries by ascending numbers that stay the same while positions
 * shift, so a removal must call `forget` before `moved`.
 */
#include <algorithm>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vanta/kel/vex/client.hpp>

#include "rules_values.hpp"

namespace vanta::kel::vex {

namespace {

using rules::member_equals;

std::string uri_text(const json& stream) {
    const json& uri = stream.at("uri");
    if (!uri.is_string()) throw std::invalid_argument("uri is not text: " + dump_line(uri));
    return uri.get<std::string>();
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a replacement is not itself searched again.
    // `from` must not be empty: an empty text is found at each position and the loop would not
    // end.
    for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
        s.replace(pos, from.size(), to);
    return s;
}

enum class LivePull { Rtmp, Rtsp, Icecast };

// Returns the first match in list order. The pointer refers into the list, so it must not be used
// after the list grows.
json* find_by(json& list, const char* key, const json& value) {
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
            // Integer 1, unsigned 1 and 1.0 all become the same eight bytes here. The reverse does
            // not hold: 2^53 and 2^53 + 1 round to one double and share a key though they differ,
            // so a key match still needs a comparison of the ids.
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

// The text of a member that `input` compares with a text; no value when the entry has no
// such member or it is not text (then it equals no text).
const std::string* text_member(const json& entry, const char* key) {
    if (!entry.is_object()) return nullptr;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::string address_key(const std::string& ip, const std::string& port) {
    // The length in front keeps the boundary between the two parts: ip "1" with port "23" gives
    // "1:123", while ip "12" with port "3" gives "2:123". Without it both would be "123".
    return std::to_string(ip.size()) + ":" + ip + port;
}

json live_pull_entry(LivePull form, const json& stream, const json& pack) {
    const json& vslot = stream.at("vslot");
    const json& aslot = stream.at("aslot");
    // Icecast takes its stream name from the audio slots whatever the video slots hold. The other
    // forms prefer the first video slot and turn to the first audio slot when vslot is empty or
    // null.
    json name = form == LivePull::Icecast ? aslot.at(0) : truthy(vslot) ? vslot.at(0) : aslot.at(0);
    std::string uri = uri_text(stream);
    json idle_time = 0;
    if (truthy(pack.value("is_pull_based", json(false))))
        idle_time = pack.value("idle_time", json(0));

    json e = json::object();
    e["id"] = stream.at("id");
    e["app"] = stream.at("ch_uid");
    e["stream"] = std::move(name);
    switch (form) {
        case LivePull::Rtmp:
            e["urls"] = json::array({replace_all(uri, "wowz://", "rtmp://")});
            e["protocol"] = "RTMP";
            e["idle_time"] = std::move(idle_time);
            e["duration"] = 0;
            break;
        case LivePull::Rtsp:
        case LivePull::Icecast:
            e["urls"] = json::array({uri});
            e["protocol"] = form == LivePull::Rtsp ? "RTSP" : "ICECAST";
            e["duration"] = 0;
            e["idle_time"] = std::move(idle_time);
            break;
    }
    e["transmux"] = json::array();
    e["RtspSettings"] = json{{"mode", "TCP_UDP"}, {"http_proxy", ""}};
    return e;
}

json pull_srt_camera(const json& stream) {
    std::string uri = uri_text(stream);
    auto parts = rules::address_parts(uri);
    std::string port;
    if (parts.size() >= 3) {
        // The port ends at the first '?' or '/', so "9000?mode=caller" and "9000/path" both give
        // "9000". When neither occurs, find returns npos and substr keeps the whole text.
        port = parts[2].substr(0, parts[2].find('?'));
        port = port.substr(0, port.find('/'));
    }
    json parameters = json::array();
    for (auto& [name, value] : rules::query_parameters(uri)) {
        // The entry states its direction in receive_mode, which is always "pull" here, so a mode
        // given in the uri is not passed on as a parameter.
        if (name == "mode") continue;
        parameters.push_back(json{{"name", name}, {"value", value}});
    }
    json e = json::object();
    e["id"] = stream.at("id");
    e["ip"] = parts.size() >= 2 ? parts[1] : "";
    e["ch_uid"] = stream.at("ch_uid");
    e["receive_mode"] = "pull";
    e["port"] = port;
    e["protocol"] = "srt";
    e["parameters"] = std::move(parameters);
    return e;
}

std::string camera_protocol(const json& type, const std::string& uri) {
    // The prefix test also accepts https. A pulled type with another scheme falls through to the
    // empty protocol at the end.
    if ((type == "pulledmpts" || type == "pulled") && uri.starts_with("http")) return "http";
    if (type == "pushedmpts") return "udp";
    if (type == "pulledhls") return "hls";
    if (type == "pushedsrt") return "srt";
    return "";
}

// True for the protocols of live-pull entries, which name their own output.
bool is_live_pull(const json& entry) {
    const json& p = entry.at("protocol");
    return p == "RTMP" || p == "RTSP" || p == "ICECAST";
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
    // The numbers must be in ascending order for this binary search. With the numbers 0, 3 and 7,
    // entry 7 is at position 2.
    return static_cast<std::size_t>(std::lower_bound(numbers.begin(), numbers.end(), number) -
                                    numbers.begin());
}

// The first position that `key` has in `index`, or `none`.
std::size_t first_of(const IdIndex& index, const std::vector<std::size_t>& numbers,
                     const std::string& key, std::size_t none) {
    std::size_t first = none;
    auto [from, to] = index.equal_range(key);
    // The multimap gives equal keys in no useful order, so the smallest position is sought to get
    // the entry that a scan of the list would meet first.
    for (auto it = from; it != to; ++it) first = std::min(first, position(numbers, it->second));
    return first;
}

// The first entry of `list` whose id equals `id`, by the index unless it cannot tell.
json* find_id(json& list, const IdIndex& ids, const std::vector<std::size_t>& numbers, bool odd_ids,
              const json& id) {
    auto key = id_key(id);
    // An id without a key is absent from the index, though it may still equal the id sought. One
    // such entry sets odd_ids, and from then on the list is scanned until the index is rebuilt.
    if (odd_ids || !key) return find_by(list, "id", id);
    json* first = nullptr;
    std::size_t first_pos = list.size();
    auto [from, to] = ids.equal_range(*key);
    for (auto it = from; it != to; ++it) {
        const std::size_t pos = position(numbers, it->second);
        // The ids themselves are compared because different large integers can share a key.
        // Checking the position first skips that comparison for entries that could not be the
        // first match.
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
        // Several entries may share the key, so the number picks the pair to erase. Returning at
        // once matters, as erase invalidates the iterator that the loop would advance.
        if (it->second == number) {
            index.erase(it);
            return;
        }
    }
}

void index_camera(IdIndex& urls, IdIndex& addresses, const json& entry, std::size_t pos) {
    // The url and the address are indexed independently, and an entry lacking one can still be
    // found by the other. `InputIndex::forget` undoes these same steps, so a change here must be
    // made there too.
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

void VEXClient::StreamIds::cover(const json& list) {
    // Calls normally count just the new tail: with 5 entries covered and 7 in the list, two are
    // read. A list shorter than the covered part no longer matches the counts, so they are built
    // again from the start.
    if (!valid || covered > list.size()) {
        counts.clear();
        odd = false;
        covered = 0;
        valid = true;
    }
    for (; covered < list.size(); ++covered)
        if (auto key = entry_id_key(list[covered], odd)) ++counts[*key];
}

void VEXClient::StreamIds::forget(const json& entry) {
    auto key = entry_id_key(entry, odd);
    if (!key) return;
    auto it = counts.find(*key);
    // A count is kept rather than a flag because ids may repeat; with two entries of one id,
    // removing the first must leave the second known. The caller lowers `covered` itself once the
    // list has shrunk.
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

bool VEXClient::StreamIds::may_hold(const json& id) const {
    auto key = id_key(id);
    // False is certain and lets the caller skip the scan. True is no more than a possibility,
    // since keys can coincide and an id without a key cannot be ruled out.
    return odd || !key || counts.contains(*key);
}

void VEXClient::InputIndex::forget(bool in_cameras, const json& entry, std::size_t pos) {
    // `pos` is the position before the removal, so this must run while the numbers still have
    // their old layout, before `moved` closes the gaps.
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

void VEXClient::InputIndex::moved(bool in_cameras, const std::vector<std::size_t>& to) {
    std::vector<std::size_t>& numbers = in_cameras ? camera_numbers : live_pull_numbers;
    const std::size_t gone = to.size();
    std::size_t kept = 0;
    // `to` gives the new position for each old one, and its own size marks a removed entry. With
    // `to` as 0, 3, 1 and the numbers 0, 4, 6, the middle one goes and 0, 6 remain, still
    // ascending.
    for (std::size_t i = 0; i < gone && i < numbers.size(); ++i)
        if (to[i] != gone) numbers[kept++] = numbers[i];
    numbers.resize(kept);
}

void VEXClient::index_inputs(const json& cameras, const json& live_pulls) {
    InputIndex& x = index_;
    // The lengths are compared as well as the flag, so a list that grew or shrank without the
    // index being told causes a full rebuild.
    if (x.valid && x.cameras == cameras.size() && x.live_pulls == live_pulls.size()) return;
    x = InputIndex{};
    for (std::size_t i = 0; i < cameras.size(); ++i) x.camera_numbers.push_back(i);
    for (std::size_t i = 0; i < live_pulls.size(); ++i) x.live_pull_numbers.push_back(i);
    // Both lists draw new numbers from this one counter. With 3 cameras and 5 live pulls it starts
    // at 5, above the numbers in use in either list; the gap this leaves among the cameras does no
    // harm.
    x.next = std::max(cameras.size(), live_pulls.size());
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        // index_id stands on the left of the || so that it runs even when odd_ids is already true.
        // The other way round, the remaining ids would be left out of the index.
        x.odd_ids = !index_id(x.camera_ids, cameras[i], i) || x.odd_ids;
        index_camera(x.urls, x.addresses, cameras[i], i);
    }
    for (std::size_t i = 0; i < live_pulls.size(); ++i)
        x.odd_ids = !index_id(x.live_pull_ids, live_pulls[i], i) || x.odd_ids;
    x.cameras = cameras.size();
    x.live_pulls = live_pulls.size();
    x.valid = true;
}

json VEXClient::input(const json& stream, const json& pack) {
    json& sync = rules_beside_inputs().at("SyncResponse");
    const json& type = stream.at("type");
    // With both lists in place the lookups go through the index; otherwise they run as
    // they always did, one entry after another (and fail where those fail).
    json* cameras_list = list_at(sync, {"Cameras"});
    json* live_list = list_at(sync, {"LivePullSettings", "streams"});
    const bool indexed = cameras_list && live_list;
    if (indexed) index_inputs(*cameras_list, *live_list);
    InputIndex& x = index_;

    auto append = [&](json& list, json e) {
        list.push_back(e);
        if (!indexed) return e;
        const json& added = list.back();
        // The counter only grows, so adding the number at the end keeps the list of numbers sorted
        // for `position`. The length recorded afterwards lets the next `index_inputs` accept the
        // index without a rebuild.
        const std::size_t number = x.next++;
        if (&list == cameras_list) {
            x.odd_ids = !index_id(x.camera_ids, added, number) || x.odd_ids;
            index_camera(x.urls, x.addresses, added, number);
            x.camera_numbers.push_back(number);
            x.cameras = list.size();
        } else {
            x.odd_ids = !index_id(x.live_pull_ids, added, number) || x.odd_ids;
            x.live_pull_numbers.push_back(number);
            x.live_pulls = list.size();
        }
        return e;
    };

    auto live_pull = [&](LivePull form) -> json {
        json& streams = sync.at("LivePullSettings").at("streams");
        const json& id = stream.at("id");
        json* found = indexed
                          ? find_id(streams, x.live_pull_ids, x.live_pull_numbers, x.odd_ids, id)
                          : find_by(streams, "id", id);
        // A match by id returns the entry as it stands, even when the stream's uri or the pack's
        // idle time now differ from it.
        if (found) return *found;
        return append(streams, live_pull_entry(form, stream, pack));
    };

    if (type == "pulledrtmp") return live_pull(LivePull::Rtmp);
    std::string uri = uri_text(stream);
    // The scheme is tested before the remaining types, so a "pulledrtsp" stream whose uri begins
    // with "rtmp:" gets an RTMP entry.
    if (uri.starts_with("wowz:") || uri.starts_with("rtmp:")) return live_pull(LivePull::Rtmp);
    if (type == "pulledrtsp") return live_pull(LivePull::Rtsp);
    if (type == "pulledshoutcast") return live_pull(LivePull::Icecast);

    json& cameras = sync.at("Cameras");
    if (type == "pulledsrt") {
        const json& id = stream.at("id");
        json* found = indexed ? find_id(cameras, x.camera_ids, x.camera_numbers, x.odd_ids, id)
                              : find_by(cameras, "id", id);
        if (found) return *found;
        return append(cameras, pull_srt_camera(stream));
    }

    std::string protocol = camera_protocol(type, uri);
    std::string ip, port;
    // An empty uri is not looked up, so a stream that gets here with one is given a new entry at
    // each call.
    if (!uri.empty()) {
        auto parts = rules::address_parts(uri);
        if (parts.size() >= 2) ip = parts[1];
        if (parts.size() >= 3) port = parts[2];
        if (indexed) {
            // The first entry with this url or with this ip and port.
            const std::size_t first = std::min(
                first_of(x.urls, x.camera_numbers, uri, cameras.size()),
                first_of(x.addresses, x.camera_numbers, address_key(ip, port), cameras.size()));
            // The list size stands for no match. A url match at position 4 and an address match at
            // 2 give 2, the same entry that the scan below would return.
            if (first < cameras.size()) return cameras[first];
        } else {
            const json juri(uri), jip(ip), jport(port);
            for (auto& entry : cameras) {
                if (member_equals(entry, "url", juri) ||
                    (member_equals(entry, "ip", jip) && member_equals(entry, "port", jport)))
                    return entry;
            }
        }
    }
    json e = json::object();
    e["id"] = stream.at("id");
    e["url"] = uri;
    e["ip"] = ip;
    e["port"] = port;
    e["protocol"] = protocol;
    e["ch_uid"] = stream.at("ch_uid");
    if (protocol == "udp" && !stream.at("miface").is_null()) {
        e["miface"] = stream.at("miface");
    } else if (type == "pushedsrt") {
        e["receive_mode"] = "push";
    }
    return append(cameras, std::move(e));
}

json VEXClient::output(const json& pipe) {
    const bool has_v = pipe.contains("vinput");
    const bool has_a = pipe.contains("ainput");
    if (!has_v && !has_a) return nullptr;
    // Live-pull entries name their own output, so one on either side means that the pipe gets no
    // Streams entry and the result is null.
    if (has_v && is_live_pull(pipe.at("vinput"))) return nullptr;
    if (has_a && is_live_pull(pipe.at("ainput"))) return nullptr;

    json e = json::object();
    e["id"] = pipe.at("id");
    e["app"] = pipe.at("ch_uid");
    e["stream"] = pipe.at("name");
    // A bit rate of zero leaves the part out of the new entry. If an older entry with this id is
    // found below, its own "video" or "audio" then stays, because the merge removes no keys.
    if (has_v && rules::above_zero(pipe.at("vbitrate"), "vbitrate")) {
        e["video"] = json{{"cam", pipe.at("vinput").at("id")}, {"pid", pipe.at("vpid")}};
    }
    if (has_a && rules::above_zero(pipe.at("abitrate"), "abitrate")) {
        e["audio"] = json{{"cam", pipe.at("ainput").at("id")}, {"pid", pipe.at("apid")}};
    }

    json& streams = rules_beside_inputs().at("SyncResponse").at("Streams");
    const bool counted = streams.is_array();
    if (counted) stream_ids_.cover(streams);
    json* found =
        !counted || stream_ids_.may_hold(e.at("id")) ? find_by(streams, "id", e.at("id")) : nullptr;
    if (found) {
        // Keys of the new entry overwrite in place or are appended; the others stay. The
        // entry may change hands: `clean` reads the owners anew.
        for (auto it = e.begin(); it != e.end(); ++it) (*found)[it.key()] = it.value();
        owners_.valid = false;
        return e;
    }
    // Unlike the merge above, an append leaves owners_ valid: `clean` reads the owners of entries
    // past the end of its column before it looks for the uid.
    streams.push_back(e);  // counted at the next call
    return e;
}

}  // namespace vanta::kel::vex
