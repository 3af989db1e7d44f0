// Fixed values of the endpoint adapter library: addresses, time-outs, expiries, pauses.
#pragma once

#include <array>
#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vanta/kel/constants.hpp>
#include <vanta/kel/http.hpp>

namespace vanta::kel::tork {

// Every adapter listens on the loopback address, one port each, under /epi.
inline const std::string ADAPTER_HOST = "127.0.0.1";
inline const std::string ADAPTER_PATH = "/epi";

// Default headers of every client's HTTP session, in this order.
inline const http::Headers HEADERS = {
    {"User-Agent", "kel/2.1"},
    {"Content-Type", "application/json"},
};

// Every request to an adapter, whatever the client's `timeout`.
inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{3000};
inline constexpr std::chrono::milliseconds READ_TIMEOUT{6000};

// One endpoint adapter of this host. `name` is its endpoint name: the prefix of the
// packetizer value of its channels and the last part of its endpoint notice channel.
// `timeout` is in seconds; the supervisor also takes it as the expiry of a channel's
// switching lock.
struct Endpoint {
    std::string_view name;
    int port = 0;
    int timeout = 0;
};

// The adapters of this host. The supervisor makes one client and one monitor per row, in
// this order, and answers the endpoint notices of each: adding an adapter is adding a row.
// Every row keeps the rules below, checked as the program is compiled.
inline constexpr std::array<Endpoint, 2> ENDPOINTS = {{
    {"wep", 8086, 30},
    {"fep", 8096, 60},
}};

// The rules of the rows. A channel goes through the first endpoint whose name begins its
// packetizer value (the media server's is tried first), and an endpoint's notice fails
// over every live channel whose packetizer value contains the endpoint's name. So no name
// begins another or the media server's, and no name is a part of another or of the media
// server's, nor has one as a part. A name is one word of lowercase letters and digits, as
// it ends an event channel and the pattern subscribed to. Each adapter listens on a port
// of its own, and its switching lock lasts some seconds.
namespace endpoint_rules {

constexpr bool is_word(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}
constexpr bool one_begins_the_other(std::string_view a, std::string_view b) {
    return a.starts_with(b) || b.starts_with(a);
}
constexpr bool one_is_part_of_the_other(std::string_view a, std::string_view b) {
    return a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos;
}

// True when `clash` holds for no two names among the rows' and the media server's.
constexpr bool no_names_clash(std::span<const Endpoint> rows,
                              bool (*clash)(std::string_view, std::string_view)) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (clash(rows[i].name, MEDIA_SERVER_ENDPOINT)) return false;
        for (std::size_t j = i + 1; j < rows.size(); ++j)
            if (clash(rows[i].name, rows[j].name)) return false;
    }
    return true;
}

constexpr bool names_are_words(std::span<const Endpoint> rows) {
    for (const Endpoint& row : rows)
        if (!is_word(row.name)) return false;
    return true;
}
constexpr bool no_name_begins_another(std::span<const Endpoint> rows) {
    return no_names_clash(rows, one_begins_the_other);
}
constexpr bool no_name_is_part_of_another(std::span<const Endpoint> rows) {
    return no_names_clash(rows, one_is_part_of_the_other);
}
constexpr bool ports_are_apart(std::span<const Endpoint> rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].port < 1 || rows[i].port > 65535) return false;
        for (std::size_t j = i + 1; j < rows.size(); ++j)
            if (rows[i].port == rows[j].port) return false;
    }
    return true;
}
constexpr bool timeouts_are_positive(std::span<const Endpoint> rows) {
    for (const Endpoint& row : rows)
        if (row.timeout < 1) return false;
    return true;
}

}  // namespace endpoint_rules

static_assert(endpoint_rules::names_are_words(ENDPOINTS),
              "an endpoint name is one word of lowercase letters and digits");
static_assert(endpoint_rules::no_name_begins_another(ENDPOINTS),
              "no endpoint name may begin another or the media server's: channels are routed "
              "by the first name their packetizer begins with");
static_assert(endpoint_rules::no_name_is_part_of_another(ENDPOINTS),
              "no endpoint name may be a part of another or of the media server's, nor have one "
              "as a part: an endpoint notice fails over the channels whose packetizer contains "
              "the name");
static_assert(endpoint_rules::ports_are_apart(ENDPOINTS),
              "every adapter listens on a port of its own, between 1 and 65535");
static_assert(endpoint_rules::timeouts_are_positive(ENDPOINTS),
              "an adapter's switching lock lasts at least a second");

// Monitor pauses: after every cycle; in addition when the adapter reports no channels
// and after a failed cycle.
inline constexpr std::chrono::seconds CYCLE_PAUSE{4};
inline constexpr std::chrono::seconds IDLE_PAUSE{60};
static_assert(std::chrono::seconds(METRIC_TTL) > CYCLE_PAUSE,
              "the metrics a monitor writes must outlast the pause between two of its cycles");

// The message of the endpoint notice (keys::endpoint_notice_channel), raised when an
// adapter reports no channels.
inline const std::string ENDPOINT_NOTICE_MESSAGE = "1";

// Stored for a metric that the adapter reports as null (a missing codec, an unset frame
// rate): the stream checker's own word for a missing codec.
inline const std::string NULL_METRIC_TEXT = "none";

}  // namespace vanta::kel::tork
