// Tables and addresses shared by the rules client and the stream checker.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vanta/kel/constants.hpp>
#include <vanta/kel/http.hpp>
#include <vanta/kel/keys.hpp>

namespace vanta::kel::vex {

// Protocol name of an input's rules entry (or of an output stream as the media server
// reports it) to the label kept in the store. Keys are compared exactly; no default.
class ProtocolTable {
public:
    using Entry = std::pair<std::string_view, std::string_view>;
    constexpr explicit ProtocolTable(std::array<Entry, 8> entries) : entries_(entries) {}

    // The label of `name`, or no value for a name outside the table.
    constexpr std::optional<std::string_view> get(std::string_view name) const {
        for (const auto& [key, label] : entries_)
            if (key == name) return label;
        return std::nullopt;
    }
    constexpr bool contains(std::string_view name) const { return get(name).has_value(); }
    // The label of `name`; std::out_of_range naming it when the table has no such key.
    std::string at(std::string_view name) const;

    constexpr std::size_t size() const { return entries_.size(); }
    constexpr auto begin() const { return entries_.begin(); }
    constexpr auto end() const { return entries_.end(); }

private:
    std::array<Entry, 8> entries_;
};

inline constexpr ProtocolTable PROTOCOLS{{{
    {"ICECAST", "ICY"},
    {"RTMP", "RTMP"},
    {"RTSP", "RTSP"},
    {"srt", "SRT"},
    {"http", "HTTP"},
    {"hls", "HLS"},
    {"udp", "UDP"},
    {"", "?"},
}}};

// Labels of inputs that report no statistics of their own.
inline constexpr std::array<std::string_view, 3> LIMITED_PROTOCOLS{"RTMP", "RTSP", "ICY"};
constexpr bool is_limited_protocol(std::string_view label) {
    for (auto l : LIMITED_PROTOCOLS)
        if (l == label) return true;
    return false;
}

// Default headers of the stream checker's HTTP sessions.
inline const http::Headers HEADERS{{"User-Agent", "kel/2.1"}};

inline constexpr std::string_view RULES_CONF_PATH = "/etc/nimble/rules.conf";
// The largest rules file that is read. A channel takes about 12 KB of it, so this holds
// some 40 000 channels, far more than one host serves; a larger file (say a sparse one of
// a gigabyte) is refused before any of it is read.
inline constexpr std::size_t RULES_FILE_MAX_BYTES = std::size_t{512} << 20;

// The media server's management API, HLS origin and RTMP listener, all on the loopback
// address.
inline constexpr std::string_view NIMBLE_HOST = "127.0.0.1";
inline constexpr int NIMBLE_API_PORT = 8077;
inline constexpr std::string_view NIMBLE_API_PATH = "/manage";
inline constexpr std::string_view NIMBLE_BASE_API = "http://127.0.0.1:8077/manage";
inline constexpr int NIMBLE_HLS_PORT = 1923;
inline constexpr int NIMBLE_RTMP_PORT = 1925;

// A reload request without an answer after this long counts as failed.
inline constexpr std::chrono::seconds RELOAD_TIMEOUT{10};

inline constexpr int ABR_GROUP_SEQUENCE_TOLERANCE = 2;

// The media server's endpoint name (MEDIA_SERVER_ENDPOINT), as the rules client answers to it.
inline const std::string ENDPOINT_NAME{MEDIA_SERVER_ENDPOINT};

// Seconds; the expiry of a channel's switching lock while the rules client serves it.
inline constexpr int VEX_CLIENT_TIMEOUT = 60;

// Pauses of the stream checker's cycle.
inline constexpr std::chrono::seconds CYCLE_PAUSE{4};
inline constexpr std::chrono::seconds FAILED_CYCLE_PAUSE{30};
static_assert(std::chrono::seconds(METRIC_TTL) > CYCLE_PAUSE,
              "the metrics the checker writes must outlast the pause between two of its cycles");
inline constexpr std::chrono::seconds NO_ABR_GROUP_PAUSE{60};

// The second store: loopback, port 6378, password from the deployment's environment
// (B8_PASSWORD_ENV).
inline constexpr int B8_STORE_PORT = 6378;

// Management API requests: the SRT statistics have their own limit; the other three
// status documents give up after MANAGEMENT_TIMEOUT (the reload after RELOAD_TIMEOUT).
inline constexpr std::chrono::seconds SRT_STATS_TIMEOUT{8};
inline constexpr std::chrono::seconds MANAGEMENT_TIMEOUT{10};

// Store expiries and thresholds, in seconds (the metrics' own: METRIC_TTL).
inline constexpr long long PROBED_BITRATE_TTL = 90;
inline constexpr long long FRESH_BITRATE_MIN_TTL = 20;  // a cached probe counts only above this
inline constexpr long long DESYNC_WINDOW = 180;         // ch:<uid>:reloading
inline constexpr long long DEFAULT_IDLE_TIME = 300;     // pack without idle_time
inline constexpr long long REFRESH_PENDING_TTL = 60;    // ch:<uid>:refreshing

// Store keys and event channels of the checker.
inline const std::string PULL_BASED_CHANNELS = "pull_based_channels";
inline const std::string FORGIVING_HEALTH_CHANNELS = "forgiving_health_channels";
inline const std::string VEX_ENDPOINT_NOTICE = keys::endpoint_notice_channel(ENDPOINT_NAME);

// Where the management API is reached; the defaults are the constants above.
struct NimbleApi {
    std::string host{NIMBLE_HOST};
    int port = NIMBLE_API_PORT;
    std::string path{NIMBLE_API_PATH};  // every request path is appended to it
    std::chrono::milliseconds reload_timeout{RELOAD_TIMEOUT};
    std::size_t max_body = http::DEFAULT_MAX_BODY;  // of every answer of the API

    // "http://127.0.0.1:8077/manage" for the defaults.
    std::string base() const { return "http://" + host + ":" + std::to_string(port) + path; }
};

}  // namespace vanta::kel::vex
