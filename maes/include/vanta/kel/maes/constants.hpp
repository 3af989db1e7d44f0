// The supervisor's fixed addresses, time-outs and tables.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vanta/kel/http.hpp>
#include <vanta/kel/json.hpp>

namespace vanta::kel::maes {

// The core API, the catalogue of channels.
inline constexpr const char* CORE_API_HOST = "127.0.0.1";
inline constexpr int CORE_API_PORT = 5000;
// A core API that accepts the connection and never answers must not stall the loop.
inline constexpr std::chrono::milliseconds CORE_API_CONNECT_TIMEOUT{3000};
inline constexpr std::chrono::milliseconds CORE_API_READ_TIMEOUT{10000};

// Default headers of the core-API session.
inline const http::Headers HEADERS = {{"User-Agent", "kel/2.3"}};

// Input types that count for input groups.
inline constexpr std::array<std::string_view, 10> VALID_INPUT_TYPES = {
    "pulledshoutcast", "pulledrtsp", "pulledsrt",  "pulledmpts", "pulledrtmp",
    "pulled",          "pulledhls",  "pulleddash", "pushedmpts", "pushedsrt"};

// The fixed outputs of every channel record; a fresh list each time (a function under a
// constant's name: see its definition in event_loop.cpp).
json DEFAULT_OUTPUTS();

// The event channels the loop subscribes to: the debug toggle, the notice of every
// endpoint (endpoint_notice_pattern), then the channel events.
inline constexpr std::string_view DEBUG_PATTERN = "ev:*:sv:debug";
inline std::string endpoint_notice_pattern(std::string_view endpoint) {
    return "ev:*:sv:notice:ep:" + std::string(endpoint);
}
inline constexpr std::array<std::string_view, 2> CHANNEL_PATTERNS = {"ev:*:sv:notice:ch:*",
                                                                     "ev:*:sv:error:ch:*"};

// Pause after a broker failure.
inline constexpr std::chrono::milliseconds BROKER_ERROR_PAUSE{1000};
// While a client holds changes that a failed write left unwritten (a full disk), how often
// the loop tries again between events.
inline constexpr std::chrono::milliseconds PENDING_RETRY_PAUSE{2000};
// Interval handed to the premium cache scheduler at start-up.
inline constexpr int PREMIUM_CACHE_INTERVAL_HOURS = 12;
// Saturated value of the switching error counter once a switch goes ahead.
inline constexpr long long SWITCHING_COUNTER_SATURATED = 999;

// First three octets of the site's camera network, with the trailing dot.
inline const std::string CAMERA_NETWORK_PREFIX = "192.168.10.";

}  // namespace vanta::kel::maes
