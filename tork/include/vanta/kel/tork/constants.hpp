// Fixed values of the endpoint adapter library: addresses, time-outs, expiries, pauses.
#pragma once

#include <array>
#include <chrono>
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
inline constexpr std::array<Endpoint, 2> ENDPOINTS = {{
    {"wep", 8086, 30},
    {"fep", 8096, 60},
}};

// Monitor pauses: after every cycle; in addition when the adapter reports no channels
// and after a failed cycle.
inline constexpr std::chrono::seconds CYCLE_PAUSE{4};
inline constexpr std::chrono::seconds IDLE_PAUSE{60};

// The message of the endpoint notice (keys::endpoint_notice_channel), raised when an
// adapter reports no channels.
inline const std::string ENDPOINT_NOTICE_MESSAGE = "1";

// Stored for a metric that the adapter reports as null (a missing codec, an unset frame
// rate): the stream checker's own word for a missing codec.
inline const std::string NULL_METRIC_TEXT = "none";

}  // namespace vanta::kel::tork
