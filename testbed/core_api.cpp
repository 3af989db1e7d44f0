/*
 * Plays the core API over HTTP from a list of channels in memory, and builds channels to fill it
 * with. Each route asks answer_for at request time, so changes to the catalogue show without new
 * handlers. A scripted answer comes first, then the channel list, then by_path_, which maps a path
 * to a position in channels_ and a part; the rest is 404. One mutex guards all three, and a change
 * that shifts positions or alters ids must rebuild the index.
 */
#include "testbed/core_api.hpp"

#include <algorithm>
#include <vanta/kel/value_text.hpp>

namespace vanta::kel::testbed {

CoreChannel catalogue_channel(const std::string& uid, long long id, const std::string& packetizer,
                              std::vector<long long> groups, bool live, long long sensitivity) {
    // Pipe and input ids derive from the channel id: channel 3 with two groups gets pipe 31 and
    // inputs 300 and 301. With up to 100 groups the input ids of different channels do not
    // overlap.
    CoreChannel c;
    c.record = json{{"uid", uid},
                    {"id", id},
                    {"name", "Channel " + uid},
                    {"live", live},
                    {"packetizer", packetizer},
                    {"gid", 7},
                    {"failover", "enabled"},
                    {"switchingSensibility", sensitivity}};
    c.pack = json{{"packetizer", packetizer},
                  {"is_pull_based", false},
                  {"idle_time", 300},
                  {"hls", true},
                  {"hlsts", false},
                  {"hlsf", false},
                  {"dash", false},
                  {"srt", false},
                  {"duration", 2},
                  {"window", 6}};
    c.pipes = json::array(
        {json{{"id", id * 10 + 1}, {"name", "p1"}, {"vbitrate", 1500}, {"abitrate", 128}}});
    for (std::size_t i = 0; i < groups.size(); ++i) {
        long long input_id = id * 100 + static_cast<long long>(i);
        c.inputs.push_back(
            json{{"id", input_id},
                 {"type", "pulledhls"},
                 {"uri", "http://127.0.0.1:9/cam" + std::to_string(input_id) + "/index.m3u8"},
                 {"group", groups[i]},
                 {"vslot", {"p1"}},
                 {"aslot", {"p1"}},
                 {"pid", 1},
                 {"vpid", 256},
                 {"apid", 257},
                 {"miface", nullptr}});
    }
    return c;
}

Answer json_answer(const json& doc, int status) {
    Answer a;
    a.status = status;
    a.body = dump_line(doc);
    return a;
}

CoreApiStandIn::CoreApiStandIn(int port) : ScriptedServer(port) {
    fallback(Answer{404, "{\"detail\": \"Not Found\"}"});
    // The list route exists from the start and gives an empty array until a channel is put.
    route("/channels");
}

void CoreApiStandIn::route(const std::string& path) {
    // Routes are matched on the decoded path; the answer is looked up per request.
    handle("GET", path, [this, path](const LoggedRequest&) { return answer_for(path); });
}

void CoreApiStandIn::script_get(const std::string& path, Answer answer) {
    {
        std::lock_guard lock(channels_mutex_);
        overrides_[path] = std::move(answer);
    }
    route(path);
}

void CoreApiStandIn::unscript_get(const std::string& path) {
    std::lock_guard lock(channels_mutex_);
    // The route stays, so the path goes back to what the catalogue holds for it, or to 404.
    overrides_.erase(path);
}

namespace {

enum Part { kRecord, kPack, kPipes, kInputs };

// The paths below /channels/ of one channel's resources, each with its part.
std::vector<std::pair<std::string, int>> resource_paths(const CoreChannel& c) {
    const std::string uid = text_or_json(c.record.at("uid"));
    const std::string id = text_or_json(c.record.at("id"));
    // Channel w1 with id 1 gives w1, 1/pack, 1/pipes and 1/streams/in. The record must come first,
    // since put takes the uid from there.
    return {{uid, kRecord},
            {id + "/pack", kPack},
            {id + "/pipes", kPipes},
            {id + "/streams/in", kInputs}};
}

}  // namespace

Answer CoreApiStandIn::answer_for(const std::string& path) const {
    std::lock_guard lock(channels_mutex_);
    if (auto o = overrides_.find(path); o != overrides_.end()) return o->second;
    if (path == "/channels") {
        json list = json::array();
        for (const auto& c : channels_) list.push_back(c.record);
        return json_answer(list);
    }
    const std::string prefix = "/channels/";
    if (path.compare(0, prefix.size(), prefix) != 0)
        return Answer{404, "{\"detail\": \"Not Found\"}"};
    auto found = by_path_.find(path.substr(prefix.size()));
    if (found == by_path_.end()) return Answer{404, "{\"detail\": \"Not Found\"}"};
    const CoreChannel& c = channels_[found->second.first];
    switch (found->second.second) {
        case kRecord:
            return json_answer(c.record);
        case kPack:
            return json_answer(c.pack);
        case kPipes:
            return json_answer(c.pipes);
        default:
            return json_answer(c.inputs);
    }
}

// Reads the index without locking, so callers hold channels_mutex_. The part is checked because
// the same map also holds the paths built from ids.
std::optional<std::size_t> CoreApiStandIn::position_of(const std::string& uid) const {
    auto it = by_path_.find(uid);
    if (it == by_path_.end() || it->second.second != kRecord) return std::nullopt;
    return it->second.first;
}

void CoreApiStandIn::reindex() {
    by_path_.clear();
    // Earlier channels win a shared path, as a walk in list order would find them.
    for (std::size_t i = 0; i < channels_.size(); ++i)
        for (auto& [p, part] : resource_paths(channels_[i]))
            by_path_.emplace(p, std::make_pair(i, part));
}

void CoreApiStandIn::put(CoreChannel channel) {
    const auto paths = resource_paths(channel);
    {
        std::lock_guard lock(channels_mutex_);
        if (auto at = position_of(paths[0].first)) {
            channels_[*at] = std::move(channel);
            reindex();  // its id may have changed
        } else {
            // A new channel goes at the end, so positions already in the index stay right and
            // adding its own paths is enough.
            const std::size_t i = channels_.size();
            channels_.push_back(std::move(channel));
            for (const auto& [p, part] : paths) by_path_.emplace(p, std::make_pair(i, part));
        }
    }
    for (const auto& [p, part] : paths) route("/channels/" + p);
}

void CoreApiStandIn::remove(const std::string& uid) {
    std::lock_guard lock(channels_mutex_);
    auto at = position_of(uid);
    if (!at) return;
    channels_.erase(channels_.begin() + static_cast<std::ptrdiff_t>(*at));
    // Later channels have moved down by one position. The removed channel's routes remain, but
    // give 404 unless an answer is scripted for them.
    reindex();
}

void CoreApiStandIn::set_inputs(const std::string& uid, json inputs) {
    std::lock_guard lock(channels_mutex_);
    // Paths depend on uid and id alone, so the index needs no rebuild.
    if (auto at = position_of(uid)) channels_[*at].inputs = std::move(inputs);
}

void CoreApiStandIn::set_record(const std::string& uid, json record) {
    // Works on a copy and takes no lock itself, as channel, remove and put each lock on their own.
    // The channel comes back at the end of the list, unless another one already has the new uid
    // and is replaced.
    std::optional<CoreChannel> held = channel(uid);
    if (!held) return;
    held->record = std::move(record);
    remove(uid);
    put(std::move(*held));
}

std::optional<CoreChannel> CoreApiStandIn::channel(const std::string& uid) const {
    std::lock_guard lock(channels_mutex_);
    if (auto at = position_of(uid)) return channels_[*at];
    return std::nullopt;
}

CoreChannel with_pipes(CoreChannel c, const std::vector<std::string>& names) {
    const long long id = c.record.at("id").get<long long>();
    c.pipes = json::array();
    // Channel 3 with two names gets pipes 31 and 32. Up to ten names keep clear of channel 4,
    // whose pipes start at 41.
    for (std::size_t k = 0; k < names.size(); ++k)
        c.pipes.push_back(json{{"id", id * 10 + static_cast<long long>(k) + 1},
                               {"name", names[k]},
                               {"vbitrate", 1500},
                               {"abitrate", 128}});
    for (auto& in : c.inputs) {
        const long long input_id = in.at("id").get<long long>();
        // The input id is spread over the last three bytes of the host, so that inputs differ by
        // host: id 300 gives 0, 1 and 44. Hosts repeat only for ids that are 16777216 apart.
        in["uri"] = "http://10." + std::to_string(input_id / 65536 % 256) + "." +
                    std::to_string(input_id / 256 % 256) + "." + std::to_string(input_id % 256) +
                    ":8080/cam/index.m3u8";
        in["vslot"] = names;
        in["aslot"] = names;
    }
    return c;
}

}  // namespace vanta::kel::testbed
