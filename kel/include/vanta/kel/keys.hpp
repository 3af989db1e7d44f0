// The names of the shared state: every store key and event channel of the system, each
// shape written once here.
//
// A channel (`uid`) owns the keys `ch:<uid>` and `ch:<uid>:<field>`; each of its pipes
// (`pipe`, the output stream's name) owns `ch:<uid>:st:<pipe>:<field>`; an input stream
// (`id`) owns `st:<id>:<field>`. Events go out on `ev:1:sv:<kind>:<subject>`.
//
// A uid comes from outside (the core API, the media server's documents, an adapter's
// metrics, the store, an event's channel name), so each place where one enters checks it
// with `accept_uid` and drops what it refuses; every builder of a channel's key or event
// also refuses an invalid uid (std::invalid_argument), so that none can change the shape
// of a key or an event channel. The other parts of keys that come from outside (input ids,
// pipe names) are checked by the same rule where they enter (`accept_key_part`), and the
// builders refuse them likewise.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vanta::kel::keys {

// The longest uid, in bytes. A uid is one segment of the paths of the core API's and the
// adapters' requests (and of the names of store keys and event channels): 255 bytes is
// what a file system carries in one name, and even percent-encoded (three bytes for one)
// the request line stays far within the 8 KB that common HTTP servers accept, where a
// longer uid would be answered 414 or cut.
inline constexpr std::size_t MAX_UID_BYTES = 255;

// Whether `uid` can name a channel: 1 to MAX_UID_BYTES bytes of valid UTF-8 without ":",
// whitespace, control characters, or format and bidirectional control characters (which
// would hide in a key or turn a log line around).
bool valid_uid(std::string_view uid);

// Whether `uid`, read from `source` (for example "the core API's channel list"), is valid;
// when it is not, one WARNING line naming the uid and its source.
bool accept_uid(std::string_view uid, std::string_view source);

// The same for another part of a key, `what` it is (for example "input id"): valid by the
// rule of uids, or refused with one WARNING line naming it and its source.
bool accept_key_part(std::string_view what, std::string_view part, std::string_view source);

// `uid` itself; std::invalid_argument when it is not valid.
std::string_view checked_uid(std::string_view uid);

// `part`, `what` it is, itself when it is empty or valid by the rule of uids;
// std::invalid_argument otherwise. An empty part keeps the shape of its key, and the media
// server's status may name a stream, or an input slot may hold an id, that is empty.
std::string_view checked_part(std::string_view part, std::string_view what);

// The set of every channel uid that has had a notice.
inline const std::string CHANNELS = "channels";
// The set of the uids whose channel events the event loop has read but whose effects may
// not all have reached the media server's rules file or an adapter yet.
inline const std::string UNSETTLED_CHANNELS = "unsettled_channels";

// ch:<uid>, the channel record as last published.
inline std::string channel(std::string_view uid) {
    return "ch:" + std::string(checked_uid(uid));
}

// ch:<uid>:<field>.
inline std::string channel_field(std::string_view uid, std::string_view field) {
    return channel(uid) + ":" + std::string(field);
}

inline std::string status(std::string_view uid) {
    return channel_field(uid, "status");
}
inline std::string health(std::string_view uid) {
    return channel_field(uid, "health");
}
inline std::string pipes(std::string_view uid) {
    return channel_field(uid, "pipes");
}
inline std::string group(std::string_view uid) {
    return channel_field(uid, "group");
}
inline std::string switching(std::string_view uid) {
    return channel_field(uid, "switching");
}
inline std::string reloading(std::string_view uid) {
    return channel_field(uid, "reloading");
}
// ch:<uid>:refreshing, present while a refresh request of the checker waits for the loop.
inline std::string refreshing(std::string_view uid) {
    return channel_field(uid, "refreshing");
}
// What every ch:<uid>:refreshing matches, for SCAN.
inline const std::string REFRESHING_PATTERN = "ch:*:refreshing";
// ch:<uid>:streams:<group>, the sorted set of a group's input stream records.
inline std::string group_streams(std::string_view uid, std::string_view group) {
    return channel_field(uid, "streams:" + std::string(group));
}

// switchingSensibilityError:<uid>, the channel's switching error counter.
inline std::string switching_counter(std::string_view uid) {
    return "switchingSensibilityError:" + std::string(checked_uid(uid));
}

// ch:<uid>:st:<pipe>:, the prefix of a pipe's keys (metrics and the input slots vin, ain).
inline std::string pipe_prefix(std::string_view uid, std::string_view pipe) {
    return channel_field(uid, "st:" + std::string(checked_part(pipe, "pipe name"))) + ":";
}
inline std::string pipe_field(std::string_view uid, std::string_view pipe, std::string_view field) {
    return pipe_prefix(uid, pipe) + std::string(field);
}

// st:<id>:, the prefix of an input stream's keys (metrics and its protocol).
inline std::string input_prefix(std::string_view id) {
    return "st:" + std::string(checked_part(id, "input id")) + ":";
}
inline std::string input_field(std::string_view id, std::string_view field) {
    return input_prefix(id) + std::string(field);
}

// ev:1:sv:error:ch:<uid>, the trigger of the event loop's failover.
inline std::string error_event_channel(std::string_view uid) {
    return "ev:1:sv:error:ch:" + std::string(checked_uid(uid));
}
// ev:1:sv:notice:ch:<uid>, asks the event loop to publish the channel afresh.
inline std::string notice_event_channel(std::string_view uid) {
    return "ev:1:sv:notice:ch:" + std::string(checked_uid(uid));
}
// ev:1:sv:notice:ep:<endpoint name>, raised when an endpoint reports no channels.
inline std::string endpoint_notice_channel(std::string_view endpoint) {
    return "ev:1:sv:notice:ep:" + std::string(endpoint);
}

}  // namespace vanta::kel::keys
