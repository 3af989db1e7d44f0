// Stand-in for the core API, the catalogue of channels: a real HTTP server on the
// loopback address answering GET /channels, /channels/<uid>, /channels/<id>/pack,
// /channels/<id>/pipes and /channels/<id>/streams/in from the channels it holds, with
// any GET path scripted on top (`script_get`: status, body, delay, hang) and a log of
// every request with its headers. Unknown paths answer 404.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vanta/kel/json.hpp>
#include <vector>

#include "testbed/scripted_server.hpp"

namespace vanta::kel::testbed {

// One channel of the catalogue: its record and its three sub-resources.
struct CoreChannel {
    json record;  // with at least uid and id
    json pack = json::object();
    json pipes = json::array();
    json inputs = json::array();
};

class CoreApiStandIn : public ScriptedServer {
public:
    // port 0 picks a free port; 5000 is the real one.
    explicit CoreApiStandIn(int port = 0);
    // The server thread answers from this object's catalogue: stop it before that goes.
    ~CoreApiStandIn() override { stop(); }
    CoreApiStandIn(const CoreApiStandIn&) = delete;
    CoreApiStandIn& operator=(const CoreApiStandIn&) = delete;

    // Adds or replaces a channel (by uid); it is listed by /channels in insertion order.
    void put(CoreChannel channel);
    // The catalogue no longer knows the channel: /channels/<uid> answers 404.
    void remove(const std::string& uid);
    // Replaces one part of a held channel.
    void set_inputs(const std::string& uid, json inputs);
    void set_record(const std::string& uid, json record);
    std::optional<CoreChannel> channel(const std::string& uid) const;

    // Answers GET `path` with `answer` instead of the catalogue, until `unscript_get`.
    void script_get(const std::string& path, Answer answer);
    void unscript_get(const std::string& path);

    // GET requests for one path ("/channels/ch7/pack").
    std::size_t gets(const std::string& path) const { return count("GET", path); }

private:
    Answer answer_for(const std::string& path) const;
    void route(const std::string& path);
    // Position in channels_ of the channel with this uid, or none. Holds channels_mutex_.
    std::optional<std::size_t> position_of(const std::string& uid) const;
    void reindex();  // after channels_ lost or replaced an entry

    mutable std::mutex channels_mutex_;
    std::vector<CoreChannel> channels_;
    // A catalogue of thousands of channels answers each request by lookup, not by a walk:
    // the path below /channels/ of each resource (the record's is the uid) -> (position,
    // part).
    std::unordered_map<std::string, std::pair<std::size_t, int>> by_path_;
    std::map<std::string, Answer> overrides_;
};

// A channel of the catalogue: a record with the fields the supervisor reads, a pack, one
// pipe "p1" and one "pulledhls" input per listed group (input ids id * 100 + position, in
// list order), each feeding p1's video and audio.
CoreChannel catalogue_channel(const std::string& uid, long long id, const std::string& packetizer,
                              std::vector<long long> groups = {1, 2, 3}, bool live = true,
                              long long sensitivity = 1);

// `c` with one pipe per name (ids id * 10 + 1, + 2, ...) and every input feeding all of
// them, each input at an address of its own.
CoreChannel with_pipes(CoreChannel c, const std::vector<std::string>& names);

// The answer of a JSON document with status 200.
Answer json_answer(const json& doc, int status = 200);

}  // namespace vanta::kel::testbed
